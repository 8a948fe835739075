/*
 * Computes the id and the translation map of a revision, and moves revision records between JSON
 * text and TranslationRevision. The two computing functions only return values; neither fills a
 * record. Whole texts go through read_whole, which checks UTF-8 before parsing, while the read at
 * a reader's position makes no such check here.
 */
#include "velmora_jobs/records/revision.h"

#include "platform/unicode.h"
#include "velmora_jobs/records/record_io.h"

namespace velmora::jobs {

bool is_revision_reason(std::string_view reason) {
  return reason == kReasonFileRetranslation || reason == kReasonSelectionRetranslation ||
         reason == kReasonLanguageChange;
}

// The parts are joined as they stand, unchecked: "file-1", "language-change" and "1700" give
// "file-1-language-change-1700". They may hold "-" themselves, so the id can't be split back into
// its parts reliably.
std::string revision_id(std::string_view file_id, std::string_view reason, std::string_view created_at) {
  std::string id(file_id);
  id += '-';
  id += reason;
  id += '-';
  id += created_at;
  return id;
}

json::StringMap revision_segment_translations(std::string_view file_id, std::span<const Segment> segments) {
  json::StringMap out;
  for (const Segment& s : segments) {
    if (segment_file_id(s) != file_id || !is_counted_segment(s)) continue;
    // Blank translations are passed over before the insert, so a later blank duplicate leaves an
    // earlier translation of the same id in place.
    if (!s.translated_text || unicode::is_blank(*s.translated_text)) continue;
    out.insert_or_assign(s.id, std::string(unicode::trim(*s.translated_text)));
  }
  return out;
}

std::expected<TranslationRevision, std::string> deserialize_revision(json::TextReader& reader) {
  return detail::read_at<TranslationRevision>(reader);
}

std::expected<TranslationRevision, std::string> deserialize_revision(std::string_view text) {
  return detail::read_whole<TranslationRevision>(text);
}

std::expected<std::vector<TranslationRevision>, std::string> deserialize_revisions(std::string_view text) {
  return detail::read_whole<std::vector<TranslationRevision>>(text);
}

void serialize_revision(json::Writer& writer, const TranslationRevision& revision) { json::write(writer, revision); }

void serialize_revision(std::string& out, const TranslationRevision& revision, json::Style style) {
  json::append_text(out, revision, style);
}

void serialize_revisions(std::string& out, std::span<const TranslationRevision> revisions, json::Style style) {
  json::Writer writer(out, style);
  writer.begin_array();
  for (const TranslationRevision& r : revisions) json::write(writer, r);
  writer.end_array();
}

std::optional<std::size_t> revision_field_index(std::string_view key) {
  return json::field_index<TranslationRevision>(key);
}

}  // namespace velmora::jobs
