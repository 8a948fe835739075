/*
 * Makes an import recognisable by what it leaves on disk at each stage: a staging name before the
 * rename, a marker in an unlisted folder until the index write, a marker in a listed folder after
 * it. build_job_folder passes through these states in that order, and remove_staging_leftovers
 * reads them back to decide what to delete and what to keep.
 */
#include "velmora_jobs/store/job_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_set>

#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "platform/replace_file.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

// Flushes the folder's own entries, so that a rename or removal in it outlasts a crash. Best
// effort: errors are dropped, since the change itself has already been made.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> build_job_folder(
    const fs::path& jobs_dir, const fs::path& job_dir, const VelmoraJobSummary& summary,
    const std::function<std::expected<void, std::string>(const fs::path& folder)>& write, const StoreEnvironment& env) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at `job_dir` counts as existing.
  if (fs::exists(fs::symlink_status(job_dir, ec))) {
    {
      ScopedPathLock lock = lock_job_folder(env.tables, job_dir);
      if (auto r = write(job_dir); !r) return r;
    }
    // The index last, and after the job lock is given back (the index lock comes first).
    return save_job_summary(jobs_dir, summary, env);
  }

  // For "job-5-a" this is ".staging-job-5-a". A leftover of that name goes first, or its old files
  // would end up in the new job.
  const fs::path staging = jobs_dir / (std::string(kStagingPrefix) + job_dir.filename().string());
  (void)env.env().remove_all(staging);
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("无法创建项目目录: " + ec.message());
  {
    // The marker is made before `write` runs, so it is already inside the folder when the rename
    // gives it its final name.
    int fd = ::open((staging / kImportMarkerName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Kept now, because the removal below may overwrite errno.
      const int error = errno;
      (void)env.env().remove_all(staging);
      return std::unexpected("无法创建项目目录: " + std::error_code(error, std::generic_category()).message());
    }
    ::close(fd);
  }
  if (auto r = write(staging); !r) {
    (void)env.env().remove_all(staging);
    return r;
  }
  {
    // Locked under the final path, and only for this block: save_job_summary takes the index lock,
    // which must not be asked for while a job lock is held.
    ScopedPathLock lock = lock_job_folder(env.tables, job_dir);
    ec = files::rename_path(staging, job_dir);
    if (ec) {
      (void)env.env().remove_all(staging);
      return std::unexpected("无法创建项目目录: " + ec.message());
    }
    sync_folder(jobs_dir);
  }
  if (auto r = save_job_summary(jobs_dir, summary, env); !r) {
    // Never listed: the folder goes with the failed import instead of staying behind unseen.
    ScopedPathLock lock = lock_job_folder(env.tables, job_dir);
    (void)env.env().remove_all(job_dir);
    return r;
  }
  // The job is listed by now, so a marker that cannot be removed does no harm: the next start-up
  // clean-up takes it away.
  if (fs::remove(job_dir / kImportMarkerName, ec)) sync_folder(job_dir);
  return {};
}

StagingCleanup remove_staging_leftovers(const fs::path& jobs_dir, const StoreEnvironment& env) {
  StagingCleanup done;
  std::error_code ec;
  std::unordered_set<std::string> listed;
  // Tells an empty index from one that could not be read. Without it a failed read would leave
  // `listed` empty, and every folder with a marker would be deleted as unlisted.
  bool index_read = false;
  if (auto index = read_job_index_shared(jobs_dir, env)) {
    index_read = true;
    for (const VelmoraJobSummary& s : (*index)->jobs) listed.insert(s.id);
  }
  for (fs::directory_iterator it(jobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e;
    if (name.starts_with(kStagingPrefix)) {
      if (!env.env().remove_all(it->path())) ++done.staging_removed;
      continue;
    }
    if (name.starts_with(".") || !it->is_directory(e)) continue;
    if (!fs::exists(it->path() / kImportMarkerName, e)) continue;
    if (listed.contains(name)) {
      fs::remove(it->path() / kImportMarkerName, e);
    } else if (index_read) {
      // Renamed into place, but its summary never reached the index: the import never ended.
      if (!env.env().remove_all(it->path())) ++done.unlisted_removed;
    }
  }
  return done;
}

}  // namespace velmora::jobs
