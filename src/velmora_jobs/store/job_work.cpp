/*
 * Stops the work running on a job, or on all jobs of a folder, and waits until it has ended.
 * Running work holds a JobWorkClaim, and whoever needs it gone holds a JobWorkStop; both are
 * listed in one table under one mutex. Each side adds itself and looks through the other's list
 * under the same lock, so whichever comes second sees the first and no covered claim slips past a
 * live stop.
 */
#include "velmora_jobs/store/job_work.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

// Shared by the claim, the table and a JobWorkStop that is calling it, so it can outlive
// release(). `stop` may therefore still run just after the claim has ended and must not rely on
// anything that ends with it.
struct JobWorkClaim::Entry {
  std::string job_key;   // the job folder
  std::string jobs_key;  // its jobs folder
  std::function<void()> stop;
  std::atomic<bool> stop_requested{false};

  // Calls `stop` the first time only.
  void request_stop() {
    // exchange lets one caller through: of two overlapping stops, the first gets false and calls
    // `stop`, the second gets true.
    if (!stop_requested.exchange(true) && stop) stop();
  }
};

struct JobWorkStop::Scope {
  std::string key;
  bool all_jobs = false;
  // A claim on "/d/jobs/a" has the jobs key "/d/jobs": a stop for all jobs of "/d/jobs" covers it,
  // a stop for the job "/d/jobs/b" does not.
  bool covers(const JobWorkClaim::Entry& e) const { return all_jobs ? e.jobs_key == key : e.job_key == key; }
};

struct StoreLocks::WorkTable {
  platform::Mutex mutex;
  std::condition_variable released;
  std::vector<std::shared_ptr<JobWorkClaim::Entry>> claims GUARDED_BY(mutex);
  std::vector<std::shared_ptr<JobWorkStop::Scope>> stops GUARDED_BY(mutex);
};

std::shared_ptr<StoreLocks::WorkTable> StoreLocks::make_work_table() { return std::make_shared<WorkTable>(); }

namespace {

using Table = StoreLocks::WorkTable;

// "/d/jobs/a/" and "/d/jobs/./a" both become "/d/jobs/a". Keys are compared as text, so the same
// folder reached through a link has another key.
std::string key_of(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  return normal.string();
}

}  // namespace

JobWorkClaim::JobWorkClaim(const StoreTables& tables, const fs::path& job_dir, std::function<void()> stop)
    : table_(tables.locks().work_), entry_(std::make_shared<Entry>()) {
  entry_->job_key = key_of(job_dir);
  entry_->jobs_key = key_of(fs::path(entry_->job_key).parent_path());
  entry_->stop = std::move(stop);
  bool ending = false;
  {
    Table& t = *table_;
    platform::MutexLock lock(t.mutex);
    t.claims.push_back(entry_);
    ending = std::any_of(t.stops.begin(), t.stops.end(), [&](const auto& s) { return s->covers(*entry_); });
  }
  // Called after the lock is given back, since `stop` is the caller's code and may itself release
  // a claim, which takes the mutex.
  if (ending) entry_->request_stop();
}

JobWorkClaim& JobWorkClaim::operator=(JobWorkClaim&& other) noexcept {
  if (this != &other) {
    // The old claim leaves the table first; an entry dropped without that would stay listed and
    // keep waiters waiting.
    release();
    table_ = std::move(other.table_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

JobWorkClaim::~JobWorkClaim() { release(); }

bool JobWorkClaim::stop_requested() const { return entry_ && entry_->stop_requested.load(); }

void JobWorkClaim::release() {
  if (!entry_) return;
  Table& t = *table_;
  {
    platform::MutexLock lock(t.mutex);
    std::erase(t.claims, entry_);
  }
  // Wakes every waiter, as each may wait for a different scope.
  t.released.notify_all();
  entry_.reset();
}

JobWorkStop::JobWorkStop(std::shared_ptr<Table> table, std::shared_ptr<Scope> scope)
    : table_(std::move(table)), scope_(std::move(scope)) {
  std::vector<std::shared_ptr<JobWorkClaim::Entry>> reached;
  {
    Table& t = *table_;
    platform::MutexLock lock(t.mutex);
    t.stops.push_back(scope_);
    for (const auto& claim : t.claims) {
      if (scope_->covers(*claim)) reached.push_back(claim);
    }
  }
  for (const auto& claim : reached) claim->request_stop();
}

JobWorkStop JobWorkStop::for_job(const StoreTables& tables, const fs::path& job_dir) {
  return JobWorkStop(tables.locks().work_, std::make_shared<Scope>(Scope{key_of(job_dir), false}));
}

JobWorkStop JobWorkStop::for_all_jobs(const StoreTables& tables, const fs::path& jobs_dir) {
  return JobWorkStop(tables.locks().work_, std::make_shared<Scope>(Scope{key_of(jobs_dir), true}));
}

// The moved-from stop has a null scope, so its destructor leaves the entry in the table and the
// stop stays in force.
JobWorkStop::JobWorkStop(JobWorkStop&& other) noexcept
    : table_(std::move(other.table_)), scope_(std::move(other.scope_)) {}

JobWorkStop::~JobWorkStop() {
  if (!scope_) return;
  Table& t = *table_;
  platform::MutexLock lock(t.mutex);
  std::erase(t.stops, scope_);
}

// Claims that arrive during the wait are told to stop but are waited for too. Work holding a
// covered claim must not call this, as it would wait for itself until the limit.
bool JobWorkStop::wait(std::chrono::milliseconds limit) const {
  Table& t = *table_;
  platform::MutexLock lock(t.mutex);
  return lock.wait_for(t.released, limit, [&] {
    t.mutex.assert_held();
    return std::none_of(t.claims.begin(), t.claims.end(), [&](const auto& c) { return scope_->covers(*c); });
  });
}

}  // namespace velmora::jobs
