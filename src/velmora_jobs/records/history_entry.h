// history_entry.h: TranslationHistoryEntry, an earlier translation of a segment. It lives only
// inside the translationHistory lists of Segment and TranslationSegment, and is read and
// written with them, in the same form (file text or argument value; pretty or compact).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"

namespace velmora::jobs {

struct TranslationHistoryEntry {
  std::string id;                          // "<segment id>-history-<unix ms>"
  std::optional<std::string> run_id;       // "run-<unix ms>", one per language change
  std::string translated_text;             // the translation set aside, trimmed
  std::string created_at;                  // unix ms text, the digits at the end of `id`
  std::optional<std::string> source_lang;  // the segment's languages before the change
  std::string target_lang;
  std::string reason;                      // "language-change" is the only word written

  bool operator==(const TranslationHistoryEntry&) const = default;
};

inline constexpr std::string_view kHistoryReasonLanguageChange = "language-change";

// One entry from file text at the reader's position; the error is the reader's message, with
// line and column.
std::expected<TranslationHistoryEntry, std::string> deserialize_history_entry(json::TextReader& reader);
// The whole text as one entry.
std::expected<TranslationHistoryEntry, std::string> deserialize_history_entry(std::string_view text);

// The value of a translationHistory argument key: a JSON array of entries (anything else, null
// included, is "invalid type: ..., expected a sequence"); the error carries no position.
std::expected<std::vector<TranslationHistoryEntry>, std::string> history_entries_from_value(const json::Value& value);

// Appends one entry at the writer's nesting level, in the writer's form.
void serialize_history_entry(json::Writer& writer, const TranslationHistoryEntry& entry);
void serialize_history_entry(std::string& out, const TranslationHistoryEntry& entry, json::Style style);

// The key's position, 0 (`id`) to 6 (`reason`), or none for a key to skip.
std::optional<std::size_t> history_entry_field_index(std::string_view key);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::TranslationHistoryEntry> {
  using T = velmora::jobs::TranslationHistoryEntry;
  static constexpr std::string_view name = "TranslationHistoryEntry";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), optional("runId", &T::run_id), required("translatedText", &T::translated_text),
      required("createdAt", &T::created_at), optional("sourceLang", &T::source_lang),
      required("targetLang", &T::target_lang), required("reason", &T::reason));
};
