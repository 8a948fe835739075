/*
 * Reads and writes one history entry through the shared record helpers, with the field rules taken
 * from its RecordTraits table. Failures come back as the error text of the std::expected.
 */
#include "velmora_jobs/records/history_entry.h"

#include "velmora_jobs/records/record_io.h"

namespace velmora::jobs {

std::expected<TranslationHistoryEntry, std::string> deserialize_history_entry(json::TextReader& reader) {
  return detail::read_at<TranslationHistoryEntry>(reader);
}

std::expected<TranslationHistoryEntry, std::string> deserialize_history_entry(std::string_view text) {
  return detail::read_whole<TranslationHistoryEntry>(text);
}

std::expected<std::vector<TranslationHistoryEntry>, std::string> history_entries_from_value(const json::Value& value) {
  // Starts from an already parsed value instead of text, and converts the list as a whole: the
  // caller gets either all the entries or an error.
  return json::from_value<std::vector<TranslationHistoryEntry>>(value);
}

void serialize_history_entry(json::Writer& writer, const TranslationHistoryEntry& entry) { json::write(writer, entry); }

void serialize_history_entry(std::string& out, const TranslationHistoryEntry& entry, json::Style style) {
  json::append_text(out, entry, style);
}

std::optional<std::size_t> history_entry_field_index(std::string_view key) {
  return json::field_index<TranslationHistoryEntry>(key);
}

}  // namespace velmora::jobs
