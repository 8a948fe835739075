// wait_for.h: wait for the condition a test means instead of sleeping for a guess of how long
// it takes, so that a slow, loaded machine makes a test slower and never wrong.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::test {

// Polls `ready` every few milliseconds until it holds or `limit` has passed. The result says
// which: at the time-out its message names `what` and the time waited, so a test can write
// ASSERT_TRUE(wait_until([&] { ... }, 10s, "two requests at the stand-in")).
template <class Predicate>
::testing::AssertionResult wait_until(Predicate&& ready, std::chrono::milliseconds limit, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "timed out after " << limit.count() << " ms waiting for " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace velmora::test
