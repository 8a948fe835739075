// segment.h: Segment, the unit of translation of a text job. A job's segments are stored as one
// array in segments.json, in reading order; save_velmora_segments receives a whole list as its
// `segments` argument; command results carry them compact in the job bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "velmora_jobs/records/history_entry.h"

namespace velmora::jobs {

// The file of a record that names none.
inline constexpr std::string_view kDefaultFileId = "file-1";

struct Segment {
  std::string id;                       // "<blockId>-segment-<k>"
  std::string block_id;
  std::optional<std::string> file_id;   // none: "file-1"
  std::uint64_t order = 0;              // position in the job's reading order, from 1
  std::string source_text;
  std::optional<std::string> translated_text;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::string kind;                     // the block's type at creation
  bool preserve_whitespace = false;
  std::string status;                   // status_words.h; any word is carried
  std::optional<std::uint64_t> block_order;
  std::optional<std::uint64_t> segment_index_in_block;  // none counts as 0
  std::optional<std::string> error;
  std::vector<TranslationHistoryEntry> translation_history;  // defaulted: empty; null refused

  bool operator==(const Segment&) const = default;
};

// The segment's file id, "file-1" when it names none.
std::string_view segment_file_id(const Segment& segment);
// Counted for a file's counts, its export and the revisions: not "skipped" and a source text
// that is not blank (Unicode White_Space).
bool is_counted_segment(const Segment& segment);

// File text. One segment at the reader's position, or the whole text as one segment.
std::expected<Segment, std::string> deserialize_segment(json::TextReader& reader);
std::expected<Segment, std::string> deserialize_segment(std::string_view text);
// The whole text of segments.json: a JSON array (another top-level value fails with
// "expected a sequence"); one bad element fails the whole file.
std::expected<std::vector<Segment>, std::string> deserialize_segments(std::string_view text);

// Argument values: one element (object or array form; anything else "expected struct
// Segment"), or the whole `segments` argument, which must be an array.
std::expected<Segment, std::string> segment_from_value(const json::Value& value);
std::expected<std::vector<Segment>, std::string> segments_from_value(const json::Value& value);

// Writers: one segment at the writer's nesting level, or appended as a whole text; the list as
// the whole text of segments.json (pretty) or a command result (compact).
void serialize_segment(json::Writer& writer, const Segment& segment);
void serialize_segment(std::string& out, const Segment& segment, json::Style style);
void serialize_segments(std::string& out, std::span<const Segment> segments, json::Style style);
// The same text handed to `put` in pieces (json::Writer::put_pieces), never held whole.
void serialize_segments_pieces(std::span<const Segment> segments, json::Style style,
                               const std::function<void(std::string_view)>& put);

// The key's position, 0 (`id`) to 14 (`translationHistory`), or none for a key to skip.
std::optional<std::size_t> segment_field_index(std::string_view key);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::Segment> {
  using T = velmora::jobs::Segment;
  static constexpr std::string_view name = "Segment";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("blockId", &T::block_id), optional_defaulted("fileId", &T::file_id),
      required("order", &T::order), required("sourceText", &T::source_text),
      optional("translatedText", &T::translated_text), optional("sourceLang", &T::source_lang),
      required("targetLang", &T::target_lang), required("kind", &T::kind),
      required("preserveWhitespace", &T::preserve_whitespace), required("status", &T::status),
      optional("blockOrder", &T::block_order), optional("segmentIndexInBlock", &T::segment_index_in_block),
      optional("error", &T::error), defaulted("translationHistory", &T::translation_history));
};
