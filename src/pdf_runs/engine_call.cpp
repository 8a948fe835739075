#include "pdf_runs/engine_call.h"

#include <condition_variable>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/app_handle.h"
#include "managed_pdf2zh/pack_paths.h"
#include "managed_pdf2zh/worker_jobs.h"
#include "managed_pdf2zh/worker_render_pages.h"
#include "pdf_runs/engine_queue.h"
#include "pdf_runs/run_journal.h"
#include "pdf_runs/unit_translation.h"
#include "platform/async_runtime.h"
#include "platform/mutex.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "pdf_pages/cancel_signal.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;
using managed_pdf2zh::WorkerJobOutcome;

constexpr std::string_view kMissingLayoutModel = "PDF 版面处理组件缺少内置 ONNX 版面模型，请更新 PDF 组件。";

// The unit task's result, handed over once it ends.
struct UnitTaskResult {
  platform::Mutex mutex;
  std::condition_variable finished_cv;
  bool finished GUARDED_BY(mutex) = false;
  std::expected<pdf_pages::PdfChunkRequestStats, std::string> outcome GUARDED_BY(mutex) =
      std::unexpected(std::string());
};

}  // namespace

std::map<std::uint32_t, std::vector<std::string>> build_unit_ids_by_page(
    const std::vector<std::uint32_t>& window_pages, const std::vector<pdf_pages::PdfTranslationUnit>& units) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  for (std::uint32_t page : window_pages) out[page];
  for (const pdf_pages::PdfTranslationUnit& unit : units) out[unit.page_number].push_back(unit.unit_id);
  return out;
}

std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError> invoke_pdf_engine_window(
    commands::AppHandle& app, PdfEngineCallRequest request, const fs::path& source_pdf, const fs::path& output_dir,
    const pdf_pages::CancelSignalReceiver& cancel, const PageResultCallback& on_page) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    // One level only: the run made the chunk's folder, and a job deleted meanwhile stays gone.
    std::error_code ec;
    fs::create_directory(output_dir, ec);
    if (ec)
      return std::unexpected(pdf_pages::PdfJobError::read_failed("无法创建 PDF engine 输出目录: " + ec.message()));
  }
  emit_engine_progress(app, request.job_id, "warmup", 0, "正在准备 PDF engine…", request.window, 0);
  auto pack = managed_pdf2zh::resolve_pdf2zh_paths(app);
  if (!pack) return std::unexpected(pdf_pages::PdfJobError::runtime_not_ready(pack.error()));
  if (!pack->ready) return std::unexpected(pdf_pages::PdfJobError::runtime_not_ready(pack->message));
  if (!pack->model) return std::unexpected(pdf_pages::PdfJobError::runtime_not_ready(std::string(kMissingLayoutModel)));
  VELMORA_TRY_ASSIGN(const EngineScratchDir scratch, create_engine_scratch_dir(app));

  std::atomic<std::uint32_t> pages_done{0};
  std::deque<std::string> recent_lines;
  platform::Mutex lines_mutex;
  const managed_pdf2zh::WorkerLineSink line_sink = [&](std::string_view line) {
    platform::MutexLock guard(lines_mutex);
    push_recent_line(recent_lines, line);
  };
  const auto t1 = std::chrono::steady_clock::now();

  VELMORA_TRY_ASSIGN(const std::string key,
                     build_prepare_cache_key(source_pdf, request.pages, request.source_lang, request.target_lang));
  VELMORA_TRY_ASSIGN(const fs::path cache_dir, pdf_prepare_cache_dir(source_pdf, key));
  const std::string fingerprint = read_source_fingerprint(source_pdf);

  json::Value job = build_prepare_job({key, request.job_id, source_pdf, request.source_lang, request.target_lang,
                                       cache_dir, fingerprint, output_dir, request.pages, scratch.path()});

  auto prepared = managed_pdf2zh::worker_prepare_pdf_window(app, std::move(job), line_sink, cancel);
  if (!prepared) return std::unexpected(managed_pdf2zh::expect_worker_page_result(prepared.error()));
  const std::uint64_t warmup_ms = elapsed_ms_since(t1);
  emit_engine_progress(app, request.job_id, "translate", 20, "正在翻译 PDF 文本单元…", request.window, 0);

  const auto t2 = std::chrono::steady_clock::now();
  const std::vector<std::uint32_t> window_pages = prepared->prepared_run.pages;
  const std::string prepared_run_id = prepared->prepared_run.prepared_run_id;
  auto units_by_page = build_unit_ids_by_page(window_pages, prepared->units);
  PendingTranslations pending;
  auto metrics = std::make_shared<EngineQueueMetrics>();
  std::set<std::uint32_t> rendered;
  managed_pdf2zh::RenderTimer render_timer;
  const managed_pdf2zh::PageResultCallback forward = [&](const pdf_pages::PdfPageResult& result) {
    pages_done.fetch_add(1);
    if (on_page) on_page(result);
  };
  auto render_ready_pages = [&] {
    return managed_pdf2zh::render_ready_pages(prepared_run_id, output_dir, window_pages, line_sink, forward, app,
                                              units_by_page, pending, *metrics, rendered, render_timer, cancel);
  };

  auto channel = bounded_engine_channel(32, metrics);
  auto task = std::make_shared<UnitTaskResult>();
  // The task may outlive a failed call (it is given up, not joined): it owns what it uses.
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  const bool spawned = app.runtime().spawn(
      [task, stop_flag, sender = std::move(channel.sender), provider = request.provider, source = request.source_lang,
       target = request.target_lang, units = std::move(prepared->units), env = &app.environment()]() mutable {
        auto outcome = translate_pdf_units(std::move(sender), *stop_flag, std::move(provider), std::move(source),
                                           std::move(target), std::move(units), *env);
        platform::MutexLock guard(task->mutex);
        task->outcome = std::move(outcome);
        task->finished = true;
        task->finished_cv.notify_all();
      });

  auto give_up = [&](pdf_pages::PdfJobError error) -> std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError> {
    stop_flag->store(true);
    channel.receiver.close();
    managed_pdf2zh::worker_dispose_pdf_window(app, prepared_run_id);
    return std::unexpected(std::move(error));
  };
  if (!spawned)
    return give_up(pdf_pages::PdfJobError::generation_failed("PDF unit translation task failed: not started"));

  auto receive_one = [&](const TranslatedUnit& unit) -> std::expected<void, pdf_pages::PdfJobError> {
    insert_pending_translation(pending, *metrics, unit);
    return render_ready_pages();
  };

  if (auto first = render_ready_pages(); !first) return give_up(first.error());

  // Translation phase: units, the task's end or the cancel signal, none preferred.
  std::minstd_rand random(static_cast<unsigned>(t0.time_since_epoch().count()));
  for (;;) {
    const bool cancel_first = random() % 2 == 0;
    if (cancel_first && cancel.is_complete()) return give_up(pdf_pages::PdfJobError::cancelled());
    TranslatedUnit unit;
    auto status = channel.receiver.receive_for(std::chrono::milliseconds(20), unit);
    if (status == UnitReceiver::Status::Received) {
      if (auto rendered_ok = receive_one(unit); !rendered_ok) return give_up(rendered_ok.error());
      continue;
    }
    if (!cancel_first && cancel.is_complete()) return give_up(pdf_pages::PdfJobError::cancelled());
    {
      platform::MutexLock guard(task->mutex);
      if (task->finished) break;
    }
    if (status == UnitReceiver::Status::Closed) {
      platform::MutexLock lock(task->mutex);
      lock.wait_for(task->finished_cv, std::chrono::milliseconds(20), [&] {
        task->mutex.assert_held();
        return task->finished;
      });
    }
  }
  // Drain: what the task sent before it ended.
  for (;;) {
    TranslatedUnit unit;
    auto status = channel.receiver.receive_for(std::chrono::milliseconds(1000), unit);
    if (status == UnitReceiver::Status::Closed) break;
    if (status == UnitReceiver::Status::Empty) continue;
    if (auto rendered_ok = receive_one(unit); !rendered_ok) return give_up(rendered_ok.error());
  }
  std::expected<pdf_pages::PdfChunkRequestStats, std::string> task_outcome = [&] {
    platform::MutexLock guard(task->mutex);
    return task->outcome;
  }();
  if (!task_outcome) return give_up(pdf_pages::PdfJobError::generation_failed(task_outcome.error()));
  if (auto last = render_ready_pages(); !last) return give_up(last.error());
  std::vector<std::uint32_t> missing;
  for (std::uint32_t page : window_pages) {
    if (!rendered.contains(page)) missing.push_back(page);
  }
  if (!missing.empty()) {
    return give_up(pdf_pages::PdfJobError::generation_failed(
        fmt::format("PDF unit translation finished but {} page(s) were not ready to render: [{}]", missing.size(),
                    fmt::join(missing, ", "))));
  }
  emit_engine_progress(app, request.job_id, "render", 100, "译文 PDF 页面已生成。", request.window, pages_done.load());

  PdfEngineCallOutcome out;
  out.prepare_cache_tier = prepared->cache_tier;
  out.request_stats = std::move(*task_outcome);
  out.warmup_ms = warmup_ms;
  out.process_ms = std::max(elapsed_ms_since(t0), elapsed_ms_since(t2));
  out.prepare_timings_ms = prepared->timings_ms;
  out.render_ms = render_timer.total_ms;
  out.render_call_count = render_timer.jobs;
  out.prepare_cache_hit = prepared->cache_hit;
  EngineQueueMetrics& m = *metrics;
  platform::MutexLock lock(m.mutex);
  out.translation_queue_capacity_units = m.translation_queue_capacity_units;
  out.translation_queue_peak_units = m.translation_queue_peak_units;
  out.translation_queue_peak_payload_bytes = m.translation_queue_peak_payload_bytes;
  out.pending_translation_map_peak_units = m.pending_translation_map_peak_units;
  out.pending_translation_map_peak_chars = m.pending_translation_map_peak_chars;
  out.pending_translation_map_peak_payload_bytes = m.pending_translation_map_peak_payload_bytes;
  out.render_payload_peak_units = m.render_payload_peak_units;
  out.render_payload_peak_chars = m.render_payload_peak_chars;
  out.render_payload_peak_bytes = m.render_payload_peak_bytes;
  out.combined_pending_peak_units = m.combined_pending_peak_units;
  out.combined_pending_peak_chars = m.combined_pending_peak_chars;
  out.combined_pending_peak_payload_bytes = m.combined_pending_peak_payload_bytes;
  return out;
}

}  // namespace velmora::pdf_runs
