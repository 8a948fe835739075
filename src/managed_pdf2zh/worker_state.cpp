#include "managed_pdf2zh/worker_state.h"

#include "commands/app_handle.h"

namespace velmora::managed_pdf2zh {

bool stop_pdf2zh_worker(app::AppHandle& app) {
  auto& state = app.states().worker_state;
  if (!state) return false;
  state->stop_requested.store(true);
  std::lock_guard lock(state->mutex);
  // No worker process can be running yet: the worker start arrives with its subsystem.
  return false;
}

}  // namespace velmora::managed_pdf2zh
