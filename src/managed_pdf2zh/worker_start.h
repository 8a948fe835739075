// worker_start.h: starting the engine worker from the installed pack and its ready handshake.
//
// A start resolves the pack, writes the carried script to `pdf2zh-sidecar/worker`, runs the
// pack's own interpreter on it (an argument vector, its own process group, three pipes, the
// environment below), and waits up to 300 seconds for `ready`, relaying the warm-up steps to the
// worker status. It ends with a running worker, or with an error text after killing what it
// started; the status never stays "starting" once a start is over.
//
// Environment of the worker: the application's, less PYTHONHOME and PYTHONPATH, with
// PYTHONDONTWRITEBYTECODE, PYTHONUNBUFFERED, PYTHONUTF8 = "1", PYTHONIOENCODING = "utf-8",
// PYTHONNOUSERSITE = "1", VELMORA_DOCLAYOUT_MODEL (the resolved model),
// VELMORA_PDF_PREPARE_CACHE_JOBS_ROOT (the jobs folder), VELMORA_BABELDOC_CACHE_DIR (the pack's
// assets), NO_PROXY/no_proxy = "127.0.0.1,localhost,::1" and every proxy variable set empty, so
// the engine never sends loopback or any other traffic through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/mutex.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

class WorkerProcess;

inline constexpr std::string_view kWorkerScriptName = "velmora_pdf2zh_worker.py";

// The carried worker script, embedded at build time.
std::string_view worker_script_text();

struct WorkerReadyInfo {
  std::uint64_t import_ms = 0;
  std::vector<std::string> cached_owner_keys;
};

// Every standard-error line of one start, for its failure messages.
struct StartupTail {
  platform::Mutex mutex;
  std::vector<std::string> lines GUARDED_BY(mutex);  // the last 30
  std::uint64_t seen GUARDED_BY(mutex) = 0;
};

// "" without lines, else "\n\n--- stderr ---\n" and the last 30 lines joined by "\n".
std::string append_worker_stderr_tail(StartupTail& tail);

// For a caller that holds the worker slot and found it empty: starts a worker and returns it
// without storing it. Sets the status as it goes ("not-installed", "starting", warm-up, "ready"
// or "failed"); a resolver error or a pack without a layout model leaves it as it was.
[[nodiscard]] std::expected<std::unique_ptr<WorkerProcess>, std::string> ensure_pdf2zh_worker(commands::AppHandle& app);

// Takes the slot itself: nothing when the stop flag is set (before or after waiting); "ready"
// for a worker already there; otherwise a start whose worker it stores.
[[nodiscard]] std::expected<void, std::string> ensure_pdf2zh_worker_started(commands::AppHandle& app);

// ensure_pdf2zh_worker_started on the async run time; its result is dropped.
void ensure_pdf2zh_worker_task(commands::AppHandle& app);

struct HandshakeFailure {
  bool timed_out = false;
  std::string message;  // when not timed out
};

// The handshake on a freshly spawned worker: `ready` with an acceptable capability report, or
// why not (`fatal`, output ended before `ready`, a report refused, the deadline).
[[nodiscard]] std::expected<WorkerReadyInfo, HandshakeFailure> await_pdf2zh_worker_ready(
    WorkerProcess& worker, StartupTail& tail, commands::AppHandle& app, bool trusted_pack,
    std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::managed_pdf2zh
