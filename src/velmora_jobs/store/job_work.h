// job_work.h: the work of this process that may still write into a job's folder (text, chat and
// PDF runs), so that deleting a job or resetting the local data can end that work, and wait for
// it, before anything is removed.
//
// Work holds a JobWorkClaim from before its first write into the job's folder until after its
// last; the claim carries how to ask that work to stop (the store knows nothing of the runs). A
// JobWorkStop asks every claim of one job, or of every job of a jobs folder, to stop, and for as
// long as it lives it stops at once any claim taken meanwhile for those jobs; wait() then waits,
// bounded, until they are all released. Thread-safe; the table's lock is never held while a stop
// function runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "velmora_jobs/store/store_locks.h"
#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

// How long a deletion or a reset waits for the work it ended before it goes on without it. A
// late write after that fails: no writer creates a job's folder (create_job_subfolders).
inline constexpr std::chrono::milliseconds kJobWorkStopLimit{5000};

class JobWorkClaim {
 public:
  struct Entry;

  JobWorkClaim() = default;
  // `stop` is called at most once, from any thread, possibly right here when the job is being
  // ended already; it must stay safe to call after the claim is gone (own what it uses).
  JobWorkClaim(const StoreTables& tables, const std::filesystem::path& job_dir, std::function<void()> stop);
  JobWorkClaim(JobWorkClaim&& other) noexcept = default;
  JobWorkClaim& operator=(JobWorkClaim&& other) noexcept;
  JobWorkClaim(const JobWorkClaim&) = delete;
  JobWorkClaim& operator=(const JobWorkClaim&) = delete;
  ~JobWorkClaim();

  // True once the job's work was asked to stop.
  [[nodiscard]] bool stop_requested() const;

 private:
  void release();
  // Kept, so work that ends after the tables are gone still releases into a live table.
  std::shared_ptr<StoreLocks::WorkTable> table_;
  std::shared_ptr<Entry> entry_;
};

class JobWorkStop {
 public:
  struct Scope;

  // Ends the work of the job whose folder is `job_dir`.
  [[nodiscard]] static JobWorkStop for_job(const StoreTables& tables, const std::filesystem::path& job_dir);
  // Ends the work of every job in `jobs_dir`.
  [[nodiscard]] static JobWorkStop for_all_jobs(const StoreTables& tables, const std::filesystem::path& jobs_dir);

  JobWorkStop(JobWorkStop&& other) noexcept;
  JobWorkStop& operator=(JobWorkStop&&) = delete;
  JobWorkStop(const JobWorkStop&) = delete;
  JobWorkStop& operator=(const JobWorkStop&) = delete;
  ~JobWorkStop();

  // Waits until no claim of those jobs is left, at most `limit`. True when none is left.
  bool wait(std::chrono::milliseconds limit = kJobWorkStopLimit) const;

 private:
  JobWorkStop(std::shared_ptr<StoreLocks::WorkTable> table, std::shared_ptr<Scope> scope);
  std::shared_ptr<StoreLocks::WorkTable> table_;
  std::shared_ptr<Scope> scope_;
};

}  // namespace velmora::jobs
