// The async run time: tasks never wait behind busy threads, and shutdown drains everything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "platform/worker_pools.h"

namespace velmora {
namespace {

TEST(WorkerPools, EverySpawnedTaskRunsAtOnceEvenWhenAllThreadsAreBusy) {
  // More blocking tasks than any machine has cores: each one waits for all the others, so this
  // only finishes when every task got a thread of its own.
  constexpr int kTasks = 48;
  WorkerPools runtime;
  std::latch all_started(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runtime.spawn([&] { all_started.arrive_and_wait(); }));
  }
  all_started.wait();
}

TEST(WorkerPools, ATaskCanWaitForBlockingWorkItHandsOff) {
  WorkerPools runtime(WorkerPools::Options{.max_task_threads = 1, .max_blocking_threads = 1});
  std::atomic<int> result = 0;
  std::latch done(1);
  runtime.spawn([&] {
    std::latch blocking_done(1);
    runtime.spawn_blocking([&] {
      result = 42;
      blocking_done.count_down();
    });
    blocking_done.wait();
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(result, 42);
}

TEST(WorkerPools, ShutdownRunsQueuedWorkAndWorkSpawnedWhileDraining) {
  std::atomic<int> ran = 0;
  WorkerPools runtime(WorkerPools::Options{.max_task_threads = 1, .max_blocking_threads = 1});
  for (int i = 0; i < 5; ++i) {
    runtime.spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++ran;
      runtime.spawn_blocking([&] { ++ran; });
      runtime.spawn([&] { ++ran; });
    });
  }
  runtime.shutdown();
  EXPECT_EQ(ran, 15);
  EXPECT_FALSE(runtime.spawn([&] { ++ran; }));
  EXPECT_FALSE(runtime.spawn_blocking([&] { ++ran; }));
  runtime.shutdown();
  EXPECT_EQ(ran, 15);
}

TEST(WorkerPools, TakesMoveOnlyWork) {
  WorkerPools runtime;
  auto value = std::make_unique<int>(7);
  std::atomic<int> seen = 0;
  runtime.spawn([&seen, value = std::move(value)] { seen = *value; });
  runtime.shutdown();
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace velmora
