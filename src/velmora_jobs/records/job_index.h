// job_index.h: VelmoraJobIndex, the content of jobs/index.json, and VelmoraJobSummary, one job
// as the index lists it and as the job commands report it. Read only from file text; the index
// is written pretty only, a summary pretty inside the index and compact in command results.
// Also here: the summary's counts and status rules, and the order of the index.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/segment.h"

namespace velmora::jobs {

inline constexpr std::string_view kSourceKindFile = "file";
inline constexpr std::string_view kSourceKindDirectory = "directory";

struct VelmoraJobSummary {
  std::uint32_t schema_version = kSchemaVersion;
  std::string id;                          // also the job folder's name
  std::string filename;                    // display name; renaming changes it
  std::string format;                      // "txt", "markdown" or "pdf"
  std::optional<std::string> source_path;  // none for documents made in the application
  std::string source_filename;             // never changes
  std::string source_kind{kSourceKindFile};
  std::uint64_t file_count = 1;            // defaulted to 1, not 0
  std::vector<VelmoraSourceFile> source_files;
  std::string status;                      // "ready", "translating", "failed", "completed" (PDF: also others)
  std::string created_at;                  // unix ms text
  std::string updated_at;                  // unix ms text; the index's sort key
  std::optional<std::string> exported_at;
  std::optional<std::string> last_error;
  std::string target_lang;
  std::uint64_t segment_count = 0;
  std::uint64_t completed_segments = 0;
  std::uint64_t failed_segments = 0;

  bool operator==(const VelmoraJobSummary&) const = default;
};

struct VelmoraJobIndex {
  std::uint32_t schema_version = kSchemaVersion;
  std::vector<VelmoraJobSummary> jobs;  // newest first (upsert_job_summary)

  bool operator==(const VelmoraJobIndex&) const = default;
};

struct SummaryCounts {
  std::uint64_t segment_count = 0;
  std::uint64_t completed_segments = 0;
  std::uint64_t failed_segments = 0;
  std::string status;

  bool operator==(const SummaryCounts&) const = default;
};

// From the job's segments, every one counted: completed "skipped", "edited" or "done"; failed
// "failed". Status "translating" when any is, else "failed" when any failed, else "completed"
// when all are finished (also with no segments), else "ready".
SummaryCounts summary_counts_from_segments(std::span<const Segment> segments);
// From the source files (when there are some): the sums of their counts. Status "translating"
// when their translating segments add up to more than 0, else "failed" when any failed, else
// "completed" when there are segments and all are completed, else "ready".
SummaryCounts summary_counts_from_source_files(std::span<const VelmoraSourceFile> files);
// A PDF job's status from its translation file's status: "translated" gives "completed", any
// other word is taken as it is.
std::string summary_status_from_translation_status(std::string_view translation_status);
// Sets status and the three counts.
void apply_summary_counts(VelmoraJobSummary& summary, const SummaryCounts& counts);

// Removes every summary with the new one's id, appends it, then sorts stably, newest first by
// updatedAt compared as bytes: among equal times the new summary comes last.
void upsert_job_summary(VelmoraJobIndex& index, VelmoraJobSummary summary);
// The index's order: a stable sort, newest first by updatedAt compared as bytes.
void sort_newest_first(std::vector<VelmoraJobSummary>& jobs);

// File text: the whole text of jobs/index.json; one summary at the reader's position.
std::expected<VelmoraJobIndex, std::string> deserialize_job_index(std::string_view text);
std::expected<VelmoraJobSummary, std::string> deserialize_job_summary(json::TextReader& reader);
std::expected<VelmoraJobSummary, std::string> deserialize_job_summary(std::string_view text);

// Writers. The index is written pretty only (its whole file text).
void serialize_job_index(std::string& out, const VelmoraJobIndex& index);
// The same text handed to `put` in pieces of about `piece_bytes`, in order, so that a large
// index is neither held whole nor built in fresh memory.
void serialize_job_index_pieces(const VelmoraJobIndex& index, const std::function<void(std::string_view)>& put,
                                std::size_t piece_bytes = std::size_t{1} << 20);
// The same with each summary's text appended by `write_summary` (which must append exactly
// what the record writer would, at the index's nesting level).
using SummaryTextWriter = std::function<void(std::string& out, const VelmoraJobSummary& summary)>;
void serialize_job_index_pieces(const VelmoraJobIndex& index, const std::function<void(std::string_view)>& put,
                                std::size_t piece_bytes, const SummaryTextWriter& write_summary);
// A summary's text as it stands inside the index file.
void append_indexed_summary_text(std::string& out, const VelmoraJobSummary& summary);
void serialize_job_summary(json::Writer& writer, const VelmoraJobSummary& summary);
void serialize_job_summary(std::string& out, const VelmoraJobSummary& summary, json::Style style);
// A list of summaries as a command result (list_velmora_jobs, rename_velmora_job): compact.
void serialize_job_summaries(std::string& out, std::span<const VelmoraJobSummary> summaries);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::VelmoraJobSummary> {
  using T = velmora::jobs::VelmoraJobSummary;
  static constexpr std::string_view name = "VelmoraJobSummary";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("id", &T::id), required("filename", &T::filename),
      required("format", &T::format), optional("sourcePath", &T::source_path),
      required("sourceFilename", &T::source_filename), defaulted("sourceKind", &T::source_kind),
      defaulted("fileCount", &T::file_count), defaulted("sourceFiles", &T::source_files),
      required("status", &T::status), required("createdAt", &T::created_at), required("updatedAt", &T::updated_at),
      optional("exportedAt", &T::exported_at), optional("lastError", &T::last_error),
      required("targetLang", &T::target_lang), required("segmentCount", &T::segment_count),
      required("completedSegments", &T::completed_segments), required("failedSegments", &T::failed_segments));
};

template <>
struct velmora::json::RecordTraits<velmora::jobs::VelmoraJobIndex> {
  using T = velmora::jobs::VelmoraJobIndex;
  static constexpr std::string_view name = "VelmoraJobIndex";
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &T::schema_version), required("jobs", &T::jobs));
};
