/*
 * Records the ranges run_in_parallel hands to its callback for several counts and cuts, then sorts
 * them and walks from zero, so that a gap or an overlap shows up as a start that differs from the
 * previous end.
 */
#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::platform {
namespace {

struct Cut {
  std::size_t count;
  ParallelCut cut;
};

// Every item exactly once, in ranges that begin on the granule, none but the last shorter than
// asked, and never more of them than threads allowed.
TEST(RunInParallel, CoversEveryItemOnceInRangesAsCut) {
  // With 7 items and a granule of 4, only 0 and 4 can begin a range, so even eight allowed threads
  // give at most two ranges.
  const Cut cases[] = {
      {0, {}},
      {1, {.min_range = 256}},
      {1000, {.min_range = 256}},
      {1023, {.min_range = 1, .max_threads = 3}},
      {(40u << 20) + 12345, {.min_range = 16u << 20, .granule = 2u << 20}},
      {7, {.min_range = 1, .granule = 4, .max_threads = 8}},
  };
  for (const Cut& c : cases) {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::set<std::thread::id> threads;
    run_in_parallel(c.count, c.cut, [&](std::size_t begin, std::size_t end) {
      // Callbacks may run at the same time on different threads, so one lock guards both
      // containers.
      std::lock_guard lock(mutex);
      ranges.emplace_back(begin, end);
      threads.insert(std::this_thread::get_id());
    });
    std::sort(ranges.begin(), ranges.end());
    std::size_t next = 0;
    for (const auto& [begin, end] : ranges) {
      EXPECT_EQ(begin, next) << c.count;
      EXPECT_LT(begin, end) << c.count;
      EXPECT_EQ(begin % c.cut.granule, 0u) << c.count;
      // The last range is exempt: a single item with a min_range of 256 still gets its range.
      if (end != c.count) { EXPECT_GE(end - begin, c.cut.min_range) << c.count; }
      next = end;
    }
    EXPECT_EQ(next, c.count);
    EXPECT_LE(ranges.size(), c.cut.max_threads);
    EXPECT_EQ(threads.size(), ranges.size()) << c.count;
  }
}

}  // namespace
}  // namespace velmora::platform
