/*
 * Moves segments between JSON and Segment, and holds the two rules that say which file a segment
 * belongs to and whether it counts. File text is checked as UTF-8 by read_whole before parsing;
 * values already parsed are converted directly. Lists are written element by element, either into
 * one string or through a buffer handed on in pieces.
 */
#include "velmora_jobs/records/segment.h"

#include "platform/unicode.h"
#include "velmora_jobs/records/record_io.h"
#include "velmora_jobs/records/status_words.h"

namespace velmora::jobs {

// The view points into the segment's own file_id when there is one, so it must not outlive that
// string. A file id that is present but empty is returned empty, not replaced by the default.
std::string_view segment_file_id(const Segment& segment) {
  return segment.file_id ? std::string_view(*segment.file_id) : kDefaultFileId;
}

bool is_counted_segment(const Segment& segment) {
  return segment.status != kStatusSkipped && !unicode::is_blank(segment.source_text);
}

std::expected<Segment, std::string> deserialize_segment(json::TextReader& reader) {
  return detail::read_at<Segment>(reader);
}

std::expected<Segment, std::string> deserialize_segment(std::string_view text) {
  return detail::read_whole<Segment>(text);
}

std::expected<std::vector<Segment>, std::string> deserialize_segments(std::string_view text) {
  return detail::read_whole<std::vector<Segment>>(text);
}

std::expected<Segment, std::string> segment_from_value(const json::Value& value) {
  return json::from_value<Segment>(value);
}

std::expected<std::vector<Segment>, std::string> segments_from_value(const json::Value& value) {
  return json::from_value<std::vector<Segment>>(value);
}

void serialize_segment(json::Writer& writer, const Segment& segment) { json::write(writer, segment); }

void serialize_segment(std::string& out, const Segment& segment, json::Style style) {
  json::append_text(out, segment, style);
}

void serialize_segments(std::string& out, std::span<const Segment> segments, json::Style style) {
  json::Writer writer(out, style);
  writer.begin_array();
  for (const Segment& s : segments) json::write(writer, s);
  writer.end_array();
}

void serialize_segments_pieces(std::span<const Segment> segments, json::Style style,
                               const std::function<void(std::string_view)>& put) {
  constexpr std::size_t kPieceBytes = std::size_t{1} << 18;
  std::string room;
  // Reserves 262144 + 65536 = 327680 bytes, so text may run past the piece size by a quarter
  // before the buffer has to grow.
  room.reserve(kPieceBytes + kPieceBytes / 4);
  json::Writer writer(room, style);
  writer.put_pieces(put, kPieceBytes);
  writer.begin_array();
  for (const Segment& s : segments) json::write(writer, s);
  writer.end_array();
  // Hands over what is still in the buffer once the array is closed; without it the end of the
  // text would be lost.
  put(room);
}

std::optional<std::size_t> segment_field_index(std::string_view key) { return json::field_index<Segment>(key); }

}  // namespace velmora::jobs
