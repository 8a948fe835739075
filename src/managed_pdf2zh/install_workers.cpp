/*
 * Ends the engine's worker processes in two separate ways. The warm worker is reached through the
 * application's shared worker state and is taken out of its slot under the slot's lock. Stale
 * workers have no such object, so they are found by searching the argument vectors of running
 * processes for the script path of the given engine folder, and are ended by signal.
 */
#include "managed_pdf2zh/install_workers.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "commands/app_handle.h"
#include "commands/process_log.h"
#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_start.h"
#include "managed_pdf2zh/worker_state.h"
#include "platform/process.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kStalePause{500};

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist, so a script that is already
  // deleted can still be compared. On an error the purely textual form is used instead of
  // throwing.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

bool stop_pdf2zh_worker_before_install(commands::AppHandle& app) {
  std::shared_ptr<WorkerState> state = app.states().find(kWorkerState);
  if (!state) return false;
  WorkerState::SlotGuard slot = state->lock_slot();
  // Moving the pointer out empties the slot. The guard is held until the worker is killed, the
  // status reset and the object destroyed, so the next holder of the slot finds none of this half
  // done.
  std::unique_ptr<WorkerProcess> worker = std::move(slot.worker());
  if (!worker) return false;
  kill_pdf2zh_worker_process(*worker);
  set_pdf2zh_worker_status(app, "idle", std::nullopt, std::nullopt);
  update_pdf2zh_prepare_cache_status(app, {});
  worker.reset();
  slot.release();
  commands::log_line("[pdf2zh-install] stopped warm worker before replacing PDF component");
  return true;
}

fs::path pdf2zh_worker_script_path(const fs::path& root_dir) {
  return root_dir / "worker" / std::string(kWorkerScriptName);
}

bool runs_pdf2zh_worker_script(const std::vector<std::string>& argv, const fs::path& script) {
  const fs::path wanted = script.lexically_normal();
  const fs::path wanted_resolved = resolved(script);
  // Every argument is looked at, because the script normally follows the interpreter and its
  // options.
  for (const std::string& arg : argv) {
    if (arg.empty()) continue;
    const fs::path p(arg);
    if (p.lexically_normal() == wanted) return true;
    // The file name is compared first, so the file system is asked only about likely arguments.
    // With /a linked to /b, /a/worker/x.py matches /b/worker/x.py this way.
    if (p.filename() == wanted.filename() && resolved(p) == wanted_resolved) return true;
  }
  return false;
}

std::expected<std::uint64_t, std::string> cleanup_stale_pdf2zh_workers(const fs::path& root_dir,
                                                                       const platform::Environment& env) {
  const fs::path script = pdf2zh_worker_script_path(root_dir);
  const pid_t self = ::getpid();
  std::uint64_t found = 0;
  for (const process::ProcessEntry& entry : process::list_own_processes()) {
    if (entry.pid == self || !runs_pdf2zh_worker_script(entry.argv, script)) continue;
    ++found;
    // The pid again, right before the kill: gone, or now another program, means nothing to end.
    std::optional<process::ProcessEntry> again = process::read_own_process(entry.pid);
    if (!again || again->pid == self || !runs_pdf2zh_worker_script(again->argv, script)) continue;
    // A group leader is ended with its whole group, which takes its children along. Otherwise the
    // group belongs to another process, and only this pid is signalled.
    const bool leads_group = again->pgid == again->pid;
    const int rc = leads_group ? ::killpg(again->pid, SIGKILL) : ::kill(again->pid, SIGKILL);
    // ESRCH means the process ended by itself, which is as good as a kill. Another error returns
    // at once and leaves the remaining entries untouched.
    if (rc != 0 && errno != ESRCH) {
      return std::unexpected("停止旧 PDF worker 进程 " + std::to_string(entry.pid) + " 失败: " + std::strerror(errno));
    }
  }
  // One pause serves all the processes found. Those gone before the second look count too: with
  // three found and one already gone, the result is 3.
  if (found > 0) {
    std::this_thread::sleep_for(env.wait(platform::Wait::stale_worker_pause, kStalePause));
    commands::log_line("[pdf2zh-worker] cleaned " + std::to_string(found) + " stale worker process(es) before install");
  }
  return found;
}

}  // namespace velmora::managed_pdf2zh
