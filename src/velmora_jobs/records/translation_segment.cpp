/*
 * Moves translation entries between JSON and TranslationSegment without applying any rule to their
 * status or text. File text goes through read_whole, which checks UTF-8 before parsing, whereas
 * values already parsed are converted directly.
 */
#include "velmora_jobs/records/translation_segment.h"

#include "velmora_jobs/records/record_io.h"

namespace velmora::jobs {

// Makes no UTF-8 check of its own, so whoever sets up the reader has to see to that.
std::expected<TranslationSegment, std::string> deserialize_translation_segment(json::TextReader& reader) {
  return detail::read_at<TranslationSegment>(reader);
}

std::expected<TranslationSegment, std::string> deserialize_translation_segment(std::string_view text) {
  return detail::read_whole<TranslationSegment>(text);
}

std::expected<std::vector<TranslationSegment>, std::string> deserialize_translation_segments(std::string_view text) {
  return detail::read_whole<std::vector<TranslationSegment>>(text);
}

std::expected<TranslationSegment, std::string> translation_segment_from_value(const json::Value& value) {
  return json::from_value<TranslationSegment>(value);
}

std::expected<std::vector<TranslationSegment>, std::string> translation_segments_from_value(const json::Value& value) {
  return json::from_value<std::vector<TranslationSegment>>(value);
}

void serialize_translation_segment(json::Writer& writer, const TranslationSegment& segment) {
  json::write(writer, segment);
}

void serialize_translation_segment(std::string& out, const TranslationSegment& segment, json::Style style) {
  json::append_text(out, segment, style);
}

void serialize_translation_segments(std::string& out, std::span<const TranslationSegment> segments, json::Style style) {
  // The array is framed by hand around the span's elements, so an empty span still writes an empty
  // array rather than no text.
  json::Writer writer(out, style);
  writer.begin_array();
  for (const TranslationSegment& s : segments) json::write(writer, s);
  writer.end_array();
}

}  // namespace velmora::jobs
