/*
 * Checks the locks that guard a job store's folders, each taken from the lock tables of a store
 * the test owns. The first test uses a second thread to show that differently spelled paths meet
 * at one lock, which the holding thread may take again. The second runs wrongly ordered
 * acquisitions in death tests, matches the abort message, and then takes the same kinds of locks
 * in an accepted order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "velmora_jobs/store/path_locks.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

namespace fs = std::filesystem;

TEST(PathLocks, TwoSpellingsOfOnePathShareALockAndReEntryIsAllowed) {
  const OwnStore store;
  const fs::path dir = fs::temp_directory_path() / "velmora-lock-test" / "job-1";
  ScopedPathLock outer = lock_job_folder(store.tables, dir);
  ScopedPathLock again = lock_job_folder(store.tables, dir.string() + "/");  // re-entry of the same lock
  ScopedPathLock inner = lock_path_role(store.tables, PathLockRole::PdfPages, dir, "zh-CN");
  // The check compares folders rather than spellings, so the lock taken for `dir` also passes for
  // `dir / "."`.
  expect_job_lock(outer, dir / ".");
  std::atomic<bool> taken{false};
  std::thread other([&] {
    ScopedPathLock theirs = lock_job_folder(store.tables, dir / ".." / "job-1");
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The 50 ms give the other thread time to reach the lock. `taken` would be true by now if its
  // spelling led to a lock of its own.
  EXPECT_FALSE(taken.load());
  {
    // The moves hand the locks to this block, which releases them at its brace in reverse order of
    // declaration: `gone`, `gone_again`, then `gone_inner`. They must be gone before the join
    // below, since the other thread cannot end until it gets the folder's lock.
    ScopedPathLock gone_inner = std::move(inner);
    ScopedPathLock gone_again = std::move(again);
    ScopedPathLock gone = std::move(outer);
  }
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST(PathLocksDeathTest, ALockTakenOutOfRankOrderAborts) {
  const OwnStore store;
  if (!lock_order_is_checked()) GTEST_SKIP() << "built without the lock order check";
  // The threadsafe style runs the test binary afresh for each death test instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path jobs_dir = fs::temp_directory_path() / "velmora-lock-test";
  const fs::path job_dir = jobs_dir / "job-1";
  struct Case {
    const char* name;
    // Kept as a function so that the locks are taken only in the death test's child process, and
    // the parent holds none of them when the next case starts.
    std::function<void()> take;
    // A regular expression searched for in the child's error output. The `.*` covers the temporary
    // folder's path, which differs between machines.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"index inside a job folder",
       [&] {
         ScopedPathLock job = lock_job_folder(store.tables, job_dir);
         ScopedPathLock index = lock_job_index(store.tables, jobs_dir);
       },
       "taking \"index .*velmora-lock-test\" while holding \"job .*velmora-lock-test/job-1\""},
      {"a repair inside the index",
       [&] {
         ScopedPathLock index = lock_job_index(store.tables, jobs_dir);
         ScopedPathLock repair = lock_path_role(store.tables, PathLockRole::PdfRepair, job_dir);
       },
       "taking \"pdf-repair .*job-1\" while holding \"index "},
      {"a job folder inside a page state",
       [&] {
         ScopedPathLock pages = lock_path_role(store.tables, PathLockRole::PdfPages, job_dir, "en");
         ScopedPathLock job = lock_job_folder(store.tables, job_dir);
       },
       "while holding \"pdf-pages:en "},
      {"two job folders",
       [&] {
         ScopedPathLock first = lock_job_folder(store.tables, job_dir);
         ScopedPathLock second = lock_job_folder(store.tables, jobs_dir / "job-2");
       },
       "taking \"job .*job-2\" while holding \"job .*job-1\""},
      {"the wrong job's lock handed in",
       [&] {
         // Only one folder is locked here, so the order is fine. The abort comes from
         // `expect_job_lock`, which finds job-2's lock where job-1's is due.
         ScopedPathLock job = lock_job_folder(store.tables, jobs_dir / "job-2");
         expect_job_lock(job, job_dir);
       },
       "expected the held lock \"job .*job-1\", got \"job .*job-2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.take(), c.message);
  }
  // The same order the right way round passes, and a released lock no longer counts.
  {
    ScopedPathLock repair = lock_path_role(store.tables, PathLockRole::PdfRepair, job_dir);
    { ScopedPathLock index = lock_job_index(store.tables, jobs_dir); }
    ScopedPathLock job = lock_job_folder(store.tables, job_dir);
    ScopedPathLock pages = lock_path_role(store.tables, PathLockRole::PdfPages, job_dir, "en");
    ScopedPathLock cleanup = lock_cleanup_tasks(store.tables, jobs_dir);
  }
  // Taking the index while a job folder is held aborts, as the first case shows, so this line
  // passes only because the block above released its job lock. A job folder inside the index is
  // the accepted order.
  ScopedPathLock index_after_release = lock_job_index(store.tables, jobs_dir);
  ScopedPathLock job = lock_job_folder(store.tables, job_dir);
}

}  // namespace
}  // namespace velmora::jobs
