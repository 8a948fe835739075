/*
 * Splits an index range into contiguous parts, runs the first on the calling thread and the others
 * on their own threads, and returns when all are done.
 */
#include "platform/parallel.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::platform {

void run_in_parallel(std::size_t count, ParallelCut cut, const std::function<void(std::size_t, std::size_t)>& work) {
  if (count == 0) return;
  const std::size_t granule = std::max<std::size_t>(cut.granule, 1);
  const std::size_t cores = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  const std::size_t ranges =
      std::clamp<std::size_t>(count / std::max<std::size_t>(cut.min_range, 1), 1, std::min(cut.max_threads, cores));
  std::size_t step = (count + ranges - 1) / ranges;
  // Rounded up so that each range begins on a granule: count 100, three ranges and granule 8 give
  // 34, then 40, so 0-40, 40-80 and 80-100.
  step = (step + granule - 1) / granule * granule;
  {
    // Leaving this block joins the threads, which keeps `work` alive while they use it.
    std::vector<std::jthread> others;
    for (std::size_t begin = step; begin < count; begin += step) {
      const std::size_t end = std::min(count, begin + step);
      try {
        others.emplace_back([&work, begin, end] { work(begin, end); });
      } catch (const std::system_error&) {
        work(begin, end);  // no thread to be had: this one does the range
      }
    }
    work(0, std::min(count, step));
  }
}

}  // namespace velmora::platform
