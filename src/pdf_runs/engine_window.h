// engine_window.h: one page window of a PDF run as an object whose methods are the engine
// call's phases.
//
// `prepare` checks the engine pack, makes the scratch folder, has the worker prepare the window,
// starts the unit task and renders the pages that have no units; `pump` takes translated units
// until the task ends; `drain` takes what the task left in the channel, judges its result and
// checks that every page was rendered; `outcome` reports the window. After a failed phase the
// caller hands the error to `give_up`, which stops the task and disposes of a prepared window.
// Everything but the unit task runs on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managed_pdf2zh/worker_jobs.h"
#include "managed_pdf2zh/worker_render_pages.h"
#include "pdf_runs/engine_call.h"
#include "pdf_runs/engine_queue.h"
#include "pdf_runs/pdf2zh_invoke.h"
#include "platform/mutex.h"
#include "pdf_pages/pdf_job_error.h"
#include "pdf_pages/run_profile.h"

namespace velmora::commands {
class AppHandle;
}
namespace velmora::pdf_pages {
class CancelSignalReceiver;
}

namespace velmora::pdf_runs {

// How the unit task ended, handed from the task to its window. Shared, because a task that was
// given up may outlive the window.
class UnitTaskEnd {
 public:
  using Result = std::expected<pdf_pages::PdfChunkRequestStats, std::string>;
  void finish(Result result);
  [[nodiscard]] bool finished();
  // Returns at the task's end or after `timeout`.
  void wait_for(std::chrono::milliseconds timeout);
  // The task's result; an empty error text before its end.
  [[nodiscard]] Result result();

 private:
  platform::Mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ GUARDED_BY(mutex_) = false;
  Result result_ GUARDED_BY(mutex_) = std::unexpected(std::string());
};

// What the window does with one received unit: keep it pending and render what became ready.
using TakeUnit = std::function<std::expected<void, pdf_pages::PdfJobError>(TranslatedUnit)>;

// The translation phase, until the unit task has ended. Each turn first looks at the cancel
// signal, then waits up to 20 ms for one unit: a cancel is seen on the turn after it fires
// however fast units come, and costs the units nothing until then. A channel that closed before
// the task's end is in only waits for that end. The cancelled error, or the first error of `take`.
[[nodiscard]] std::expected<void, pdf_pages::PdfJobError> pump_translated_units(
    UnitReceiver& receiver, const pdf_pages::CancelSignalReceiver& cancel, UnitTaskEnd& task, const TakeUnit& take);

// The drain, after the task's end: takes every unit left in the channel until it reports closed.
// The cancel signal is not looked at here; the render jobs still watch it.
[[nodiscard]] std::expected<void, pdf_pages::PdfJobError> drain_translated_units(UnitReceiver& receiver,
                                                                                 const TakeUnit& take);

class EngineWindow {
 public:
  // `cancel` and `on_page` must outlive the window.
  EngineWindow(commands::AppHandle& app, PdfEngineCallRequest request, std::filesystem::path source_pdf,
               std::filesystem::path output_dir, const pdf_pages::CancelSignalReceiver& cancel,
               const PageResultCallback& on_page);
  EngineWindow(const EngineWindow&) = delete;
  EngineWindow& operator=(const EngineWindow&) = delete;

  [[nodiscard]] std::expected<void, pdf_pages::PdfJobError> prepare();
  [[nodiscard]] std::expected<void, pdf_pages::PdfJobError> pump();
  [[nodiscard]] std::expected<void, pdf_pages::PdfJobError> drain();
  // The "render" progress event, then the window's timings, cache facts and peaks.
  [[nodiscard]] PdfEngineCallOutcome outcome();
  // Stops the unit task without waiting for it and disposes of the prepared window, if any.
  [[nodiscard]] pdf_pages::PdfJobError give_up(pdf_pages::PdfJobError error);

 private:
  [[nodiscard]] std::expected<void, pdf_pages::PdfJobError> check_engine_pack();
  [[nodiscard]] std::expected<managed_pdf2zh::PreparedPdfWindow, pdf_pages::PdfJobError> prepare_in_worker();
  [[nodiscard]] std::expected<void, pdf_pages::PdfJobError> start_unit_task(
      std::vector<pdf_pages::PdfTranslationUnit> units);
  [[nodiscard]] std::expected<void, pdf_pages::PdfJobError> render_ready_pages();
  [[nodiscard]] std::expected<void, pdf_pages::PdfJobError> take(TranslatedUnit unit);

  commands::AppHandle& app_;
  const PdfEngineCallRequest request_;
  const std::filesystem::path source_pdf_;
  const pdf_pages::CancelSignalReceiver& cancel_;
  const PageResultCallback& on_page_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point translating_since_ = started_;
  std::optional<EngineScratchDir> scratch_;  // removed with the window

  platform::Mutex lines_mutex_;
  std::deque<std::string> recent_lines_ GUARDED_BY(lines_mutex_);
  const managed_pdf2zh::WorkerLineSink line_sink_;
  std::atomic<std::uint32_t> pages_done_{0};
  const managed_pdf2zh::PageResultCallback forward_page_result_;

  managed_pdf2zh::WindowPages pages_;
  bool prepared_ = false;  // the worker holds the window: a failure disposes of it
  std::shared_ptr<EngineQueueMetrics> metrics_ = std::make_shared<EngineQueueMetrics>();
  UnitChannel channel_;
  std::shared_ptr<UnitTaskEnd> task_ = std::make_shared<UnitTaskEnd>();
  // The unit task reads it before every request.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  PdfEngineCallOutcome outcome_;  // filled in as the phases go
};

}  // namespace velmora::pdf_runs
