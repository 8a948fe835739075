/*
 * Runs prepare, render and dispose jobs against the single worker process held in the slot. Each
 * job takes the slot, writes one line, and loops over the worker's output in exchange, where
 * classify decides whether an event ends the wait. Prepare and render share run_window_job, which
 * also starts a worker when none exists and replaces one that was lost. Dispose uses the same loop
 * but starts nothing. The slot guard is held throughout the exchange, which is what keeps two jobs
 * from mixing their lines and answers.
 */
#include "managed_pdf2zh/worker_jobs.h"

#include <fmt/format.h>

#include <memory>
#include <variant>

#include "commands/app_handle.h"
#include "commands/process_log.h"
#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_start.h"
#include "managed_pdf2zh/worker_state.h"
#include "platform/json/writer.h"
#include "pdf_pages/cancel_signal.h"

namespace velmora::managed_pdf2zh {

namespace {

using Kind = WorkerJobOutcome::Kind;
// The kind selects the event that ends the wait, and whether an error without an id is claimed.
enum class JobKind : std::uint8_t { Prepare, Render, Dispose };

// Leaves hung at false; the silence timeout builds its outcome directly because it alone sets that
// flag.
WorkerJobOutcome outcome(Kind kind, std::string message = {},
                         std::optional<std::vector<std::string>> keys = std::nullopt) {
  return {kind, std::move(message), std::move(keys)};
}

// A job may take this long without a word from the worker (an event or a standard-error line);
// a page takes about a tenth of a second, a heavy one seconds.
constexpr std::chrono::minutes kSilenceLimit{5};

// An event without an id matches no job.
bool id_matches(const WorkerEvent& e, const std::string& job_id) { return e.id && *e.id == job_id; }

// The prepare answer, or the failure it amounts to.
std::expected<PreparedPdfWindow, WorkerJobOutcome> prepared_window(WorkerEvent& e) {
  // This counts as a failed job, not a failed worker, so the process is kept. The owner keys
  // travel along so the cache status can still be updated.
  if (!e.prepared_run) {
    return std::unexpected(
        outcome(Kind::JobFailed, "PDF worker prepared event missing preparedRun.", std::move(e.cached_owner_keys)));
  }
  PreparedPdfWindow w;
  w.prepared_run = std::move(*e.prepared_run);
  // Fields absent from the answer keep the struct's defaults, so a missing cacheTier reads as
  // "miss" and missing units as an empty list.
  if (e.units) w.units = std::move(*e.units);
  w.cache_hit = e.cache_hit.value_or(false);
  if (e.cache_tier) w.cache_tier = std::move(*e.cache_tier);
  if (e.timings_ms) w.timings_ms = *e.timings_ms;
  if (e.cached_owner_keys) w.cached_owner_keys = std::move(*e.cached_owner_keys);
  return w;
}

// What one event means for a waiting job: nothing (keep waiting), or its end.
using Answer = std::variant<std::monostate, PreparedPdfWindow, WorkerJobOutcome>;

Answer classify(JobKind kind, WorkerEvent& e, const std::string& job_id, const PageResultCallback* on_page) {
  // Tested before the id, since a fatal event ends whichever job is waiting.
  if (e.event == "fatal") return outcome(Kind::WorkerFailed, e.message.value_or("worker 致命错误"));
  if (e.event == "error") {
    // An error without an id (a line the worker could not read) belongs to the job waiting for
    // an answer; a dispose does not claim it.
    const bool ours = id_matches(e, job_id) || (!e.id && kind != JobKind::Dispose);
    if (!ours) return {};
    return outcome(Kind::JobFailed, e.message.value_or("未知 worker 错误"), std::move(e.cached_owner_keys));
  }
  // From here on, events of other jobs are passed over, such as a late answer to an earlier one.
  if (!id_matches(e, job_id)) return {};
  switch (kind) {
    case JobKind::Prepare:
      if (e.event != "prepared_pdf_window") return {};
      if (auto w = prepared_window(e)) return std::move(*w);
      else return std::move(w.error());
    case JobKind::Render:
      // A page result is handed on but does not end the render; only "done" does. One without a
      // payload is ignored.
      if (e.event == "page_result" && e.page_result) {
        if (on_page && *on_page) (*on_page)(*e.page_result);
        return {};
      }
      if (e.event == "done") return outcome(Kind::Completed);
      return {};
    case JobKind::Dispose:
      if (e.event == "disposed_pdf_window") return outcome(Kind::Completed, {}, std::move(e.cached_owner_keys));
      return {};
  }
  return {};
}

// The job's waiting, told by the worker's words.
struct Exchange {
  // The pointers are borrowed from the caller, which waits until the exchange ends. A dispose
  // leaves all three null.
  JobKind kind;
  const WorkerLineSink* sink = nullptr;
  const PageResultCallback* on_page = nullptr;
  const pdf_pages::CancelSignalReceiver* cancel = nullptr;
  std::chrono::milliseconds silence_limit = kSilenceLimit;
};

// Writes the job's line and waits for its answer. The worker in `slot` exists. A worker silent
// past the limit hangs (a stuck page, a helper that never answers): it is killed and lost.
Answer exchange(const Exchange& x, WorkerProcess& worker, const std::string& line, const std::string& job_id) {
  if (auto written = worker.write_line(line); !written) {
    return outcome(Kind::WorkerFailed, "写入 worker 任务失败: " + written.error());
  }
  // Counted from after the write, so time spent writing the line does not use up the limit.
  auto deadline = std::chrono::steady_clock::now() + x.silence_limit;
  for (;;) {
    WorkerProcess::Next next = worker.next(x.cancel, deadline, x.kind != JobKind::Dispose);
    // The job's own events and the engine's standard error count as words; an engine that only
    // answers with other ids (or none) is as stuck as a silent one.
    if (next.source == WorkerProcess::Source::StderrLine ||
        (next.source == WorkerProcess::Source::Event && id_matches(next.event, job_id))) {
      // Restarts the full limit instead of adding to it: with five minutes allowed, a word at
      // minute 4 moves the deadline to minute 9.
      deadline = std::chrono::steady_clock::now() + x.silence_limit;
    }
    switch (next.source) {
      case WorkerProcess::Source::StderrLine:
        // Without a sink, as in a dispose, the line is dropped, though it has already extended the
        // deadline.
        if (x.sink && *x.sink) (*x.sink)(next.line);
        continue;
      // Closed standard error does not end the job, because the answer arrives as an event.
      case WorkerProcess::Source::StderrClosed: worker.stderr_open = false; continue;
      case WorkerProcess::Source::Cancelled: kill_pdf2zh_worker_process(worker); return outcome(Kind::Cancelled);
      // The process is not killed here; both callers do that for every WorkerFailed outcome. Any
      // text that came with the closing is used as the message.
      case WorkerProcess::Source::EventsClosed:
        return outcome(Kind::WorkerFailed, next.line.empty() ? std::string("worker 进程意外退出。") : next.line);
      case WorkerProcess::Source::TimedOut:
        kill_pdf2zh_worker_process(worker);
        // The cast drops fractions: the default limit is reported as 300 seconds, one of 1500 ms
        // as 1.
        return WorkerJobOutcome{Kind::WorkerFailed,
                                fmt::format("worker 进程 {} 秒没有回应，已将其结束。",
                                            std::chrono::duration_cast<std::chrono::seconds>(x.silence_limit).count()),
                                std::nullopt, true};
      case WorkerProcess::Source::Event: break;
    }
    // classify moves data out of the event, so it must not be used again after this call. An empty
    // answer goes round the loop with the deadline unchanged.
    Answer answer = classify(x.kind, next.event, job_id, x.on_page);
    if (!std::holds_alternative<std::monostate>(answer)) return answer;
  }
}

// The counter belongs to the worker and is not locked here, so call this only while holding the
// slot.
std::string next_job_id(WorkerProcess& worker) { return fmt::format("wjob-{}", ++worker.job_counter); }

void log_prepare_request(const json::Value& request, const std::string& job_id, const platform::Environment& env) {
  if (!pdf_diagnostics_enabled(env)) return;
  const json::Value* pages = request.find("pages");
  // Missing or non-array pages are logged as 0.
  std::size_t count = pages && pages->is_array() ? pages->as_array().size() : 0;
  auto text = [&](std::string_view key) {
    const json::Value* v = request.find(key);
    return v && v->is_string() ? v->as_string() : std::string("unknown");
  };
  commands::log_line(fmt::format("[pdf2zh-worker:request] jobId={} pageCount={} langIn={} langOut={}", job_id, count,
                                 text("langIn"), text("langOut")));
}

// A prepare or render job, to its end.
Answer run_window_job(commands::AppHandle& app, JobKind kind, json::Value request, const WorkerLineSink& sink,
                      const PageResultCallback* on_page, const pdf_pages::CancelSignalReceiver& cancel) {
  std::shared_ptr<WorkerState> state = app.states().find(kWorkerState);
  if (!state) return outcome(Kind::StartFailed, "PDF worker 状态未注册。");
  // Read before waiting for the slot, so a start that fails during the wait is newer than this
  // number. Read after the lock, that failure would look old and the job would try a second start.
  const std::uint64_t failed_starts = state->start_failures();
  WorkerState::SlotGuard slot = state->lock_slot();
  if (!slot.worker()) {
    // A start failed while this job waited for the slot (the background start): the job takes
    // that failure instead of waiting out a second start of the same worker.
    if (auto failed = state->start_failure_since(failed_starts)) return outcome(Kind::StartFailed, *failed);
    auto started = ensure_pdf2zh_worker(app);
    if (!started) return outcome(Kind::StartFailed, started.error());
    // Stored in the slot, so later jobs reuse this worker.
    slot.worker() = std::move(*started);
  }
  WorkerProcess& worker = *slot.worker();
  set_pdf2zh_worker_status(app, "translating", std::nullopt, std::nullopt);
  const std::string job_id = next_job_id(worker);
  const char* cmd = kind == JobKind::Prepare ? "prepare_pdf_window" : "render_pdf_window";
  if (kind == JobKind::Prepare) log_prepare_request(request, job_id, app.environment());
  // The request is moved away here, so the diagnostic line above has to be written first.
  const std::string line = worker_job_line(std::move(request), job_id, cmd);

  const Exchange x{kind, &sink, on_page, &cancel,
                   app.environment().wait(platform::Wait::worker_silence, kSilenceLimit)};
  Answer answer = exchange(x, worker, line, job_id);

  // Only a prepare refreshes the cache status from its answer. A failure without owner keys leaves
  // the last known list in place.
  if (kind == JobKind::Prepare) {
    if (auto* w = std::get_if<PreparedPdfWindow>(&answer)) {
      update_pdf2zh_prepare_cache_status(app, w->cached_owner_keys);
    } else if (auto* o = std::get_if<WorkerJobOutcome>(&answer);
               o && o->kind == Kind::JobFailed && o->cached_owner_keys) {
      update_pdf2zh_prepare_cache_status(app, *o->cached_owner_keys);
    }
  }
  const auto* failed = std::get_if<WorkerJobOutcome>(&answer);
  // A cancel also costs the worker, since the process is killed to stop the job. JobFailed skips
  // this block and the worker goes back to "ready".
  if (failed && (failed->kind == Kind::Cancelled || failed->kind == Kind::WorkerFailed)) {
    // Empties the slot, so no later job finds the dead process. After a cancel or timeout,
    // exchange has already killed it and this is a second call; after a fatal event, closed output
    // or failed write it is the first.
    std::unique_ptr<WorkerProcess> dead = std::move(slot.worker());
    if (dead) kill_pdf2zh_worker_process(*dead);
    dead.reset();
    // The background start requested below needs the slot too, so it is given up before that
    // request. The worker reference taken earlier is invalid by now.
    slot.release();
    set_pdf2zh_worker_status(app, "idle", std::nullopt, std::nullopt);
    // Prepared entries are reported as gone together with the process.
    update_pdf2zh_prepare_cache_status(app, {});
    if (!state->stop_requested.load()) ensure_pdf2zh_worker_task(app);
    return answer;
  }
  set_pdf2zh_worker_status(app, "ready", std::nullopt, std::nullopt);
  return answer;
}

}  // namespace

// A request that is not an object is replaced by an empty one. For example, preparedRunId "r1"
// with id "wjob-3" gives {"cmd":"dispose_pdf_window","id":"wjob-3","preparedRunId":"r1"}. The
// newline ends the message for the worker, so it must be the only raw one.
std::string worker_job_line(json::Value request, std::string_view id, std::string_view cmd) {
  if (!request.is_object()) request = json::Value(json::Object{});
  request.set("id", json::Value(id));
  request.set("cmd", json::Value(cmd));
  std::string line = json::to_string(request, json::Style::Compact);
  line.push_back('\n');
  return line;
}

std::expected<PreparedPdfWindow, WorkerJobOutcome> worker_prepare_pdf_window(
    commands::AppHandle& app, json::Value request, const WorkerLineSink& line_sink,
    const pdf_pages::CancelSignalReceiver& cancel) {
  Answer answer = run_window_job(app, JobKind::Prepare, std::move(request), line_sink, nullptr, cancel);
  if (auto* w = std::get_if<PreparedPdfWindow>(&answer)) return std::move(*w);
  // exchange never returns the empty alternative, so whatever is not a window is an outcome.
  return std::unexpected(std::move(std::get<WorkerJobOutcome>(answer)));
}

WorkerJobOutcome worker_render_pdf_window(commands::AppHandle& app, json::Value request,
                                          const WorkerLineSink& line_sink, const PageResultCallback& on_page_result,
                                          const pdf_pages::CancelSignalReceiver& cancel) {
  // Passing the callback's address is enough because the job finishes before this call returns.
  Answer answer = run_window_job(app, JobKind::Render, std::move(request), line_sink, &on_page_result, cancel);
  if (auto* o = std::get_if<WorkerJobOutcome>(&answer)) {
    if (o->kind == Kind::JobFailed) o->cached_owner_keys.reset();  // a render never reports them
    return std::move(*o);
  }
  return outcome(Kind::JobFailed, "PDF worker returned a prepare answer to a render job.");
}

void worker_dispose_pdf_window(commands::AppHandle& app, const std::string& prepared_run_id) {
  std::shared_ptr<WorkerState> state = app.states().find(kWorkerState);
  if (!state) return;
  WorkerState::SlotGuard slot = state->lock_slot();
  // With no worker there is no process holding the window, so nothing is left to free.
  if (!slot.worker()) return;
  WorkerProcess& worker = *slot.worker();
  const std::string job_id = next_job_id(worker);
  json::Value request{json::Object{}};
  request.set("preparedRunId", json::Value(prepared_run_id));
  const std::string line = worker_job_line(std::move(request), job_id, "dispose_pdf_window");

  // No cancel signal is given, so only an answer, a lost worker or the silence limit ends the
  // wait.
  const Exchange x{.kind = JobKind::Dispose,
                   .silence_limit = app.environment().wait(platform::Wait::worker_silence, kSilenceLimit)};
  Answer answer = exchange(x, worker, line, job_id);
  auto& o = std::get<WorkerJobOutcome>(answer);
  if (o.kind == Kind::Completed) {
    // A completed dispose without keys clears the reported list, whereas a failed one without keys
    // leaves it untouched.
    update_pdf2zh_prepare_cache_status(app, o.cached_owner_keys.value_or(std::vector<std::string>{}));
  } else if (o.kind == Kind::JobFailed) {
    if (o.cached_owner_keys) update_pdf2zh_prepare_cache_status(app, *o.cached_owner_keys);
  } else {
    // The lost worker is removed as in the other jobs, but no replacement is requested; the next
    // prepare or render finds the slot empty and starts one.
    std::unique_ptr<WorkerProcess> dead = std::move(slot.worker());
    if (dead) kill_pdf2zh_worker_process(*dead);
    dead.reset();
    set_pdf2zh_worker_status(app, "idle", std::nullopt, std::nullopt);
    update_pdf2zh_prepare_cache_status(app, {});
  }
}

}  // namespace velmora::managed_pdf2zh
