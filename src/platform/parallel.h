// parallel.h: one piece of blocking work cut into ranges that run side by side, for the few
// places where a long row of independent system calls (reads of a large file, a stat of every
// job) is what a user waits for.
#pragma once

#include <cstddef>
#include <functional>

namespace velmora::platform {

struct ParallelCut {
  std::size_t min_range = 1;    // no range shorter than this (but the last)
  std::size_t granule = 1;      // range boundaries at multiples of this
  std::size_t max_threads = 4;  // the calling thread included
};

// Runs `work(begin, end)` over consecutive ranges covering [0, count), the first on the calling
// thread and the others on threads of their own (on the calling thread too where no thread can
// be started), and returns when all have ended. Few items run as one range on the calling
// thread. `work` must not throw.
void run_in_parallel(std::size_t count, ParallelCut cut, const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace velmora::platform
