/*
 * Reads the segments JSON text into a vector of Segment through two independent libraries, so the
 * benchmark can compare typed reads. The simdjson path walks the text once and fills each field as
 * the cursor passes it, while the RapidJSON path first builds a whole tree and then copies from
 * it. Both match keys by name, skip unknown ones and give none when the text does not parse or its
 * root is not an array. Macros set from the available headers pick the real reader or a stub, and
 * the has_ functions tell the caller which one was built.
 */
#include "typed_baselines.h"

#include <string_view>

#if __has_include(<simdjson.h>) && defined(VELMORA_HAVE_SIMDJSON)
#include <simdjson.h>
// The header alone is not enough here: the build must also define VELMORA_HAVE_SIMDJSON, as
// simdjson has compiled code to link. RapidJSON is header-only, so finding its header suffices.
#define BENCH_SIMDJSON 1
#endif
#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#define BENCH_RAPIDJSON 1
#endif

namespace bench_json {

using velmora::jobs::Segment;
using velmora::jobs::TranslationHistoryEntry;

#ifdef BENCH_SIMDJSON
namespace {

namespace od = simdjson::ondemand;

// Unescapes into a buffer the parser owns, then copies, because that buffer is reused by the next
// parse while the Segment lives on. value() throws simdjson_error on a wrong type, which ends in
// the catch of read_with_simdjson.
std::string text_of(od::value v) { return std::string(std::string_view(v.get_string().value())); }

// A null gives nullopt, the same state as when the key is absent and the field keeps its default.
std::optional<std::string> optional_text(od::value v) {
  if (v.is_null()) return std::nullopt;
  return text_of(v);
}

std::optional<std::uint64_t> optional_u64(od::value v) {
  if (v.is_null()) return std::nullopt;
  return v.get_uint64().value();
}

TranslationHistoryEntry history_of(od::object o) {
  TranslationHistoryEntry e;
  // On Demand moves a single cursor forward, so each value is read while its field is current and
  // cannot be revisited later.
  for (auto field : o) {
    const std::string_view key = field.unescaped_key().value();
    od::value v = field.value();
    if (key == "id") e.id = text_of(v);
    else if (key == "runId") e.run_id = optional_text(v);
    else if (key == "translatedText") e.translated_text = text_of(v);
    else if (key == "createdAt") e.created_at = text_of(v);
    else if (key == "sourceLang") e.source_lang = optional_text(v);
    else if (key == "targetLang") e.target_lang = text_of(v);
    else if (key == "reason") e.reason = text_of(v);
  }
  return e;
}

// Takes keys in whatever order the text has them. A repeated scalar key overwrites the earlier
// value, while a repeated translationHistory appends to the list.
Segment segment_of(od::object o) {
  Segment s;
  for (auto field : o) {
    const std::string_view key = field.unescaped_key().value();
    od::value v = field.value();
    if (key == "id") s.id = text_of(v);
    else if (key == "blockId") s.block_id = text_of(v);
    else if (key == "fileId") s.file_id = optional_text(v);
    else if (key == "order") s.order = v.get_uint64().value();
    else if (key == "sourceText") s.source_text = text_of(v);
    else if (key == "translatedText") s.translated_text = optional_text(v);
    else if (key == "sourceLang") s.source_lang = optional_text(v);
    else if (key == "targetLang") s.target_lang = text_of(v);
    else if (key == "kind") s.kind = text_of(v);
    else if (key == "preserveWhitespace") s.preserve_whitespace = v.get_bool().value();
    else if (key == "status") s.status = text_of(v);
    else if (key == "blockOrder") s.block_order = optional_u64(v);
    else if (key == "segmentIndexInBlock") s.segment_index_in_block = optional_u64(v);
    else if (key == "error") s.error = optional_text(v);
    else if (key == "translationHistory") {
      // The nested array is consumed here, before the outer loop asks for its next field, because
      // both share the parser's cursor.
      for (auto item : v.get_array()) s.translation_history.push_back(history_of(item.get_object()));
    }
  }
  return s;
}

}  // namespace

bool has_simdjson() { return true; }

std::optional<std::vector<Segment>> read_with_simdjson(const std::string& text) {
  // Static so that its buffers survive between calls and repeated reads do not pay for allocating
  // them again. It also means one read at a time: two threads must not call this together.
  static od::parser parser;
  // simdjson may read a little past the end of its input, so it needs padding that a plain string
  // does not promise. This copy falls inside the time the benchmark measures.
  const simdjson::padded_string padded(text);
  try {
    od::document doc = parser.iterate(padded);
    std::vector<Segment> out;
    for (auto item : doc.get_array()) out.push_back(segment_of(item.get_object()));
    return out;
  } catch (const simdjson::simdjson_error&) { return std::nullopt; }
}
#else
// Stubs with the same signatures keep the benchmark linking; it asks has_simdjson first and
// reports the reader as not built.
bool has_simdjson() { return false; }
std::optional<std::vector<Segment>> read_with_simdjson(const std::string&) { return std::nullopt; }
#endif

#ifdef BENCH_RAPIDJSON
namespace {

using RValue = rapidjson::Value;

// The explicit length keeps a string whole when it contains an escaped NUL, where a C string would
// stop.
std::string text_of(const RValue& v) { return std::string(v.GetString(), v.GetStringLength()); }
std::optional<std::string> optional_text(const RValue& v) {
  if (v.IsNull()) return std::nullopt;
  return text_of(v);
}
std::optional<std::uint64_t> optional_u64(const RValue& v) {
  if (v.IsNull()) return std::nullopt;
  return v.GetUint64();
}

}  // namespace

bool has_rapidjson() { return true; }

std::optional<std::vector<Segment>> read_with_rapidjson(const std::string& text) {
  rapidjson::Document doc;
  // RapidJSON does not check UTF-8 by default; the flag turns that on, so this read does the same
  // validation as the others.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsArray()) return std::nullopt;
  std::vector<Segment> out;
  out.reserve(doc.Size());
  for (const RValue& item : doc.GetArray()) {
    Segment s;
    for (const auto& m : item.GetObject()) {
      // A view into the document's own storage, valid for the loop because doc outlives it.
      const std::string_view key(m.name.GetString(), m.name.GetStringLength());
      const RValue& v = m.value;
      if (key == "id") s.id = text_of(v);
      else if (key == "blockId") s.block_id = text_of(v);
      else if (key == "fileId") s.file_id = optional_text(v);
      else if (key == "order") s.order = v.GetUint64();
      else if (key == "sourceText") s.source_text = text_of(v);
      else if (key == "translatedText") s.translated_text = optional_text(v);
      else if (key == "sourceLang") s.source_lang = optional_text(v);
      else if (key == "targetLang") s.target_lang = text_of(v);
      else if (key == "kind") s.kind = text_of(v);
      else if (key == "preserveWhitespace") s.preserve_whitespace = v.GetBool();
      else if (key == "status") s.status = text_of(v);
      else if (key == "blockOrder") s.block_order = optional_u64(v);
      else if (key == "segmentIndexInBlock") s.segment_index_in_block = optional_u64(v);
      else if (key == "error") s.error = optional_text(v);
      else if (key == "translationHistory") {
        for (const RValue& h : v.GetArray()) {
          TranslationHistoryEntry e;
          for (const auto& hm : h.GetObject()) {
            const std::string_view hk(hm.name.GetString(), hm.name.GetStringLength());
            const RValue& hv = hm.value;
            if (hk == "id") e.id = text_of(hv);
            else if (hk == "runId") e.run_id = optional_text(hv);
            else if (hk == "translatedText") e.translated_text = text_of(hv);
            else if (hk == "createdAt") e.created_at = text_of(hv);
            else if (hk == "sourceLang") e.source_lang = optional_text(hv);
            else if (hk == "targetLang") e.target_lang = text_of(hv);
            else if (hk == "reason") e.reason = text_of(hv);
          }
          s.translation_history.push_back(std::move(e));
        }
      }
    }
    // Moving hands over the strings and the history without copying them a second time.
    out.push_back(std::move(s));
  }
  return out;
}
#else
bool has_rapidjson() { return false; }
std::optional<std::vector<Segment>> read_with_rapidjson(const std::string&) { return std::nullopt; }
#endif

}  // namespace bench_json
