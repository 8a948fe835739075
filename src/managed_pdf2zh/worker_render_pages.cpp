/*
 * Sends a prepared window's pages to the PDF worker, one job per page, once the units of a page
 * are all translated. `render_ready_pages` drives the rest: it builds the request from the pending
 * map, runs the job and, on success, drops the page's units from the window. The request's size is
 * counted into the shared metrics while the job runs. Translations stay in `pending` until their
 * page's job has completed, so a failed job loses none.
 */
#include "managed_pdf2zh/worker_render_pages.h"

#include <algorithm>
#include <chrono>

#include "platform/json/writer.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {

namespace {

// Stops at 0 where unsigned subtraction would wrap: minus(3, 5) is 0, not a huge count that would
// spoil the peaks.
std::uint64_t minus(std::uint64_t value, std::uint64_t by) { return value > by ? value - by : 0; }
void raise(std::uint64_t& peak, std::uint64_t value) { peak = std::max(peak, value); }

// The render job of one page, as the worker hands it on.
struct PageRenderRequest {
  std::string output_dir;
  std::vector<std::uint32_t> pages;
  std::string prepared_run_id;
  json::Value translations_by_unit_id;  // unit id -> translation, in byte order of the ids
};

}  // namespace
}  // namespace velmora::managed_pdf2zh

// A specialization must stand in a namespace enclosing its template and ahead of the `to_value`
// call that uses it, so the engine's namespace is closed here and reopened below.
template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::PageRenderRequest> {
  using T = velmora::managed_pdf2zh::PageRenderRequest;
  static constexpr std::string_view name = "PageRenderRequest";
  static constexpr auto fields = std::make_tuple(required("outputDir", &T::output_dir), required("pages", &T::pages),
                                                 required("preparedRunId", &T::prepared_run_id),
                                                 required("translationsByUnitId", &T::translations_by_unit_id));
};

namespace velmora::managed_pdf2zh {

void queue_metrics_remove_units(const std::vector<std::string>& unit_ids, PendingTranslations& pending,
                                EngineQueueMetrics& metrics) {
  platform::MutexLock lock(metrics.mutex);
  for (const std::string& id : unit_ids) {
    // An id listed twice is subtracted once: the second lookup finds it erased.
    auto it = pending.find(id);
    if (it == pending.end()) continue;
    // Measured before the erase, which invalidates `it`. Id "u1" with the text "你好" takes off 1
    // unit, 2 characters and 2 + 6 = 8 bytes.
    metrics.pending_units = minus(metrics.pending_units, 1);
    metrics.pending_chars = minus(metrics.pending_chars, unicode::scalar_count(it->second));
    metrics.pending_bytes = minus(metrics.pending_bytes, id.size() + it->second.size());
    pending.erase(it);
  }
}

pdf_pages::PdfJobError expect_worker_page_result(const WorkerJobOutcome& outcome) {
  using Kind = WorkerJobOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Completed:
      return pdf_pages::PdfJobError::generation_failed("PDF worker returned an unexpected completed outcome.");
    case Kind::Cancelled: return pdf_pages::PdfJobError::cancelled();
    case Kind::WorkerFailed:
      if (outcome.hung) return pdf_pages::PdfJobError::engine_stopped_answering(outcome.message);
      return pdf_pages::PdfJobError::engine_process_lost(outcome.message);
    case Kind::JobFailed:
    case Kind::StartFailed: break;
  }
  return pdf_pages::PdfJobError::generation_failed(outcome.message);
}

namespace {

// A page is ready when every unit on it (none at all counts) has its translation.
bool page_is_ready(const WindowPages& window, const std::vector<std::string>& unit_ids) {
  return std::all_of(unit_ids.begin(), unit_ids.end(),
                     [&](const std::string& id) { return window.pending.contains(id); });
}

// The render job of one page, with what it holds counted into the metrics' render share.
json::Value page_render_request(const WindowPages& window, std::uint32_t page, const std::vector<std::string>& unit_ids,
                                EngineQueueMetrics& metrics) {
  json::Object translations;
  // `at` throws for an absent id, so `page_is_ready` must have held. A repeated id makes one
  // entry, hence units are counted from the object, not the list.
  for (const std::string& id : unit_ids) translations.insert_or_assign(id, json::Value(window.pending.at(id)));
  std::uint64_t units = translations.size(), chars = 0;
  for (const auto& [_, text] : translations) chars += unicode::scalar_count(text.as_string());

  json::Value request = json::to_value(PageRenderRequest{unicode::lossy_utf8(window.output_dir.string()),
                                                         {page},
                                                         window.prepared_run_id,
                                                         json::Value(std::move(translations))});
  // The whole request as compact JSON, so keys, quotes and the output path count too, unlike in
  // the pending bytes. Serialized before locking, to hold the lock briefly.
  const std::uint64_t bytes = json::to_string(request, json::Style::Compact).size();

  platform::MutexLock lock(metrics.mutex);
  EngineQueuePeaks& peaks = metrics.peaks;
  metrics.render_units = units;
  metrics.render_chars = chars;
  metrics.render_bytes = bytes;
  raise(peaks.render_payload_peak_units, units);
  raise(peaks.render_payload_peak_chars, chars);
  raise(peaks.render_payload_peak_bytes, bytes);
  // The page's units are still in `pending` and count twice here, since the request has its own
  // copy: 1 queued, 5 pending and 2 in the request make 8.
  raise(peaks.combined_pending_peak_units, metrics.queue_units + metrics.pending_units + units);
  raise(peaks.combined_pending_peak_chars, metrics.queue_chars + metrics.pending_chars + chars);
  raise(peaks.combined_pending_peak_payload_bytes, metrics.queue_bytes + metrics.pending_bytes + bytes);
  return request;
}

// One render job, timed; the render share goes back to 0 whatever its outcome.
WorkerJobOutcome run_render_job(const RenderJobContext& jobs, json::Value request, RenderTimer& timer,
                                EngineQueueMetrics& metrics) {
  const auto started = std::chrono::steady_clock::now();
  WorkerJobOutcome outcome =
      worker_render_pdf_window(jobs.app, std::move(request), jobs.line_sink, jobs.on_page_result, jobs.cancel);
  {
    platform::MutexLock lock(metrics.mutex);
    metrics.render_units = metrics.render_chars = metrics.render_bytes = 0;
  }
  // Each job is cut to whole milliseconds: two jobs of 1.9 ms add 2. Failed jobs are timed and
  // counted too.
  timer.total_ms += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  timer.jobs += 1;
  return outcome;
}

}  // namespace

std::expected<void, pdf_pages::PdfJobError> render_ready_pages(const RenderJobContext& jobs, WindowPages& window,
                                                               EngineQueueMetrics& metrics) {
  for (std::uint32_t page : window.pages) {
    if (window.rendered.contains(page)) continue;
    auto found = window.page_units.find(page);
    // A copy, because the list in `page_units` is erased before its ids are used to clear
    // `pending`.
    const std::vector<std::string> unit_ids =
        found == window.page_units.end() ? std::vector<std::string>{} : found->second;
    if (!page_is_ready(window, unit_ids)) continue;
    WorkerJobOutcome outcome =
        run_render_job(jobs, page_render_request(window, page, unit_ids, metrics), window.timer, metrics);
    // The page keeps its units and translations and stays out of `rendered`, so a later call can
    // try it again.
    if (outcome.kind != WorkerJobOutcome::Kind::Completed) return std::unexpected(expect_worker_page_result(outcome));
    window.rendered.insert(page);
    window.page_units.erase(page);
    queue_metrics_remove_units(unit_ids, window.pending, metrics);
  }
  return {};
}

}  // namespace velmora::managed_pdf2zh
