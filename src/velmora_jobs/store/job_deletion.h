// job_deletion.h: deleting a job through the trash folder, and the clean-ups left pending.
//
// The job leaves the index first; its folder is then moved to "jobs/.trash/<id>-<millis>" and
// removed there. A folder that cannot be moved or removed is recorded in
// delete_cleanup_tasks.json and removed at a later listing. The retry removes only a job
// folder or a ".trash" entry of this jobs folder, never anything else.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora_jobs/store/pdf_job_hooks.h"
#include "velmora_jobs/store/result_forms.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// The work of delete_velmora_job after the PDF run was asked to stop. Answers "not-found"
// (nothing written), "no-cache", "deleted" or "pending-cleanup" with the warning
// "文档已从列表移除，磁盘缓存稍后重试清理: " + reason. Fails only on the jobs folder, the id
// check, the index, or a clean-up task that cannot be recorded (the index already written).
[[nodiscard]]
std::expected<DeleteJobResult, std::string> delete_job(const std::filesystem::path& jobs_dir, std::string_view job_id,
                                                       const StoreEnvironment& env);

// The command: the job's PDF run asked to stop (when the hooks can), the id check, then
// delete_job.
[[nodiscard]]
std::expected<DeleteJobResult, std::string> delete_velmora_job(const std::filesystem::path& jobs_dir,
                                                               const PdfJobHooks* pdf_hooks, std::string_view job_id,
                                                               const StoreEnvironment& env);

// Records (or replaces, by exact path text) the task of a folder still to remove, stamped by the
// environment's clock.
[[nodiscard]]
std::expected<void, std::string> record_cleanup_task(const std::filesystem::path& jobs_dir, std::string_view job_id,
                                                     const std::filesystem::path& folder, std::string_view reason,
                                                     const StoreEnvironment& env);

// Tries every pending task once; removes the tasks file when none remain. A task whose path is
// not a job folder or a ".trash" entry of this jobs folder stays, untouched, with the
// last error "清理路径不在 Velmora jobs 目录内，已跳过。". Folders go through the environment's
// remover, as in delete_job.
[[nodiscard]] std::expected<void, std::string> retry_pending_cleanups(const std::filesystem::path& jobs_dir,
                                                                      const StoreEnvironment& env);

}  // namespace velmora::jobs
