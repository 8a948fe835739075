// worker_pools.cpp: each pool is one Asio io_context run by a growing set of threads.
#include "platform/worker_pools.h"
#include "platform/mutex.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

class WorkerPools::Pool {
 public:
  explicit Pool(std::size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}
  ~Pool() { drain(); }

  bool post(Work work) {
    platform::MutexLock lock(mutex_);
    // A stopped context (drained dry) would never run the work.
    if (closed_ || io_.stopped()) return false;
    ++queued_;
    // Every thread may be stuck in a long task: give the new work a thread of its own.
    if (queued_ + busy_ > threads_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { io_.run(); });
    }
    asio::post(io_, [this, work = std::move(work)]() mutable {
      {
        platform::MutexLock started(mutex_);
        --queued_;
        ++busy_;
      }
      work();
      platform::MutexLock finished(mutex_);
      --busy_;
    });
    return true;
  }

  void drain() {
    {
      platform::MutexLock lock(mutex_);
      if (closed_) return;
      // Without the guard, io_.run() returns once no work is queued or running.
      guard_.reset();
    }
    for (;;) {
      std::thread thread;
      {
        platform::MutexLock lock(mutex_);
        if (threads_.empty()) {
          closed_ = true;
          return;
        }
        thread = std::move(threads_.back());
        threads_.pop_back();
      }
      thread.join();
    }
  }

 private:
  const std::size_t max_threads_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(io_)};
  platform::Mutex mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);  // started and not yet joined
  std::size_t queued_ GUARDED_BY(mutex_) = 0;
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

WorkerPools::WorkerPools() : WorkerPools(Options{}) {}

WorkerPools::WorkerPools(Options options)
    : tasks_(std::make_unique<Pool>(options.max_task_threads)),
      blocking_(std::make_unique<Pool>(options.max_blocking_threads)) {}

WorkerPools::~WorkerPools() { shutdown(); }

bool WorkerPools::spawn(Work work) { return tasks_->post(std::move(work)); }

bool WorkerPools::spawn_blocking(Work work) { return blocking_->post(std::move(work)); }

void WorkerPools::shutdown() {
  // Tasks first: a draining task may still hand work to the blocking pool.
  tasks_->drain();
  blocking_->drain();
}

}  // namespace velmora
