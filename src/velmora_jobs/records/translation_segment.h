// translation_segment.h: TranslationSegment, the translation of one segment into the target
// language of one translation file. A translation file's entries are stored as one array in
// translations/<translation file id>.json, arrive as the `segments` argument of
// save_velmora_translation_segments, and leave in command results compact.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "velmora_jobs/records/history_entry.h"

namespace velmora::jobs {

struct TranslationSegment {
  std::string source_segment_id;               // the Segment it translates
  std::optional<std::string> translated_text;  // none until a run returns one
  std::string target_lang;                     // the translation file's language
  std::string status;                          // status_words.h; any word is carried
  std::optional<std::string> error;            // the last failed batch's message
  std::vector<TranslationHistoryEntry> translation_history;  // defaulted: empty; null refused

  bool operator==(const TranslationSegment&) const = default;
};

// File text. One entry at the reader's position, or the whole text as one entry.
std::expected<TranslationSegment, std::string> deserialize_translation_segment(json::TextReader& reader);
std::expected<TranslationSegment, std::string> deserialize_translation_segment(std::string_view text);
// The whole text of translations/<id>.json: a JSON array of entries (any other top-level value
// fails with "expected a sequence"); one bad entry fails the whole file.
std::expected<std::vector<TranslationSegment>, std::string> deserialize_translation_segments(std::string_view text);

// Argument values (no positions; keys met in ascending order; a repeated key keeps its last
// value). One element, or the whole `segments` argument, which must be an array.
std::expected<TranslationSegment, std::string> translation_segment_from_value(const json::Value& value);
std::expected<std::vector<TranslationSegment>, std::string> translation_segments_from_value(const json::Value& value);

// Writers: one entry at the writer's nesting level, or appended as a whole text; the list as
// the whole text of a translations file (pretty) or a command result (compact).
void serialize_translation_segment(json::Writer& writer, const TranslationSegment& segment);
void serialize_translation_segment(std::string& out, const TranslationSegment& segment, json::Style style);
void serialize_translation_segments(std::string& out, std::span<const TranslationSegment> segments, json::Style style);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::TranslationSegment> {
  using T = velmora::jobs::TranslationSegment;
  static constexpr std::string_view name = "TranslationSegment";
  static constexpr auto fields = std::make_tuple(
      required("sourceSegmentId", &T::source_segment_id), optional("translatedText", &T::translated_text),
      required("targetLang", &T::target_lang), required("status", &T::status), optional("error", &T::error),
      defaulted("translationHistory", &T::translation_history));
};
