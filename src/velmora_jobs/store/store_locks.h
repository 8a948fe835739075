// store_locks.h: what the calls of one app's job store hold against each other: the lock of
// each path and role (path_locks.h), the work claims on jobs and the stops waiting on them
// (job_work.h), the text runs writing a translation file (live_runs.h), and the last id
// millisecond handed out per slug (job_paths.h).
//
// No table is handed out: each is defined beside the handles that take and release it, and is
// reached only by them (the friends below). Each takes its own lock, so the object may be used
// from any thread; these locks rank after every path lock. A handle keeps its table alive by a
// shared pointer, so a lock or a claim released after the object is gone still finds it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace velmora::jobs {

class ScopedPathLock;
class JobWorkClaim;
class JobWorkStop;
class LiveRunClaim;
class StoreTables;
struct StoreEnvironment;
struct JobIdStamp;
enum class PathLockRole;

class StoreLocks {
 public:
  // Every table empty.
  StoreLocks();
  ~StoreLocks();
  StoreLocks(const StoreLocks&) = delete;
  StoreLocks& operator=(const StoreLocks&) = delete;

  struct PathTable;  // path_locks.cpp: one lock per path and role
  struct WorkTable;  // job_work.cpp: the work claims on jobs and the stops waiting on them
  struct RunTable;   // live_runs.cpp: the runs writing a translation file
  struct IdClock;    // job_paths.cpp: the last millisecond handed out per slug

 private:
  friend ScopedPathLock lock_path_role(const StoreTables& tables, PathLockRole role, const std::filesystem::path& path,
                                       std::string_view qualifier);
  friend class JobWorkClaim;
  friend class JobWorkStop;
  friend class LiveRunClaim;
  friend bool has_live_run(const StoreTables& tables, const std::filesystem::path& job_dir,
                           std::string_view translation_file_id);
  friend bool job_has_live_run(const StoreTables& tables, const std::filesystem::path& job_dir);
  friend JobIdStamp new_job_id_stamp_for_slug(std::string_view slug, const StoreEnvironment& env);

  // Each defined beside its table.
  static std::shared_ptr<PathTable> make_path_table();
  static std::shared_ptr<WorkTable> make_work_table();
  static std::shared_ptr<RunTable> make_run_table();
  static std::shared_ptr<IdClock> make_id_clock();

  const std::shared_ptr<PathTable> paths_;
  const std::shared_ptr<WorkTable> work_;
  const std::shared_ptr<RunTable> runs_;
  const std::shared_ptr<IdClock> id_clock_;
};

}  // namespace velmora::jobs
