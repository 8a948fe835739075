// cleanup_task.h: DeleteCleanupTask, a job folder that a job deletion failed to remove; listed
// in jobs/delete_cleanup_tasks.json and retried when the jobs are listed. Read only from file
// text and written only pretty: the record never leaves the job store.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"

namespace velmora::jobs {

struct DeleteCleanupTask {
  std::string job_id;
  std::string path;        // the folder still to remove, as text
  std::string created_at;  // unix ms text; retries keep it
  std::optional<std::string> last_error;

  bool operator==(const DeleteCleanupTask&) const = default;
};

// File text. One task at the reader's position, or the whole text as one task.
std::expected<DeleteCleanupTask, std::string> deserialize_cleanup_task(json::TextReader& reader);
std::expected<DeleteCleanupTask, std::string> deserialize_cleanup_task(std::string_view text);
// The whole text of delete_cleanup_tasks.json (a JSON array).
std::expected<std::vector<DeleteCleanupTask>, std::string> deserialize_cleanup_tasks(std::string_view text);

// Pretty only: one task at the writer's level (a pretty writer), or appended as a whole text;
// the list as the whole file text.
void serialize_cleanup_task(json::Writer& writer, const DeleteCleanupTask& task);
void serialize_cleanup_task(std::string& out, const DeleteCleanupTask& task);
void serialize_cleanup_tasks(std::string& out, std::span<const DeleteCleanupTask> tasks);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::DeleteCleanupTask> {
  using T = velmora::jobs::DeleteCleanupTask;
  static constexpr std::string_view name = "DeleteCleanupTask";
  static constexpr auto fields =
      std::make_tuple(required("jobId", &T::job_id), required("path", &T::path), required("createdAt", &T::created_at),
                      optional("lastError", &T::last_error));
};
