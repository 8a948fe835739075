// path_locks.h: the in-process locks of the job store and the PDF pages, one per path and role.
//
// Every role has its rank here, outermost first; a thread takes locks in increasing rank only:
//   pdf-repair (a job folder)  one repair of a job at a time, around its index and job cycles
//   index      (jobs folder)   every read-change-write of jobs/index.json
//   job        (a job folder)  every read-change-write of a job's own files
//   pdf-pages  (a job folder and a language)  a language's PDF page state and its artefacts
//   cleanup    (jobs folder)   every read-change-write of jobs/delete_cleanup_tasks.json
// The locks are recursive, so a helper that takes the job lock may be called by code that
// already holds it. Debug builds (and the test builds, VELMORA_LOCK_ORDER_CHECK) abort when a
// thread takes a lock of a rank lower than or equal to one it holds, naming both; re-entering
// a lock it holds is allowed. The in-memory mutexes of the store and the PDF pages (tables,
// caches, the run slot, the PDFium lock) rank after all of these: none is held while a path
// lock is taken. Every lock covers a read-change-write cycle; a single file
// replacement needs none (each writer has its own temporary file).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmora_jobs/store/store_locks.h"
#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

enum class PathLockRole { PdfRepair, Index, Job, PdfPages, Cleanup };  // in rank order

// Holds one lock of the path table (store_locks.h) until destroyed. Movable, not copyable.
class ScopedPathLock {
 public:
  ScopedPathLock(ScopedPathLock&& other) noexcept
      : table_(std::move(other.table_)), key_(std::move(other.key_)), role_(other.role_), entry_(other.entry_) {
    other.entry_ = nullptr;
  }
  ScopedPathLock& operator=(ScopedPathLock&&) = delete;
  ScopedPathLock(const ScopedPathLock&) = delete;
  ScopedPathLock& operator=(const ScopedPathLock&) = delete;
  ~ScopedPathLock();

 private:
  friend ScopedPathLock lock_path_role(const StoreTables& tables, PathLockRole role, const std::filesystem::path& path,
                                       std::string_view qualifier);
  friend void expect_path_lock(const ScopedPathLock& lock, PathLockRole role, const std::filesystem::path& path,
                               std::string_view qualifier);
  ScopedPathLock(std::shared_ptr<StoreLocks::PathTable> table, std::string key, PathLockRole role, void* entry)
      : table_(std::move(table)), key_(std::move(key)), role_(role), entry_(entry) {}
  // Kept so a lock released after its tables are gone still finds its table.
  std::shared_ptr<StoreLocks::PathTable> table_;
  std::string key_;
  PathLockRole role_;
  void* entry_;
};

// The lock of `role` (and `qualifier`, e.g. a language key) for `path` in `tables`, made absolute
// and lexically normal so two spellings of one path share it. Blocks until it is free.
ScopedPathLock lock_path_role(const StoreTables& tables, PathLockRole role, const std::filesystem::path& path,
                              std::string_view qualifier = {});

// Around every read-change-write of jobs/index.json.
inline ScopedPathLock lock_job_index(const StoreTables& tables, const std::filesystem::path& jobs_dir) {
  return lock_path_role(tables, PathLockRole::Index, jobs_dir);
}
// Around every read-change-write of a job's own files (translation_files.json above all).
inline ScopedPathLock lock_job_folder(const StoreTables& tables, const std::filesystem::path& job_dir) {
  return lock_path_role(tables, PathLockRole::Job, job_dir);
}
// Around every read-change-write of jobs/delete_cleanup_tasks.json.
inline ScopedPathLock lock_cleanup_tasks(const StoreTables& tables, const std::filesystem::path& jobs_dir) {
  return lock_path_role(tables, PathLockRole::Cleanup, jobs_dir);
}

// For functions that need the caller to hold a lock and take it as a parameter: in checked
// builds, aborts unless `lock` is still held and is the lock of `role` (and `qualifier`) for
// `path`.
void expect_path_lock(const ScopedPathLock& lock, PathLockRole role, const std::filesystem::path& path,
                      std::string_view qualifier = {});
inline void expect_job_lock(const ScopedPathLock& lock, const std::filesystem::path& job_dir) {
  expect_path_lock(lock, PathLockRole::Job, job_dir);
}

// True when this build checks the lock order (see above).
[[nodiscard]] bool lock_order_is_checked();

}  // namespace velmora::jobs
