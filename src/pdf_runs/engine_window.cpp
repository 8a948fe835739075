/*
 * Carries one window of pages from layout to rendered output. prepare() has the worker lay out the
 * pages and starts the unit task on a pool thread; pump() then takes units from the channel on the
 * calling thread and renders pages as they become complete. drain() collects what was still queued
 * and checks that no page is missing, after which outcome() hands over the figures. The calls must
 * come in that order, with give_up() in place of the rest after a failure. The task shares its end
 * state and stop flag with the window.
 */
#include "pdf_runs/engine_window.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/app_handle.h"
#include "managed_pdf2zh/pack_paths.h"
#include "pdf_runs/run_journal.h"
#include "pdf_runs/unit_translation.h"
#include "platform/worker_pools.h"
#include "platform/try.h"
#include "pdf_pages/cancel_signal.h"

namespace velmora::pdf_runs {

namespace fs = std::filesystem;
using pdf_pages::PdfJobError;

namespace {

constexpr std::string_view kMissingLayoutModel = "PDF 版面处理组件缺少内置 ONNX 版面模型，请更新 PDF 组件。";
// Also bounds how long an idle pump goes without looking at the cancel signal.
constexpr std::chrono::milliseconds kTranslationTurn{20};
// A retry interval, not a limit: the drain loops again when a wait ends empty.
constexpr std::chrono::milliseconds kDrainWait{1000};
// Once this many units wait, for example during a long render, the unit task blocks in send until
// the call takes one.
constexpr std::size_t kChannelCapacity = 32;

}  // namespace

// Result and flag are set under one lock, so whoever sees finished() return true also finds the
// result in place.
void UnitTaskEnd::finish(Result result) {
  platform::MutexLock guard(mutex_);
  result_ = std::move(result);
  finished_ = true;
  finished_cv_.notify_all();
}

bool UnitTaskEnd::finished() {
  platform::MutexLock guard(mutex_);
  return finished_;
}

// Returns on the finish or on the timeout without saying which, so the caller has to ask
// finished() again.
void UnitTaskEnd::wait_for(std::chrono::milliseconds timeout) {
  platform::MutexLock lock(mutex_);
  lock.wait_for(finished_cv_, timeout, [&] {
    mutex_.assert_held();
    return finished_;
  });
}

UnitTaskEnd::Result UnitTaskEnd::result() {
  platform::MutexLock guard(mutex_);
  return result_;
}

// Loops until the task has finished and a receive brought nothing. A unit sent just after a
// receive timed out, but before the task finished, can remain queued here; the drain that follows
// picks it up.
std::expected<void, PdfJobError> pump_translated_units(UnitReceiver& receiver,
                                                       const pdf_pages::CancelSignalReceiver& cancel, UnitTaskEnd& task,
                                                       const TakeUnit& take) {
  for (;;) {
    if (cancel.is_complete()) return std::unexpected(PdfJobError::cancelled());
    TranslatedUnit unit;
    const UnitReceiver::Status status = receiver.receive_for(kTranslationTurn, unit);
    if (status == UnitReceiver::Status::Received) {
      VELMORA_TRY(take(std::move(unit)));
    } else if (task.finished()) {
      return {};
    } else if (status == UnitReceiver::Status::Closed) {
      // A closed channel makes receive_for return at once, so without this wait the loop would
      // spin until the task stored its result.
      task.wait_for(kTranslationTurn);
    }
  }
}

// Ends only when the channel is closed, so the sender must be gone or on its way out. It does not
// look at the cancel signal.
std::expected<void, PdfJobError> drain_translated_units(UnitReceiver& receiver, const TakeUnit& take) {
  for (;;) {
    TranslatedUnit unit;
    const UnitReceiver::Status status = receiver.receive_for(kDrainWait, unit);
    if (status == UnitReceiver::Status::Closed) return {};
    if (status == UnitReceiver::Status::Received) VELMORA_TRY(take(std::move(unit)));
  }
}

EngineWindow::EngineWindow(commands::AppHandle& app, PdfEngineCallRequest request, fs::path source_pdf,
                           fs::path output_dir, const pdf_pages::CancelSignalReceiver& cancel,
                           const PageResultCallback& on_page)
    : app_(app),
      request_(std::move(request)),
      source_pdf_(std::move(source_pdf)),
      cancel_(cancel),
      on_page_(on_page),
      line_sink_([this](std::string_view line) {
        platform::MutexLock guard(lines_mutex_);
        push_recent_line(recent_lines_, line);
      }),
      forward_page_result_([this](const pdf_pages::PdfPageResult& result) {
        pages_done_.fetch_add(1);
        if (on_page_) on_page_(result);
      }),
      channel_(bounded_engine_channel(kChannelCapacity, metrics_)) {
  pages_.output_dir = std::move(output_dir);
}

std::expected<void, PdfJobError> EngineWindow::prepare() {
  VELMORA_TRY(check_engine_pack());
  VELMORA_TRY_ASSIGN(EngineScratchDir scratch, create_engine_scratch_dir(app_));
  // Kept as a member because prepare_in_worker() reads the path for the job and the folder has to
  // outlast this method.
  scratch_.emplace(std::move(scratch));
  // The warm-up time covers the cache key, the fingerprint and the worker's layout, but not the
  // pack check above.
  const auto key_started = std::chrono::steady_clock::now();
  VELMORA_TRY_ASSIGN(managed_pdf2zh::PreparedPdfWindow prepared, prepare_in_worker());
  outcome_.warmup_ms = elapsed_ms_since(key_started);
  emit_engine_progress(app_, request_.job_id, "translate", 20, "正在翻译 PDF 文本单元…", request_.window, 0);

  translating_since_ = std::chrono::steady_clock::now();
  pages_.prepared_run_id = prepared.prepared_run.prepared_run_id;
  pages_.pages = prepared.prepared_run.pages;
  // Must run before the units are moved into the task below.
  pages_.page_units = build_unit_ids_by_page(pages_.pages, prepared.units);
  // Set before the task starts, so that if the start fails give_up() already disposes of the
  // window in the worker.
  prepared_ = true;
  outcome_.prepare_cache_tier = std::move(prepared.cache_tier);
  outcome_.prepare_cache_hit = prepared.cache_hit;
  outcome_.prepare_timings_ms = prepared.timings_ms;
  VELMORA_TRY(start_unit_task(std::move(prepared.units)));
  // Only pages without units are ready yet; they need not wait for the first unit.
  return render_ready_pages();
}

std::expected<void, PdfJobError> EngineWindow::check_engine_pack() {
  {
    // One level only: the run made the chunk's folder, and a job deleted meanwhile stays gone.
    std::error_code ec;
    // An existing folder is not an error, but a missing parent is, which ends the call here.
    fs::create_directory(pages_.output_dir, ec);
    if (ec) return std::unexpected(PdfJobError::read_failed("无法创建 PDF engine 输出目录: " + ec.message()));
  }
  emit_engine_progress(app_, request_.job_id, "warmup", 0, "正在准备 PDF engine…", request_.window, 0);
  auto pack = managed_pdf2zh::resolve_pdf2zh_paths(app_);
  if (!pack) return std::unexpected(PdfJobError::runtime_not_ready(pack.error()));
  if (!pack->ready) return std::unexpected(PdfJobError::runtime_not_ready(pack->message));
  // The model is checked on its own because a pack can report itself ready and still have no
  // layout model.
  if (!pack->model) return std::unexpected(PdfJobError::runtime_not_ready(std::string(kMissingLayoutModel)));
  return {};
}

std::expected<managed_pdf2zh::PreparedPdfWindow, PdfJobError> EngineWindow::prepare_in_worker() {
  // The key is built from the source, the pages and both languages, and it selects the cache
  // folder passed to the worker.
  VELMORA_TRY_ASSIGN(const std::string key,
                     build_prepare_cache_key(source_pdf_, request_.pages, request_.source_lang, request_.target_lang));
  VELMORA_TRY_ASSIGN(const fs::path cache_dir, pdf_prepare_cache_dir(source_pdf_, key));
  const std::string fingerprint = read_source_fingerprint(source_pdf_);
  json::Value job = build_prepare_job({key, request_.job_id, source_pdf_, request_.source_lang, request_.target_lang,
                                       cache_dir, fingerprint, pages_.output_dir, request_.pages, scratch_->path()});
  auto prepared = managed_pdf2zh::worker_prepare_pdf_window(app_, std::move(job), line_sink_, cancel_);
  if (!prepared) return std::unexpected(managed_pdf2zh::expect_worker_page_result(prepared.error()));
  return std::move(*prepared);
}

// Moves the channel's sender into the task, so the task's end of the channel lives and dies with
// the translation. The environment and guards go in as plain pointers and must outlive the task,
// even one left behind by a failed call.
std::expected<void, PdfJobError> EngineWindow::start_unit_task(std::vector<pdf_pages::PdfTranslationUnit> units) {
  // The task owns what it uses: a failed call gives it up without joining it.
  const bool spawned = app_.worker_pools().spawn(
      [task = task_, stop = stop_, sender = std::move(channel_.sender), provider = request_.provider,
       source = request_.source_lang, target = request_.target_lang, units = std::move(units),
       env = &app_.environment(), guards = &rwkv_api::app_endpoint_guards(app_)]() mutable {
        task->finish(translate_pdf_units(std::move(sender), *stop, std::move(provider), std::move(source),
                                         std::move(target), std::move(units), *env, *guards));
      });
  // Has to fail here: with no task running, nothing would ever call finish(), and the pump waits
  // for that.
  if (!spawned) return std::unexpected(PdfJobError::generation_failed("PDF unit translation task failed: not started"));
  return {};
}

std::expected<void, PdfJobError> EngineWindow::render_ready_pages() {
  return managed_pdf2zh::render_ready_pages({app_, line_sink_, forward_page_result_, cancel_}, pages_, *metrics_);
}

// Stores the unit first, as the render pass looks in the pending map. If page 3 needs a and b,
// taking a renders nothing, and taking b makes the page ready.
std::expected<void, PdfJobError> EngineWindow::take(TranslatedUnit unit) {
  insert_pending_translation(pages_.pending, *metrics_, std::move(unit));
  return render_ready_pages();
}

std::expected<void, PdfJobError> EngineWindow::pump() {
  return pump_translated_units(channel_.receiver, cancel_, *task_,
                               [this](TranslatedUnit unit) { return take(std::move(unit)); });
}

std::expected<void, PdfJobError> EngineWindow::drain() {
  VELMORA_TRY(drain_translated_units(channel_.receiver, [this](TranslatedUnit unit) { return take(std::move(unit)); }));
  // Looked at only after the drain, so pages completed by units sent before a task error are still
  // rendered and reported.
  UnitTaskEnd::Result result = task_->result();
  if (!result) return std::unexpected(PdfJobError::generation_failed(result.error()));
  outcome_.request_stats = std::move(*result);
  VELMORA_TRY(render_ready_pages());
  std::vector<std::uint32_t> missing;
  // Success means that no page was skipped. With pages 3, 4 and 5 and only 3 and 5 rendered, the
  // call fails and names [4].
  for (std::uint32_t page : pages_.pages) {
    if (!pages_.rendered.contains(page)) missing.push_back(page);
  }
  if (missing.empty()) return {};
  return std::unexpected(PdfJobError::generation_failed(
      fmt::format("PDF unit translation finished but {} page(s) were not ready to render: [{}]", missing.size(),
                  fmt::join(missing, ", "))));
}

// Call it once, after a successful drain, since it moves the collected figures out of the window.
PdfEngineCallOutcome EngineWindow::outcome() {
  emit_engine_progress(app_, request_.job_id, "render", 100, "译文 PDF 页面已生成。", request_.window,
                       pages_done_.load());
  outcome_.process_ms = std::max(elapsed_ms_since(started_), elapsed_ms_since(translating_since_));
  outcome_.render_ms = pages_.timer.total_ms;
  outcome_.render_call_count = pages_.timer.jobs;
  {
    platform::MutexLock lock(metrics_->mutex);
    outcome_.peaks = metrics_->peaks;
  }
  return std::move(outcome_);
}

PdfJobError EngineWindow::give_up(PdfJobError error) {
  // The flag alone cannot reach a task blocked in send on a full channel; closing the receiver
  // wakes it and makes that send return false.
  stop_->store(true);
  channel_.receiver.close();
  // Before a successful prepare there is no run id to dispose of.
  if (prepared_) managed_pdf2zh::worker_dispose_pdf_window(app_, pages_.prepared_run_id);
  return error;
}

}  // namespace velmora::pdf_runs
