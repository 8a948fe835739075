#include "velmora_jobs/store/job_deletion.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/path_containment.h"
#include "platform/replace_file.h"
#include "platform/unicode.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/job_work.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

std::error_code remove_folder(const StoreEnvironment& env, const fs::path& folder) {
  return env.env().remove_all(folder);
}

// A job folder ("jobs/<safe id>") or an entry of the trash ("jobs/.trash/<name>"), after
// lexical normalisation; the jobs folder itself, the trash folder and anything outside are not.
bool is_removable_cleanup_path(const fs::path& jobs_dir, const fs::path& path) {
  if (!path.is_absolute() || !path_is_within(path, jobs_dir, false)) return false;
  std::vector<std::string> parts;
  for (const fs::path& part : path.lexically_normal().lexically_relative(jobs_dir.lexically_normal())) {
    if (!part.empty()) parts.push_back(part.string());
  }
  if (parts.size() == 1) return is_safe_id(parts[0]);
  return parts.size() == 2 && parts[0] == kTrashDirName && parts[1] != "." && parts[1] != "..";
}

}  // namespace

std::expected<void, std::string> record_cleanup_task(const fs::path& jobs_dir, std::string_view job_id,
                                                     const fs::path& folder, std::string_view reason,
                                                     const StoreEnvironment& env) {
  fs::path tasks_path = jobs_dir / kCleanupTasksFileName;
  ScopedPathLock lock = lock_cleanup_tasks(env.tables, jobs_dir);
  std::vector<DeleteCleanupTask> tasks;
  if (path_exists(tasks_path)) { VELMORA_TRY_ASSIGN(tasks, read_cleanup_tasks_json(tasks_path)); }
  std::string text = unicode::lossy_utf8(folder.string());
  std::erase_if(tasks, [&](const DeleteCleanupTask& t) { return t.path == text; });
  tasks.push_back(DeleteCleanupTask{std::string(job_id), text, env.env().unix_ms_text(), std::string(reason)});
  return write_cleanup_tasks_json(tasks_path, tasks, env.env());
}

namespace {

// Takes back the task of `folder` recorded by a deletion that then failed.
std::expected<void, std::string> forget_cleanup_task(const fs::path& jobs_dir, const fs::path& folder,
                                                     const StoreEnvironment& env) {
  fs::path tasks_path = jobs_dir / kCleanupTasksFileName;
  ScopedPathLock lock = lock_cleanup_tasks(env.tables, jobs_dir);
  if (!path_exists(tasks_path)) return {};
  VELMORA_TRY_ASSIGN(std::vector<DeleteCleanupTask> tasks, read_cleanup_tasks_json(tasks_path));
  const std::string text = unicode::lossy_utf8(folder.string());
  if (std::erase_if(tasks, [&](const DeleteCleanupTask& t) { return t.path == text; }) == 0) return {};
  if (tasks.empty()) {
    std::error_code ec;
    fs::remove(tasks_path, ec);
    if (!ec) return {};
  }
  return write_cleanup_tasks_json(tasks_path, tasks, env.env());
}

}  // namespace

std::expected<DeleteJobResult, std::string> delete_job(const fs::path& jobs_dir, std::string_view job_id,
                                                       const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, job_id));
  // Runs of the job still write into its folder: end them first, so none writes it back. Held
  // until the folder is gone, so a run started meanwhile is stopped at once too.
  const JobWorkStop stop = JobWorkStop::for_job(env.tables, job_dir);
  (void)stop.wait();

  DeleteJobResult result;
  std::string reason;
  fs::path remember = job_dir;
  std::optional<fs::path> moved;
  {
    ScopedPathLock index_lock = lock_job_index(env.tables, jobs_dir);
    VELMORA_TRY_ASSIGN(VelmoraJobIndex index, read_job_index(jobs_dir, env));
    std::size_t removed = std::erase_if(index.jobs, [&](const VelmoraJobSummary& s) { return s.id == job_id; });
    const bool had_folder = path_exists(job_dir);
    if (removed == 0 && !had_folder) {
      return DeleteJobResult{std::move(index.jobs), std::string(kCleanupNotFound), std::nullopt};
    }
    ScopedPathLock job_lock = lock_job_folder(env.tables, job_dir);
    if (had_folder) {
      // Moved under its hidden name before the index says it is gone: a kill in between leaves
      // either the listed job (its folder is put back at start) or an unlisted trash entry, never
      // an unlisted job folder or a listed half-removed one.
      fs::path trash = jobs_dir / kTrashDirName;
      std::error_code ec;
      // A trash that is a link would take the job folder out of the data folder and remove it there.
      if (paths::first_link_below(jobs_dir, trash)) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      else fs::create_directories(trash, ec);
      if (ec) {
        reason = "无法创建项目回收目录: " + ec.message();
      } else {
        fs::path target = trash / (std::string(job_id) + "-" + env.env().unix_ms_text());
        ec = files::rename_path(job_dir, target);
        if (ec) reason = "无法移动项目缓存到回收目录: " + ec.message();
        else moved = std::move(target);
      }
    }
    // A folder that stays in place is named by a clean-up task before the index forgets the
    // job: otherwise a failure to record it would leave an unlisted job folder that the next
    // rebuild of the index lists again. Unrecorded, the deletion does not happen at all.
    if (had_folder && !moved) VELMORA_TRY(record_cleanup_task(jobs_dir, job_id, job_dir, reason, env));
    if (auto written = write_job_index(jobs_dir, index, env); !written) {
      // The job stays listed, so its folder goes back in place and no task may remove it.
      std::error_code ignored;
      if (moved) ignored = files::rename_path(*moved, job_dir);
      else if (had_folder) (void)forget_cleanup_task(jobs_dir, job_dir, env);
      return std::unexpected(std::move(written).error());
    }
    result.jobs = std::move(index.jobs);
    // The job is off the list from here on, whatever happens to its folder.
    if (!had_folder) {
      result.cleanup_status = std::string(kCleanupNoCache);
      return result;
    }
  }
  if (moved) {
    std::error_code removal = remove_folder(env, *moved);
    if (!removal) {
      result.cleanup_status = std::string(kCleanupDeleted);
      return result;
    }
    reason = removal.message();
    remember = *moved;
    // Unlisted in the trash, the folder is gone for good even unrecorded: the start-up sweep
    // removes such entries. The deletion has happened, so it is answered as one.
    (void)record_cleanup_task(jobs_dir, job_id, remember, reason, env);
  }
  result.cleanup_status = std::string(kCleanupPending);
  result.warning = "文档已从列表移除，磁盘缓存稍后重试清理: " + reason;
  return result;
}

std::expected<DeleteJobResult, std::string> delete_velmora_job(const fs::path& jobs_dir, const PdfJobHooks* pdf_hooks,
                                                               std::string_view job_id, const StoreEnvironment& env) {
  if (pdf_hooks != nullptr && pdf_hooks->stop_job_run) pdf_hooks->stop_job_run(job_id);
  VELMORA_TRY(resolve_job_dir(jobs_dir, job_id));
  return delete_job(jobs_dir, job_id, env);
}

std::expected<void, std::string> retry_pending_cleanups(const fs::path& jobs_dir, const StoreEnvironment& env) {
  fs::path tasks_path = jobs_dir / kCleanupTasksFileName;
  if (!path_exists(tasks_path)) return {};
  // The index lock first, as a deletion takes them: a job folder whose job the index still
  // lists is no clean-up (its deletion failed after the task was recorded) and stays.
  ScopedPathLock index_lock = lock_job_index(env.tables, jobs_dir);
  ScopedPathLock lock = lock_cleanup_tasks(env.tables, jobs_dir);
  if (!path_exists(tasks_path)) return {};
  VELMORA_TRY_ASSIGN(std::vector<DeleteCleanupTask> tasks, read_cleanup_tasks_json(tasks_path));

  std::vector<DeleteCleanupTask> remaining;
  for (DeleteCleanupTask& task : tasks) {
    fs::path folder(task.path);
    // A link along the way (a trash folder planted as one) would lead the removal outside.
    if (!is_removable_cleanup_path(jobs_dir, folder) || paths::first_link_below(jobs_dir, folder.parent_path())) {
      task.last_error = "清理路径不在 Velmora jobs 目录内，已跳过。";
      remaining.push_back(std::move(task));
      continue;
    }
    if (!path_exists(folder)) continue;
    if (const fs::path own = folder.lexically_normal().lexically_relative(jobs_dir.lexically_normal());
        std::distance(own.begin(), own.end()) == 1) {
      auto listed = read_job_summary(jobs_dir, own.string(), env);
      if (!listed) {
        remaining.push_back(std::move(task));
        continue;
      }
      if (listed->has_value()) continue;
    }
    if (std::error_code ec = remove_folder(env, folder); ec) {
      task.last_error = ec.message();
      remaining.push_back(std::move(task));
    }
  }
  if (remaining.empty()) {
    std::error_code ignored;
    fs::remove(tasks_path, ignored);
    return {};
  }
  return write_cleanup_tasks_json(tasks_path, remaining, env.env());
}

}  // namespace velmora::jobs
