// worker_pools.h: the worker threads that run task commands and blocking work.
//
// Two pools. `spawn` runs tasks (task commands, the exit clean-up); `spawn_blocking` runs blocking
// work that a task hands off and may wait for. Keeping them apart means a task waiting on blocking
// work can never starve that work of threads.
//
// A task here is a plain function that may block for minutes (a download, a translation run, a
// native dialog), so neither pool lets queued work wait behind busy threads: a pool starts another
// thread whenever every thread it has is busy, up to its limit. Started threads stay until
// shutdown. Work runs in no particular order and in parallel. All members may be called from any
// thread, except where noted.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace velmora {

class WorkerPools {
 public:
  using Work = std::move_only_function<void()>;

  struct Options {
    std::size_t max_task_threads = 128;
    std::size_t max_blocking_threads = 512;
  };

  WorkerPools();
  explicit WorkerPools(Options options);
  // Shuts down (see shutdown()).
  ~WorkerPools();
  WorkerPools(const WorkerPools&) = delete;
  WorkerPools& operator=(const WorkerPools&) = delete;

  // Starts `work` on the task pool and returns at once; nobody joins it. False (and `work`
  // dropped unrun) once shutdown() has finished.
  bool spawn(Work work);
  // The same on the blocking pool.
  bool spawn_blocking(Work work);

  // Waits until every queued and running task has finished, then the same for blocking work,
  // and stops all threads. Work spawned while draining (by running work) is still run. Later
  // calls do nothing. REQUIRES: not called from a thread of this run time.
  void shutdown();

 private:
  class Pool;
  std::unique_ptr<Pool> tasks_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace velmora
