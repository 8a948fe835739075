#include "pdf_runs/page_results.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace velmora::pdf_runs {
namespace {

pdf_pages::PdfPageResult page(std::uint32_t number) {
  pdf_pages::PdfPageResult result;
  result.page_number = number;
  return result;
}

// The worker must not wait for a page's save: pushing returns while an earlier commit is still
// running, and the pages are committed in the order they came, off the pushing thread.
TEST(PageCommitQueue, CommitsInOrderOffThePushingThreadWithoutHoldingThePusher) {
  std::latch first_may_end(1);
  std::vector<std::uint32_t> committed;
  std::vector<std::thread::id> threads;
  {
    PageCommitQueue queue([&](pdf_pages::PdfPageResult r) {
      if (r.page_number == 1) first_may_end.wait();
      committed.push_back(r.page_number);
      threads.push_back(std::this_thread::get_id());
    });
    for (std::uint32_t n : {1u, 2u, 3u}) queue.push(page(n));
    first_may_end.count_down();  // reached only because no push waited for page 1
    queue.finish();
    EXPECT_EQ(committed, (std::vector<std::uint32_t>{1, 2, 3}));
    queue.finish();  // a second finish is a no-op
  }
  ASSERT_EQ(threads.size(), 3u);
  for (const std::thread::id& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(PageCommitQueue, TheEndOfItsScopeWaitsForEveryPushedPage) {
  std::atomic<int> committed{0};
  {
    PageCommitQueue queue([&](pdf_pages::PdfPageResult) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++committed;
    });
    for (std::uint32_t n = 1; n <= 4; ++n) queue.push(page(n));
  }
  EXPECT_EQ(committed.load(), 4);
}

}  // namespace
}  // namespace velmora::pdf_runs
