/*
 * Works out a job's counts and status, keeps the index in order, and writes it as JSON. Counts are
 * first gathered into a SummaryCounts, from segments or from source files, and then copied into a
 * summary by apply_summary_counts. The index text is built piece by piece with hand-written
 * punctuation around the summaries, so its layout and keys must stay in step with the record
 * table.
 */
#include "velmora_jobs/records/job_index.h"

#include <algorithm>

#include "velmora_jobs/records/record_io.h"
#include "velmora_jobs/records/status_words.h"

namespace velmora::jobs {

SummaryCounts summary_counts_from_segments(std::span<const Segment> segments) {
  SummaryCounts c;
  bool translating = false;
  // Every segment counts here, with no is_counted_segment test, so this total can be larger than
  // the sum over the source files.
  c.segment_count = segments.size();
  for (const Segment& s : segments) {
    // The job counts "skipped" as finished, unlike a file.
    if (is_finished_status(s.status) || s.status == kStatusSkipped) ++c.completed_segments;
    if (is_failed_status(s.status)) ++c.failed_segments;
    if (s.status == kStatusTranslating) translating = true;
  }
  // With "done", "skipped" and "pending" 2 of 3 are completed, giving "ready". With no segments 0
  // equals 0, giving "completed".
  if (translating) c.status = kStatusTranslating;
  else if (c.failed_segments > 0) c.status = kStatusFailed;
  else if (c.completed_segments == c.segment_count) c.status = kJobCompleted;
  else c.status = kJobReady;
  return c;
}

SummaryCounts summary_counts_from_source_files(std::span<const VelmoraSourceFile> files) {
  SummaryCounts c;
  std::uint64_t translating = 0;
  for (const VelmoraSourceFile& f : files) {
    c.segment_count += f.segment_count;
    c.completed_segments += f.completed_segments;
    c.failed_segments += f.failed_segments;
    translating += f.translating_segments;
  }
  // No files, or files without segments, give "ready" here, where the segment version gives
  // "completed".
  if (translating > 0) c.status = kStatusTranslating;
  else if (c.failed_segments > 0) c.status = kStatusFailed;
  else if (c.segment_count > 0 && c.segment_count == c.completed_segments) c.status = kJobCompleted;
  else c.status = kJobReady;
  return c;
}

std::string summary_status_from_translation_status(std::string_view translation_status) {
  if (translation_status == kStatusTranslated) return std::string(kJobCompleted);
  return std::string(translation_status);
}

// Touches nothing else: updated_at and the summary's source_files keep their values, so the index
// order is not affected.
void apply_summary_counts(VelmoraJobSummary& summary, const SummaryCounts& counts) {
  summary.status = counts.status;
  summary.segment_count = counts.segment_count;
  summary.completed_segments = counts.completed_segments;
  summary.failed_segments = counts.failed_segments;
}

void upsert_job_summary(VelmoraJobIndex& index, VelmoraJobSummary summary) {
  // Must come before the push, which would otherwise be erased too, and before the move, since the
  // test reads summary.id. The summary is a by-value parameter, so it outlives the erased entry it
  // may have been copied from.
  std::erase_if(index.jobs, [&](const VelmoraJobSummary& s) { return s.id == summary.id; });
  index.jobs.push_back(std::move(summary));
  sort_newest_first(index.jobs);
}

void sort_newest_first(std::vector<VelmoraJobSummary>& jobs) {
  // std::string compares as unsigned bytes, a prefix sorting below the longer text.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const VelmoraJobSummary& a, const VelmoraJobSummary& b) { return a.updated_at > b.updated_at; });
}

std::expected<VelmoraJobIndex, std::string> deserialize_job_index(std::string_view text) {
  return detail::read_whole<VelmoraJobIndex>(text);
}

std::expected<VelmoraJobSummary, std::string> deserialize_job_summary(json::TextReader& reader) {
  return detail::read_at<VelmoraJobSummary>(reader);
}

std::expected<VelmoraJobSummary, std::string> deserialize_job_summary(std::string_view text) {
  return detail::read_whole<VelmoraJobSummary>(text);
}

void serialize_job_index(std::string& out, const VelmoraJobIndex& index) {
  // Appends to whatever `out` already holds.
  serialize_job_index_pieces(index, [&](std::string_view piece) { out.append(piece); });
}

// Written by hand around the summaries so each can be cut off into its own piece; a test holds
// it to the record table's own writing.
void append_indexed_summary_text(std::string& out, const VelmoraJobSummary& summary) {
  // Level 2 because a summary sits inside the jobs array inside the root object, in line with the
  // four spaces written before each one.
  json::Writer writer(out, json::Style::Pretty, 2);
  json::write(writer, summary);
}

void serialize_job_index_pieces(const VelmoraJobIndex& index, const std::function<void(std::string_view)>& put,
                                std::size_t piece_bytes) {
  serialize_job_index_pieces(index, put, piece_bytes, append_indexed_summary_text);
}

void serialize_job_index_pieces(const VelmoraJobIndex& index, const std::function<void(std::string_view)>& put,
                                std::size_t piece_bytes, const SummaryTextWriter& write_summary) {
  std::string piece;
  // The reservation stops at 65536 bytes even for a larger piece size; beyond that the string
  // grows as needed.
  piece.reserve(std::min<std::size_t>(piece_bytes, 1 << 16));
  piece += "{\n  \"schemaVersion\": ";
  piece += std::to_string(index.schema_version);
  piece += ",\n  \"jobs\": ";
  if (index.jobs.empty()) {
    piece += "[]";
  } else {
    piece += '[';
    for (std::size_t i = 0; i < index.jobs.size(); ++i) {
      piece += i == 0 ? "\n    " : ",\n    ";
      write_summary(piece, index.jobs[i]);
      // Tested only after a whole summary, so a summary is never split and a piece can run past
      // piece_bytes. A limit of 0 hands over a piece after each summary.
      if (piece.size() >= piece_bytes) {
        // The view points into the buffer cleared on the next line, so `put` must use or copy the
        // text before it returns.
        put(piece);
        piece.clear();
      }
    }
    piece += "\n  ]";
  }
  piece += "\n}";
  // The closing text always goes out here, so an empty index arrives as one single piece.
  put(piece);
}

void serialize_job_summary(json::Writer& writer, const VelmoraJobSummary& summary) { json::write(writer, summary); }

void serialize_job_summary(std::string& out, const VelmoraJobSummary& summary, json::Style style) {
  json::append_text(out, summary, style);
}

void serialize_job_summaries(std::string& out, std::span<const VelmoraJobSummary> summaries) {
  json::Writer writer(out, json::Style::Compact);
  writer.begin_array();
  for (const VelmoraJobSummary& s : summaries) json::write(writer, s);
  writer.end_array();
}

}  // namespace velmora::jobs
