// json_reader_fuzz.cpp: libFuzzer target for the strict JSON reader.
//
// Every input goes through `parse` as it is (so the UTF-8 check sees broken bytes too), and
// through the pull reader as valid UTF-8 (its lossy form), into a value, a record that has a
// field of every kind, a list of those, and the job records. Beyond "no crash, no sanitizer
// report", it checks what must always hold:
//   - a refused text gives the reader's message, ending with its line and column;
//   - what was read writes (pretty and compact) and reads back to an equal value or record;
//   - a record the file form accepts, the argument form accepts too, and equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/unicode.h"

#if __has_include("velmora_jobs/records/segment.h")
#include "velmora_jobs/records/segment.h"
#define VELMORA_FUZZ_SEGMENT 1
#endif
#if __has_include("velmora_jobs/records/document.h")
#include "velmora_jobs/records/document.h"
#define VELMORA_FUZZ_DOCUMENT 1
#endif
#if __has_include("velmora_jobs/records/job_index.h")
#include "velmora_jobs/records/job_index.h"
#define VELMORA_FUZZ_JOB_INDEX 1
#endif

namespace fuzz {

using namespace velmora;

struct Part {
  std::string name;
  std::optional<std::uint32_t> size;

  bool operator==(const Part&) const = default;
};

// One field of every kind the tables offer, and of every member type the codecs know.
struct Everything {
  std::string id;
  std::uint32_t version = 0;
  std::uint64_t count = 7;
  bool flag = false;
  std::optional<std::string> label;
  json::Value extra;
  std::optional<json::Value> style;
  json::StringMap names;
  std::vector<Part> parts;
  std::optional<Part> main;
  std::optional<std::vector<std::string>> scope;
  std::optional<std::uint64_t> limit;

  bool operator==(const Everything&) const = default;
};

}  // namespace fuzz

template <>
struct velmora::json::RecordTraits<fuzz::Part> {
  static constexpr std::string_view name = "Part";
  static constexpr auto fields =
      std::make_tuple(required("name", &fuzz::Part::name), optional_defaulted("size", &fuzz::Part::size));
};

template <>
struct velmora::json::RecordTraits<fuzz::Everything> {
  using T = fuzz::Everything;
  static constexpr std::string_view name = "Everything";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("version", &T::version), defaulted("count", &T::count),
      required("flag", &T::flag), optional("label", &T::label), defaulted("extra", &T::extra),
      optional("style", &T::style), defaulted("names", &T::names), defaulted("parts", &T::parts),
      optional("main", &T::main), optional_defaulted("scope", &T::scope), optional_defaulted("limit", &T::limit));
};

namespace fuzz {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "json_reader_fuzz: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// "... at line L column C", both numbers plain decimal.
bool has_position(std::string_view message) {
  auto at = message.rfind(" at line ");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = message.substr(at + 9);
  auto col = rest.find(" column ");
  if (col == std::string_view::npos || col == 0) return false;
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  return digits(rest.substr(0, col)) && digits(rest.substr(col + 8));
}

void check_message(std::string_view message) {
  if (!has_position(message)) fail("reader message without its position", message);
}

// The property every file-form read must keep: text it refuses gives a positioned message;
// what it accepts writes, in both styles, to text that reads back to an equal T.
template <class T>
std::optional<T> read_and_round_trip(std::string_view text) {
  auto first = json::read_text<T>(text);
  if (!first) {
    check_message(first.error());
    return std::nullopt;
  }
  for (json::Style style : {json::Style::Pretty, json::Style::Compact}) {
    std::string written = json::write_text(*first, style);
    if (!unicode::is_valid_utf8(written)) fail("writer produced invalid UTF-8", written);
    auto again = json::read_text<T>(written);
    if (!again) fail("written text does not read back", again.error() + "\n" + written);
    if (!(*again == *first)) fail("written text reads back different", written);
  }
  return std::optional<T>(std::move(*first));
}

// Argument form: anything `parse` accepted either converts or gives a message; a record the
// file form read converts to the same record.
template <class T>
void from_value_agrees(const std::optional<json::Value>& value, const std::optional<T>& from_text) {
  if (!value) return;
  auto converted = json::from_value<T>(*value);
  if (!converted && converted.error().empty()) fail("empty argument-form message", "");
  if (from_text) {
    if (!converted) fail("argument form refuses what the file form read", converted.error());
    if (!(*converted == *from_text)) fail("argument form reads a different record", "");
  }
}

// REQUIRES: `text` is valid UTF-8.
void fuzz_text(std::string_view text) {
  // The value form, through the pull reader as parse uses it.
  std::optional<json::Value> value;
  {
    json::TextReader r(text);
    json::Value v;
    auto st = r.read_value(v);
    if (st) st = r.expect_end();
    if (!st) {
      check_message(st.error());
    } else {
      value = std::move(v);
    }
  }
  if (json::parse(text).has_value() != value.has_value()) fail("parse and the reader disagree", text);
  // The request reading sees the same value, and only notes the repeated keys on the side.
  if (auto noted = json::parse_noting_repeats(text); noted.has_value() != value.has_value()) {
    fail("parse_noting_repeats and the reader disagree", text);
  } else if (noted && !(noted->value == *value)) {
    fail("parse_noting_repeats reads another value", text);
  }
  if (value) {
    for (json::Style style : {json::Style::Pretty, json::Style::Compact}) {
      std::string written = json::to_string(*value, style);
      auto again = json::parse(written);
      if (!again) fail("written value does not parse", again.error() + "\n" + written);
      if (!(*again == *value)) fail("written value parses different", written);
    }
  }
  // Skipping accepts exactly what reading accepts, and ends at the same place.
  {
    json::TextReader r(text);
    auto st = r.skip_value();
    if (st) st = r.expect_end();
    if (st.has_value() != value.has_value()) fail("skip_value and read_value disagree", text);
    if (!st) check_message(st.error());
  }

  from_value_agrees(value, read_and_round_trip<Everything>(text));
  from_value_agrees(value, read_and_round_trip<std::vector<Everything>>(text));
  from_value_agrees(value, read_and_round_trip<std::vector<Part>>(text));
#ifdef VELMORA_FUZZ_SEGMENT
  from_value_agrees(value, read_and_round_trip<std::vector<jobs::Segment>>(text));
#endif
#ifdef VELMORA_FUZZ_DOCUMENT
  from_value_agrees(value, read_and_round_trip<jobs::VelmoraDocument>(text));
#endif
#ifdef VELMORA_FUZZ_JOB_INDEX
  from_value_agrees(value, read_and_round_trip<jobs::VelmoraJobIndex>(text));
#endif
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // parse sees the raw bytes: broken UTF-8 must give its message, nothing else.
  auto parsed = velmora::json::parse(bytes);
  if (!velmora::unicode::is_valid_utf8(bytes)) {
    if (parsed || parsed.error() != "invalid UTF-8") fuzz::fail("broken UTF-8 not refused", "");
    // The reader itself stays memory-safe on any bytes, whatever it makes of them.
    velmora::json::TextReader r(bytes);
    velmora::json::Value v;
    (void)r.read_value(v);
    std::string valid = velmora::unicode::lossy_utf8(bytes);
    fuzz::fuzz_text(valid);
    return 0;
  }
  fuzz::fuzz_text(bytes);
  return 0;
}
