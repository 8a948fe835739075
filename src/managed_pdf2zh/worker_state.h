// worker_state.h: the shared state of the PDF engine worker process.
// So far it holds the stop flag; the worker subsystem adds the process, its status and events.
#pragma once

#include <atomic>
#include <mutex>

namespace velmora::app {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

// Shared state: the worker process, its status and its stop flag. Built with no process, status
// "idle" with no message, and the stop flag clear.
class WorkerState {
 public:
  WorkerState() = default;

  // Set by the exit clean-up and the local data reset, never cleared: no worker starts again.
  std::atomic<bool> stop_requested{false};
  std::mutex mutex;  // the worker's lock
};

// Sets the stop flag, then stops the running worker; true when one was stopped. False when
// `WorkerState` is not registered. Reports no error.
bool stop_pdf2zh_worker(app::AppHandle& app);

}  // namespace velmora::managed_pdf2zh
