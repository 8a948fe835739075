// result_forms.h: the command results of the job store that have no record file of their own:
// DeleteJobResult (delete_velmora_job) and ExportJobFileResult (the export commands). Written
// compact only, every key present, an absent warning as null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

// Values of DeleteJobResult::cleanup_status.
inline constexpr std::string_view kCleanupNotFound = "not-found";
inline constexpr std::string_view kCleanupNoCache = "no-cache";
inline constexpr std::string_view kCleanupDeleted = "deleted";
inline constexpr std::string_view kCleanupPending = "pending-cleanup";

struct DeleteJobResult {
  std::vector<VelmoraJobSummary> jobs;  // the index after the deletion
  std::string cleanup_status;
  std::optional<std::string> warning;   // only with "pending-cleanup"

  bool operator==(const DeleteJobResult&) const = default;
};

struct ExportJobFileResult {
  VelmoraJobSummary job;
  std::string target_path;
  std::string kind;
  std::uint64_t bytes_written = 0;
  std::uint64_t files_written = 0;
  std::string message;

  bool operator==(const ExportJobFileResult&) const = default;
};

// The list of summaries as list_velmora_jobs answers it, compact. It reuses the text of every
// summary unchanged since the last list of `tables` (its listing cache), copied from that
// list's text, and is shared with the answer rather than copied into it.
std::shared_ptr<const std::string> job_list_json(const StoreTables& tables,
                                                 std::span<const VelmoraJobSummary> summaries);
// Appended to `out`, compact: the same list.
void append_job_list_json(std::string& out, const StoreTables& tables, std::span<const VelmoraJobSummary> summaries);
void serialize_delete_job_result(std::string& out, const StoreTables& tables, const DeleteJobResult& result);
void serialize_export_job_file_result(std::string& out, const ExportJobFileResult& result);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::DeleteJobResult> {
  using T = velmora::jobs::DeleteJobResult;
  static constexpr std::string_view name = "DeleteJobResult";
  static constexpr auto fields = std::make_tuple(
      required("jobs", &T::jobs), required("cleanupStatus", &T::cleanup_status), optional("warning", &T::warning));
};

template <>
struct velmora::json::RecordTraits<velmora::jobs::ExportJobFileResult> {
  using T = velmora::jobs::ExportJobFileResult;
  static constexpr std::string_view name = "ExportJobFileResult";
  static constexpr auto fields =
      std::make_tuple(required("job", &T::job), required("targetPath", &T::target_path), required("kind", &T::kind),
                      required("bytesWritten", &T::bytes_written), required("filesWritten", &T::files_written),
                      required("message", &T::message));
};
