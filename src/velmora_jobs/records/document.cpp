/*
 * Fills a source file's counts and status, and moves documents, source files and blocks between
 * records and JSON text. The counts come either from scanning a job's segments or from copying a
 * translation file's totals. Both ways overwrite the same five fields, so the later call wins. The
 * readers and writers hold no field logic of their own: the keys and the required or optional
 * marks stand in the RecordTraits tables, so a change of format is made there.
 */
#include "velmora_jobs/records/document.h"

#include "velmora_jobs/records/record_io.h"

namespace velmora::jobs {

void count_source_file_from_segments(VelmoraSourceFile& file, std::span<const Segment> segments) {
  std::uint64_t counted = 0, completed = 0, failed = 0, translating = 0;
  for (const Segment& s : segments) {
    // The owner is compared through segment_file_id, not the raw field, so a segment that names no
    // file still lands on the default one.
    if (segment_file_id(s) != file.id || !is_counted_segment(s)) continue;
    ++counted;
    if (is_finished_status(s.status)) ++completed;
    if (is_failed_status(s.status)) ++failed;
    if (s.status == kStatusTranslating) ++translating;
  }
  // The totals are assigned, not added, so a repeated call gives the same result, and a file with
  // no matching segments goes back to zeros and "untranslated".
  file.segment_count = counted;
  file.completed_segments = completed;
  file.failed_segments = failed;
  file.translating_segments = translating;
  // The order of the tests decides the word. With two "done" and one "failed" the counts are 3, 2
  // and 1 and the status is "failed"; one more segment in "translating" makes it "translating",
  // while the failed count stays 1.
  if (translating > 0) file.translation_status = kStatusTranslating;
  else if (failed > 0) file.translation_status = kStatusFailed;
  else if (counted > 0 && completed == counted) file.translation_status = kStatusTranslated;
  else file.translation_status = kStatusUntranslated;
}

void count_source_file_from_translation_file(VelmoraSourceFile& file, const VelmoraTranslationFile& translation) {
  // The status word is taken over unchanged and is not worked out again from the counts.
  file.translation_status = translation.status;
  file.segment_count = translation.segment_count;
  file.completed_segments = translation.completed_segments;
  file.failed_segments = translation.failed_segments;
  // A mark rather than a true count: summary_counts_from_source_files only asks whether the sum is
  // above 0, so 1 is enough.
  file.translating_segments = translation.status == kStatusTranslating ? 1 : 0;
}

VelmoraSourceFile default_source_file(const VelmoraDocument& document) {
  VelmoraSourceFile file;
  file.id = kDefaultFileId;
  file.filename = document.filename;
  file.relative_path = document.filename;
  file.format = document.format;
  file.source_lang = document.source_lang;
  // The document's target language is plain text, so this optional is set even when that text is
  // empty; the source language stays none if the document has none.
  file.target_lang = document.target_lang;
  file.translation_status = default_translation_status();
  file.block_ids.reserve(document.blocks.size());
  // Every block is listed in document order, whatever its own file_id says.
  for (const VelmoraBlock& b : document.blocks) file.block_ids.push_back(b.id);
  return file;
}

std::expected<VelmoraDocument, std::string> deserialize_document(std::string_view text) {
  return detail::read_whole<VelmoraDocument>(text);
}

std::expected<VelmoraDocument, std::string> deserialize_document(json::TextReader& reader) {
  return detail::read_at<VelmoraDocument>(reader);
}

std::expected<VelmoraSourceFile, std::string> deserialize_source_file(json::TextReader& reader) {
  return detail::read_at<VelmoraSourceFile>(reader);
}

std::expected<VelmoraSourceFile, std::string> deserialize_source_file(std::string_view text) {
  return detail::read_whole<VelmoraSourceFile>(text);
}

std::expected<VelmoraBlock, std::string> deserialize_block(json::TextReader& reader) {
  return detail::read_at<VelmoraBlock>(reader);
}

std::expected<VelmoraBlock, std::string> deserialize_block(std::string_view text) {
  return detail::read_whole<VelmoraBlock>(text);
}

void serialize_document(json::Writer& writer, const VelmoraDocument& document) { json::write(writer, document); }

void serialize_document(std::string& out, const VelmoraDocument& document, json::Style style) {
  json::append_text(out, document, style);
}

void serialize_document_pieces(const VelmoraDocument& document, json::Style style,
                               const std::function<void(std::string_view)>& put) {
  json::write_pieces(document, style, put);
}

void serialize_source_file(json::Writer& writer, const VelmoraSourceFile& file) { json::write(writer, file); }

void serialize_source_file(std::string& out, const VelmoraSourceFile& file, json::Style style) {
  json::append_text(out, file, style);
}

void serialize_block(json::Writer& writer, const VelmoraBlock& block) { json::write(writer, block); }

void serialize_block(std::string& out, const VelmoraBlock& block, json::Style style) {
  json::append_text(out, block, style);
}

std::optional<std::size_t> document_field_index(std::string_view key) {
  return json::field_index<VelmoraDocument>(key);
}

std::optional<std::size_t> source_file_field_index(std::string_view key) {
  return json::field_index<VelmoraSourceFile>(key);
}

std::optional<std::size_t> block_field_index(std::string_view key) { return json::field_index<VelmoraBlock>(key); }

}  // namespace velmora::jobs
