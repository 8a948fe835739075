#include "managed_pdf2zh/worker_render_pages.h"

#include <algorithm>
#include <chrono>

#include "platform/json/writer.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {

namespace {

std::uint64_t minus(std::uint64_t value, std::uint64_t by) { return value > by ? value - by : 0; }
void raise(std::uint64_t& peak, std::uint64_t value) { peak = std::max(peak, value); }

}  // namespace

void queue_metrics_remove_units(const std::vector<std::string>& unit_ids, PendingTranslations& pending,
                                EngineQueueMetrics& metrics) {
  platform::MutexLock lock(metrics.mutex);
  for (const std::string& id : unit_ids) {
    auto it = pending.find(id);
    if (it == pending.end()) continue;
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
    case Kind::JobFailed:
    case Kind::WorkerFailed:
    case Kind::StartFailed: break;
  }
  return pdf_pages::PdfJobError::generation_failed(outcome.message);
}

std::expected<void, pdf_pages::PdfJobError> render_ready_pages(
    const std::string& prepared_run_id, const std::filesystem::path& output_dir,
    const std::vector<std::uint32_t>& pages, const WorkerLineSink& line_sink, const PageResultCallback& on_page_result,
    commands::AppHandle& app, std::map<std::uint32_t, std::vector<std::string>>& page_units,
    PendingTranslations& pending, EngineQueueMetrics& metrics, std::set<std::uint32_t>& rendered, RenderTimer& timer,
    const pdf_pages::CancelSignalReceiver& cancel) {
  for (std::uint32_t page : pages) {
    if (rendered.contains(page)) continue;
    auto found = page_units.find(page);
    const std::vector<std::string> unit_ids = found == page_units.end() ? std::vector<std::string>{} : found->second;
    if (std::any_of(unit_ids.begin(), unit_ids.end(), [&](const std::string& id) { return !pending.contains(id); })) {
      continue;
    }
    json::Object translations;
    for (const std::string& id : unit_ids) translations.insert_or_assign(id, json::Value(pending.at(id)));
    std::uint64_t units = translations.size(), chars = 0;
    for (const auto& [_, text] : translations) chars += unicode::scalar_count(text.as_string());

    json::Value request{json::Object{}};
    request.set("outputDir", json::Value(unicode::lossy_utf8(output_dir.string())));
    request.set("pages", json::Value(json::Array{json::Value(page)}));
    request.set("preparedRunId", json::Value(prepared_run_id));
    request.set("translationsByUnitId", json::Value(std::move(translations)));
    const std::uint64_t bytes = json::to_string(request, json::Style::Compact).size();
    {
      platform::MutexLock lock(metrics.mutex);
      metrics.render_units = units;
      metrics.render_chars = chars;
      metrics.render_bytes = bytes;
      raise(metrics.render_payload_peak_units, units);
      raise(metrics.render_payload_peak_chars, chars);
      raise(metrics.render_payload_peak_bytes, bytes);
      raise(metrics.combined_pending_peak_units, metrics.queue_units + metrics.pending_units + units);
      raise(metrics.combined_pending_peak_chars, metrics.queue_chars + metrics.pending_chars + chars);
      raise(metrics.combined_pending_peak_payload_bytes, metrics.queue_bytes + metrics.pending_bytes + bytes);
    }
    const auto started = std::chrono::steady_clock::now();
    WorkerJobOutcome outcome = worker_render_pdf_window(app, std::move(request), line_sink, on_page_result, cancel);
    {
      platform::MutexLock lock(metrics.mutex);
      metrics.render_units = metrics.render_chars = metrics.render_bytes = 0;
    }
    timer.total_ms += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    timer.jobs += 1;
    if (outcome.kind != WorkerJobOutcome::Kind::Completed) return std::unexpected(expect_worker_page_result(outcome));
    rendered.insert(page);
    page_units.erase(page);
    queue_metrics_remove_units(unit_ids, pending, metrics);
  }
  return {};
}

}  // namespace velmora::managed_pdf2zh
