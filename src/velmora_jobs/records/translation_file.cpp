/*
 * Derives a translation file's id, status and counts, and moves its records between JSON text and
 * VelmoraTranslationFile. Counts come either from translation entries or from page numbers, and
 * both ways end in a TranslationCounts that apply_translation_counts copies into the record.
 * rebuild_translation_file joins the entry counts, the id rule and the timestamps into one update
 * of an existing record.
 */
#include "velmora_jobs/records/translation_file.h"

#include "platform/unicode.h"
#include "velmora_jobs/records/record_io.h"
#include "velmora_jobs/records/status_words.h"

namespace velmora::jobs {

std::string translation_file_slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    unicode::Decoded d = unicode::decode_next(text, pos);
    // Steps by the decoded length, so a character of several bytes gives one "-", not one for each
    // byte.
    pos += d.length;
    char32_t c = d.scalar;
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= U'A' && c <= U'Z') {
      out.push_back(static_cast<char>(c - U'A' + U'a'));
    } else {
      // Runs are kept: "a__b" gives "a--b".
      out.push_back('-');
    }
  }
  // Trims by position: "_My File_" has become "-my-file-", where first is 1 and last is 7, so the
  // 7 characters of "my-file" are kept.
  std::size_t first = out.find_first_not_of('-');
  // Covers empty text as well as text of dashes only; going on with npos would make substr throw.
  if (first == std::string::npos) return "item";
  std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Each part is slugged on its own, so an empty part becomes "item" and the id keeps its shape.
// Slugs drop case and punctuation: "zh_CN" and "zh-CN" lead to the same id.
std::string translation_file_id(std::string_view source_file_id, std::string_view target_lang) {
  return "tr-" + translation_file_slug(source_file_id) + "-" + translation_file_slug(target_lang);
}

TranslationCounts translation_counts_from_segments(std::span<const TranslationSegment> segments) {
  TranslationCounts c;
  bool translating = false;
  for (const TranslationSegment& s : segments) {
    // Skipped entries are neither finished nor failed, so completed plus failed never exceeds the
    // segment count. For example, done, edited, failed and skipped give 3 counted, 2 completed and
    // 1 failed, with status "failed".
    if (s.status != kStatusSkipped) ++c.segment_count;
    if (is_finished_status(s.status)) ++c.completed_segments;
    if (is_failed_status(s.status)) ++c.failed_segments;
    if (s.status == kStatusTranslating) translating = true;
  }
  if (translating) c.status = kStatusTranslating;
  else if (c.failed_segments > 0) c.status = kStatusFailed;
  else if (c.segment_count > 0 && c.completed_segments == c.segment_count) c.status = kStatusTranslated;
  else c.status = kStatusUntranslated;
  return c;
}

TranslationCounts translation_counts_from_pages(std::uint64_t source_page_count, std::uint64_t translated_pages,
                                                std::uint64_t failed_pages) {
  TranslationCounts c{source_page_count, translated_pages, failed_pages, {}};
  // Completion is tested before failure, unlike the failure-first order used for entries: 10 pages
  // with 10 translated and 1 failed are "translated", while 9 translated and 1 failed are
  // "failed".
  if (source_page_count > 0 && translated_pages >= source_page_count) c.status = kStatusTranslated;
  else if (failed_pages > 0) c.status = kStatusFailed;
  else c.status = kStatusUntranslated;
  return c;
}

void apply_translation_counts(VelmoraTranslationFile& file, const TranslationCounts& counts) {
  file.status = counts.status;
  file.segment_count = counts.segment_count;
  file.completed_segments = counts.completed_segments;
  file.failed_segments = counts.failed_segments;
}

void rebuild_translation_file(VelmoraTranslationFile& file, std::span<const TranslationSegment> segments,
                              std::string updated_at) {
  apply_translation_counts(file, translation_counts_from_segments(segments));
  // The source file id and target language must already be set in the record, as the id is derived
  // from them.
  file.id = translation_file_id(file.source_file_id, file.target_lang);
  file.updated_at = std::move(updated_at);
  file.exported_at.reset();
}

std::expected<VelmoraTranslationFile, std::string> deserialize_translation_file(json::TextReader& reader) {
  return detail::read_at<VelmoraTranslationFile>(reader);
}

std::expected<VelmoraTranslationFile, std::string> deserialize_translation_file(std::string_view text) {
  return detail::read_whole<VelmoraTranslationFile>(text);
}

std::expected<std::vector<VelmoraTranslationFile>, std::string> deserialize_translation_files(std::string_view text) {
  return detail::read_whole<std::vector<VelmoraTranslationFile>>(text);
}

void serialize_translation_file(json::Writer& writer, const VelmoraTranslationFile& file) { json::write(writer, file); }

void serialize_translation_file(std::string& out, const VelmoraTranslationFile& file, json::Style style) {
  json::append_text(out, file, style);
}

void serialize_translation_files(std::string& out, std::span<const VelmoraTranslationFile> files, json::Style style) {
  json::Writer writer(out, style);
  writer.begin_array();
  for (const VelmoraTranslationFile& f : files) json::write(writer, f);
  writer.end_array();
}

std::optional<std::size_t> translation_file_field_index(std::string_view key) {
  return json::field_index<VelmoraTranslationFile>(key);
}

}  // namespace velmora::jobs
