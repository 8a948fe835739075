/*
 * Brings up the Python worker and waits until it reports itself ready.
 * `ensure_pdf2zh_worker_started` takes the worker slot and, if it is empty, has
 * `ensure_pdf2zh_worker` check the pack, write the script, spawn the child and run the handshake.
 * The handshake reads protocol events and standard-error lines in one loop, keeping the last lines
 * in a `StartupTail` for error texts. A worker reaches the slot only after its capabilities were
 * accepted; one that fails the handshake is killed first.
 */
#include "managed_pdf2zh/worker_start.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "commands/app_handle.h"
#include "commands/process_log.h"
#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/pack_paths.h"
#include "managed_pdf2zh/status.h"
#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_state.h"
#include "platform/worker_pools.h"
#include "platform/try.h"

namespace velmora::managed_pdf2zh {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTailLinesShown = 30;
constexpr std::uint64_t kLoggedStartupLines = 200;

constexpr std::chrono::seconds kReadyLimit{300};

// The older capability report is accepted only from the profile's own untouched pack, started
// from its own interpreter and layout model.
bool legacy_report_allowed(const Pdf2zhPaths& paths, const platform::Environment& env) {
  // Either variable being set is enough to refuse. The null test below must come before the
  // profile is dereferenced.
  if (env.variable("VELMORA_PDF2ZH_BIN") || env.variable("VELMORA_DOCLAYOUT_MODEL")) return false;
  return paths.profile != nullptr && is_trusted_pdf2zh_pack(paths.app_paths, *paths.profile, env);
}

// Through the environment's replacement: a worker started meanwhile (or after a crash) reads
// the whole script, never one cut short.
std::expected<void, std::string> write_script(const fs::path& path, const platform::Environment& env) {
  auto written = env.replace_file(path, worker_script_text());
  if (!written) return std::unexpected("无法写入 worker 脚本: " + written.error().cause);
  return {};
}

std::string text_or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

void log_ready_line(const WorkerEvent& e) {
  commands::log_line(fmt::format(
      "[pdf2zh-worker] ready (import {} ms, mps={}, reason={}, layoutWarmupStatus={}, layoutWarmupMs={}, "
      "layoutWarmupDevice={}, layoutWarmupReason={})",
      e.import_ms.value_or(0), e.mps.value_or(false) ? "true" : "false", text_or_dash(e.mps_reason),
      text_or_dash(e.yolo_warmup_status), e.yolo_warmup_ms ? std::to_string(*e.yolo_warmup_ms) : std::string("-"),
      text_or_dash(e.yolo_warmup_device), text_or_dash(e.yolo_warmup_reason)));
}

// The exit detail of a worker whose output ended before `ready`. The output closes as the
// process exits; a short wait lets the exit become visible before it is asked for.
std::string exit_detail(WorkerProcess& worker) {
  // Two layers to check in order: the outer one holds a failed wait, the inner one is empty while
  // the process still runs. Each text starts with a space because it follows a sentence.
  auto status = worker.child().wait_for(std::chrono::milliseconds(200));
  if (!status) return " unable to read exit status: " + status.error() + ".";
  if (!*status) return " stdout channel closed while process is still running.";
  return " exit status: " + (*status)->text() + ".";
}

}  // namespace

// Returns the text for the caller to append, empty when nothing was written, so that no bare
// heading shows. The lines are copied under the lock and joined outside it.
std::string append_worker_stderr_tail(StartupTail& tail) {
  std::vector<std::string> lines;
  {
    platform::MutexLock lock(tail.mutex);
    lines = tail.lines;
  }
  if (lines.empty()) return {};
  std::string out = "\n\n--- stderr ---\n";
  // With 35 lines, output would begin at index 5; with 30 or fewer, at 0.
  std::size_t first = lines.size() > kTailLinesShown ? lines.size() - kTailLinesShown : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// Loops until `ready`, a failure or the deadline. The deadline is one fixed moment for all rounds,
// so a warming event does not restart it.
std::expected<WorkerReadyInfo, HandshakeFailure> await_pdf2zh_worker_ready(
    WorkerProcess& worker, StartupTail& tail, commands::AppHandle& app, bool trusted_pack,
    std::chrono::steady_clock::time_point deadline) {
  auto failure = [](std::string message) { return std::unexpected(HandshakeFailure{false, std::move(message)}); };
  for (;;) {
    WorkerProcess::Next next = worker.next(nullptr, deadline);
    switch (next.source) {
      // No text here: the caller words the time-out, as it knows the limit in seconds.
      case WorkerProcess::Source::TimedOut: return std::unexpected(HandshakeFailure{true, {}});
      case WorkerProcess::Source::Cancelled: continue;
      case WorkerProcess::Source::StderrLine: {
        // The log and the tail keep the first and the last lines of a worker that writes without end.
        platform::MutexLock lock(tail.mutex);
        // `seen` counts past the logging limit, so that the caller can report how many lines were
        // left out.
        if (++tail.seen <= kLoggedStartupLines) commands::log_line("[pdf2zh-worker:stderr] " + next.line);
        tail.lines.push_back(std::move(next.line));
        if (tail.lines.size() > kTailLinesShown) tail.lines.erase(tail.lines.begin());
        continue;
      }
      // Without clearing the flag, `next` would return this same source on every call once the
      // lines are used up, and later events ending the stream would go unnoticed.
      case WorkerProcess::Source::StderrClosed: worker.stderr_open = false; continue;
      case WorkerProcess::Source::EventsClosed:
        // `next` reports this only when no standard-error line is queued, so the tail already
        // holds whatever that reader had delivered by then.
        return failure("worker 在就绪前退出。" + exit_detail(worker) + append_worker_stderr_tail(tail));
      case WorkerProcess::Source::Event: break;
    }
    const WorkerEvent& e = next.event;
    // A warming event lacking one of the three fields is passed over, as are events of other
    // names.
    if (e.event == "warming") {
      if (e.step && e.total_steps && e.label) emit_pdf2zh_worker_warmup(app, *e.step, *e.total_steps, *e.label);
    } else if (e.event == "fatal") {
      return failure(e.message.value_or("worker 启动失败。") + append_worker_stderr_tail(tail));
    } else if (e.event == "ready") {
      if (!e.capabilities) return failure("PDF 组件未报告 engine 能力，请更新 PDF 组件。");
      if (auto checked = check_worker_engine_capabilities(*e.capabilities, trusted_pack); !checked) {
        return failure("PDF 组件需要更新：" + checked.error() + "。请重新安装 PDF 组件。");
      }
      log_ready_line(e);
      return WorkerReadyInfo{e.import_ms.value_or(0), e.cached_owner_keys.value_or(std::vector<std::string>{})};
    }
  }
}

std::expected<std::unique_ptr<WorkerProcess>, std::string> ensure_pdf2zh_worker(commands::AppHandle& app) {
  VELMORA_TRY_ASSIGN(const Pdf2zhPaths paths, resolve_pdf2zh_paths(app));
  if (!paths.ready) {
    set_pdf2zh_worker_status(app, "not-installed", paths.message, std::nullopt);
    return std::unexpected(paths.message);
  }
  const bool trusted = legacy_report_allowed(paths, app.environment());
  if (!paths.model) return std::unexpected(std::string("pdf2zh pack 缺少内置 ONNX 版面模型，请更新 PDF 组件。"));
  const fs::path model = *paths.model;
  const fs::path python = pack_python_path(paths.app_paths, *paths.profile);
  std::error_code ec;
  // With an error code passed, `exists` does not throw; a lookup that fails counts as not found.
  if (!fs::exists(python, ec)) {
    std::string message = "pdf2zh pack 中找不到 Python 解释器: " + python.string();
    set_pdf2zh_worker_status(app, "failed", message, std::nullopt);
    return std::unexpected(message);
  }
  set_pdf2zh_worker_status(app, "starting", std::nullopt, std::nullopt);
  // From here every failure also turns the status "failed".
  auto fail = [&app](std::string message) -> std::expected<std::unique_ptr<WorkerProcess>, std::string> {
    set_pdf2zh_worker_status(app, "failed", message, std::nullopt);
    if (auto state = app.states().find(kWorkerState)) state->note_start_failure(message);
    return std::unexpected(std::move(message));
  };

  if (auto dirs = create_pdf2zh_dirs(paths.app_paths); !dirs) return fail(dirs.error());
  auto roaming = app.app_data_dir();
  if (!roaming) return fail("无法定位 PDF 预解析缓存目录: " + roaming.error());
  const fs::path jobs_root = *roaming / "jobs";
  const fs::path worker_dir = paths.app_paths.root_dir / "worker";
  fs::create_directories(worker_dir, ec);
  if (ec) return fail("无法创建 worker 目录: " + ec.message());
  const fs::path script = worker_dir / std::string(kWorkerScriptName);
  // Rewritten at each start, before the spawn, so the child runs the script text this program
  // carries.
  if (auto written = write_script(script, app.environment()); !written) return fail(written.error());
  const fs::path assets = pack_babeldoc_assets_dir(paths.app_paths);

  process::SpawnOptions options;
  options.program = python;
  options.args = {script.string()};
  options.working_dir = worker_dir;
  // Either variable could point the pack's interpreter at another installation's libraries.
  options.unset_env = {"PYTHONHOME", "PYTHONPATH"};
  // Unbuffered output lets protocol lines reach the pipe at once, and UTF-8 matters because the
  // stdout reader stops at a line in another encoding.
  options.set_env = {
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONNOUSERSITE", "1"},
      {"VELMORA_DOCLAYOUT_MODEL", model.string()},
      {"VELMORA_PDF_PREPARE_CACHE_JOBS_ROOT", jobs_root.string()},
      {"VELMORA_BABELDOC_CACHE_DIR", assets.string()},
      {"NO_PROXY", "127.0.0.1,localhost,::1"},
      {"no_proxy", "127.0.0.1,localhost,::1"},
  };
  for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    options.set_env[proxy] = "";
  }
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  // Lets a kill reach the processes the worker itself has started, not just the interpreter.
  options.own_process_group = true;

  commands::log_line(
      fmt::format("[pdf2zh-worker] === spawn ===\n[pdf2zh-worker]   python:  {}\n[pdf2zh-worker]   script:  {}\n"
                  "[pdf2zh-worker]   cwd:     {}\n[pdf2zh-worker]   model:   {}\n[pdf2zh-worker]   assets:  {}",
                  python.string(), script.string(), worker_dir.string(), model.string(), assets.string()));
  auto child = app.environment().spawn(options);
  if (!child) return fail("启动 pdf2zh worker 失败: " + child.error());
  commands::log_line(fmt::format("[pdf2zh-worker]   pid:     {}", child->pid() > 0 ? child->pid() : 0));
  // Checked while the child still owns its streams: `WorkerProcess` would take a missing output
  // for one already closed, and the cause would be lost.
  for (auto [fd, message] : {std::pair{child->stdin_fd(), "pdf2zh worker stdin 不可用。"},
                             std::pair{child->stdout_fd(), "pdf2zh worker stdout 不可用。"},
                             std::pair{child->stderr_fd(), "pdf2zh worker stderr 不可用。"}}) {
    if (fd >= 0) continue;
    (void)child->kill_and_wait();
    return fail(message);
  }

  // From here the destructor kills and reaps a worker still running. It is held by pointer because
  // it can be neither copied nor moved.
  auto worker = std::make_unique<WorkerProcess>(std::move(*child));
  StartupTail tail;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
      app.environment().wait(platform::Wait::worker_ready, kReadyLimit));
  auto ready = await_pdf2zh_worker_ready(*worker, tail, app, trusted, std::chrono::steady_clock::now() + limit);
  {
    platform::MutexLock lock(tail.mutex);
    // After 250 lines, 200 are in the log and this reports 50.
    if (tail.seen > kLoggedStartupLines) {
      commands::log_line(
          fmt::format("[pdf2zh-worker:stderr] {} more lines not logged", tail.seen - kLoggedStartupLines));
    }
  }
  if (!ready) {
    // Killed and reaped before the status turns "failed"; the destructor then finds the exit
    // status and does not kill again.
    kill_pdf2zh_worker_process(*worker);
    std::string message = ready.error().timed_out ? fmt::format("pdf2zh worker 启动超时 ({} 秒)。", limit.count()) +
                                                        append_worker_stderr_tail(tail)
                                                  : "pdf2zh worker 启动失败: " + ready.error().message;
    commands::log_line("[pdf2zh-worker] " + message);
    return fail(std::move(message));
  }
  set_pdf2zh_worker_status(app, "ready", std::nullopt, ready->import_ms);
  update_pdf2zh_prepare_cache_status(app, std::move(ready->cached_owner_keys));
  return worker;
}

std::expected<void, std::string> ensure_pdf2zh_worker_started(commands::AppHandle& app) {
  std::shared_ptr<WorkerState> state = app.states().find(kWorkerState);
  if (!state || state->stop_requested.load()) return {};
  WorkerState::SlotGuard slot = state->lock_slot();
  // Asked again because waiting for the slot can last as long as another caller's whole start, and
  // a stop may have been requested meanwhile.
  if (state->stop_requested.load()) return {};
  if (slot.worker()) {
    set_pdf2zh_worker_status(app, "ready", std::nullopt, std::nullopt);
    return {};
  }
  VELMORA_TRY_ASSIGN(slot.worker(), ensure_pdf2zh_worker(app));
  return {};
}

void ensure_pdf2zh_worker_task(commands::AppHandle& app) {
  // `app` is captured by reference and must outlive the task. The result is dropped, so the caller
  // of this function learns of a failure only through the recorded status.
  app.worker_pools().spawn([&app] { (void)ensure_pdf2zh_worker_started(app); });
}

}  // namespace velmora::managed_pdf2zh
