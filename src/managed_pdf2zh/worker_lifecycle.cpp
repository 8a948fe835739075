/*
 * Stops and prewarms the worker, and recognises leftover worker processes from their process text.
 * Stop and prewarm meet at the slot lock and the stop flag: stop raises the flag before it waits,
 * and prewarm tests it on both sides of its own wait.
 */
#include "managed_pdf2zh/worker_lifecycle.h"

#include <unistd.h>

#include <memory>

#include "commands/app_handle.h"
#include "commands/process_log.h"
#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_start.h"
#include "managed_pdf2zh/worker_state.h"
#include "platform/worker_pools.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {

bool stop_pdf2zh_worker(commands::AppHandle& app) {
  std::shared_ptr<WorkerState> state = app.states().find(kWorkerState);
  if (!state) return false;
  // Before waiting: a background start or prewarm that reaches the slot after us does nothing.
  state->stop_requested.store(true);
  WorkerState::SlotGuard slot = state->lock_slot();
  std::unique_ptr<WorkerProcess> worker = std::move(slot.worker());
  // False means there was no worker to stop; the flag stays raised all the same.
  if (!worker) return false;
  kill_pdf2zh_worker_process(*worker);
  set_pdf2zh_worker_status(app, "idle", std::nullopt, std::nullopt);
  update_pdf2zh_prepare_cache_status(app, {});
  worker.reset();
  return true;
}

std::expected<bool, std::string> prewarm_pdf2zh_worker(commands::AppHandle& app) {
  std::shared_ptr<WorkerState> state = app.states().find(kWorkerState);
  if (!state || state->stop_requested.load()) return false;
  WorkerState::SlotGuard slot = state->lock_slot();
  // A stop may have raised the flag while this call waited for the slot, so the earlier test is
  // not enough.
  if (state->stop_requested.load()) return false;
  if (slot.worker()) {
    set_pdf2zh_worker_status(app, "ready", std::nullopt, std::nullopt);
    return true;
  }
  VELMORA_TRY_ASSIGN(slot.worker(), ensure_pdf2zh_worker(app));
  return true;
}

// The task holds the application by reference, so the application must outlive it.
void prewarm_pdf2zh_worker_after_install(commands::AppHandle& app) {
  app.worker_pools().spawn([&app] {
    if (auto started = ensure_pdf2zh_worker_started(app); !started) {
      commands::log_line("[pdf2zh-worker] post-install prewarm failed: " + started.error());
    }
  });
}

bool is_stale_pdf2zh_worker_process(std::string_view process_text, std::uint32_t pid,
                                    const std::filesystem::path& engine_dir, const std::filesystem::path& pack_dir) {
  if (pid == static_cast<std::uint32_t>(::getpid())) return false;
  const std::string text = unicode::ascii_lower(process_text);
  // Only the process text is lower-cased, so the script name constant has to be lower-case to
  // match.
  if (text.find(std::string(kWorkerScriptName)) == std::string::npos) return false;
  const std::string engine = unicode::ascii_lower(engine_dir.string());
  const std::string pack = unicode::ascii_lower(pack_dir.string());
  // An empty folder name would be found in any text, so it is excluded before the search.
  return (!engine.empty() && text.find(engine) != std::string::npos) ||
         (!pack.empty() && text.find(pack) != std::string::npos);
}

}  // namespace velmora::managed_pdf2zh
