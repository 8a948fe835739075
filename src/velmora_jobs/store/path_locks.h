// path_locks.h: the in-process locks of the job store, one per path and role.
//
// Lock order, outermost first: the index lock of a jobs folder, then a job folder's lock, then
// the clean-up tasks lock. Never take an outer lock while holding an inner one. The locks are
// recursive, so a helper that takes the job lock may be called by code that already holds it.
// Every lock covers a read-change-write cycle; a single file replacement needs none (each
// writer has its own temporary file).
#pragma once

#include <filesystem>
#include <string>

namespace velmora::jobs {

// Holds one lock of the table until destroyed. Movable, not copyable.
class ScopedPathLock {
 public:
  ScopedPathLock(ScopedPathLock&& other) noexcept : key_(std::move(other.key_)), entry_(other.entry_) {
    other.entry_ = nullptr;
  }
  ScopedPathLock& operator=(ScopedPathLock&&) = delete;
  ScopedPathLock(const ScopedPathLock&) = delete;
  ScopedPathLock& operator=(const ScopedPathLock&) = delete;
  ~ScopedPathLock();

 private:
  friend ScopedPathLock lock_path_role(std::string_view role, const std::filesystem::path& path);
  ScopedPathLock(std::string key, void* entry) : key_(std::move(key)), entry_(entry) {}
  std::string key_;
  void* entry_;
};

// The lock of `role` for `path` (made absolute and lexically normal, so two spellings of one
// path share it). Blocks until it is free.
ScopedPathLock lock_path_role(std::string_view role, const std::filesystem::path& path);

// Around every read-change-write of jobs/index.json.
inline ScopedPathLock lock_job_index(const std::filesystem::path& jobs_dir) {
  return lock_path_role("index", jobs_dir);
}
// Around every read-change-write of a job's own files (translation_files.json above all).
inline ScopedPathLock lock_job_folder(const std::filesystem::path& job_dir) {
  return lock_path_role("job", job_dir);
}
// Around every read-change-write of jobs/delete_cleanup_tasks.json.
inline ScopedPathLock lock_cleanup_tasks(const std::filesystem::path& jobs_dir) {
  return lock_path_role("cleanup", jobs_dir);
}

}  // namespace velmora::jobs
