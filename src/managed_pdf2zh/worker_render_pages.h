// worker_render_pages.h: rendering the pages of a prepared window whose units are all
// translated, one render job per page, while the window's units are still being translated.
//
// Also the measures of translated text held in memory during one engine call
// (`EngineQueueMetrics`: the translation queue, the pending-translation map and the render
// payload in flight, with their peaks), shared with the unit translation task under its lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "managed_pdf2zh/worker_jobs.h"
#include "platform/json/record.h"
#include "platform/mutex.h"
#include "pdf_pages/pdf_job_error.h"

namespace velmora::managed_pdf2zh {

// The highest amounts seen in one engine call, as its outcome reports them.
struct EngineQueuePeaks {
  std::uint64_t translation_queue_capacity_units = 32;
  std::uint64_t translation_queue_peak_units = 0;
  std::uint64_t translation_queue_peak_payload_bytes = 0;
  std::uint64_t pending_translation_map_peak_units = 0;
  std::uint64_t pending_translation_map_peak_chars = 0;
  std::uint64_t pending_translation_map_peak_payload_bytes = 0;
  std::uint64_t render_payload_peak_units = 0;
  std::uint64_t render_payload_peak_chars = 0;
  std::uint64_t render_payload_peak_bytes = 0;
  std::uint64_t combined_pending_peak_units = 0;
  std::uint64_t combined_pending_peak_chars = 0;
  std::uint64_t combined_pending_peak_payload_bytes = 0;
};

// Characters are Unicode scalar values; a unit's payload is its id's bytes plus its text's.
struct EngineQueueMetrics {
  platform::Mutex mutex;  // held only for counter updates
  std::uint64_t queue_units GUARDED_BY(mutex) = 0;
  std::uint64_t queue_chars GUARDED_BY(mutex) = 0;
  std::uint64_t queue_bytes GUARDED_BY(mutex) = 0;
  std::uint64_t pending_units GUARDED_BY(mutex) = 0;
  std::uint64_t pending_chars GUARDED_BY(mutex) = 0;
  std::uint64_t pending_bytes GUARDED_BY(mutex) = 0;
  std::uint64_t render_units GUARDED_BY(mutex) = 0;
  std::uint64_t render_chars GUARDED_BY(mutex) = 0;
  std::uint64_t render_bytes GUARDED_BY(mutex) = 0;
  EngineQueuePeaks peaks GUARDED_BY(mutex);
};

// Unit id -> its finished translation, ordered by unit id.
using PendingTranslations = std::map<std::string, std::string>;

// Removes each of `unit_ids` found in `pending`, lowering the pending measures (never below 0).
void queue_metrics_remove_units(const std::vector<std::string>& unit_ids, PendingTranslations& pending,
                                EngineQueueMetrics& metrics);

struct RenderTimer {
  std::uint64_t total_ms = 0;
  std::uint32_t jobs = 0;
};

// The pages of one prepared window and how far their rendering has come. Only the engine
// call's task touches it.
struct WindowPages {
  std::string prepared_run_id;
  std::filesystem::path output_dir;
  std::vector<std::uint32_t> pages;                              // in the order to render
  std::map<std::uint32_t, std::vector<std::string>> page_units;  // a rendered page leaves
  PendingTranslations pending;
  std::set<std::uint32_t> rendered;
  RenderTimer timer;
};

// What every render job of a window is run with; the caller keeps them alive.
struct RenderJobContext {
  commands::AppHandle& app;
  const WorkerLineSink& line_sink;
  const PageResultCallback& on_page_result;
  const pdf_pages::CancelSignalReceiver& cancel;
};

// A job outcome other than success as the run's error: the cancelled kind, or generation
// failure with the outcome's message (marked engine_lost when the worker was lost).
pdf_pages::PdfJobError expect_worker_page_result(const WorkerJobOutcome& outcome);

// Walks `window.pages` in order and renders each page not yet rendered whose units (none counts
// as ready) all have a pending translation. A rendered page joins `rendered` and leaves
// `page_units`, and its translations leave `pending`. The first job that does not complete ends
// the call with its error; later pages are not tried.
[[nodiscard]] std::expected<void, pdf_pages::PdfJobError> render_ready_pages(const RenderJobContext& jobs,
                                                                             WindowPages& window,
                                                                             EngineQueueMetrics& metrics);

}  // namespace velmora::managed_pdf2zh

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::EngineQueuePeaks> {
  using T = velmora::managed_pdf2zh::EngineQueuePeaks;
  static constexpr std::string_view name = "EngineQueuePeaks";
  static constexpr auto fields =
      std::make_tuple(required("translationQueueCapacityUnits", &T::translation_queue_capacity_units),
                      required("translationQueuePeakUnits", &T::translation_queue_peak_units),
                      required("translationQueuePeakPayloadBytes", &T::translation_queue_peak_payload_bytes),
                      required("pendingTranslationMapPeakUnits", &T::pending_translation_map_peak_units),
                      required("pendingTranslationMapPeakChars", &T::pending_translation_map_peak_chars),
                      required("pendingTranslationMapPeakPayloadBytes", &T::pending_translation_map_peak_payload_bytes),
                      required("renderPayloadPeakUnits", &T::render_payload_peak_units),
                      required("renderPayloadPeakChars", &T::render_payload_peak_chars),
                      required("renderPayloadPeakBytes", &T::render_payload_peak_bytes),
                      required("combinedPendingPeakUnits", &T::combined_pending_peak_units),
                      required("combinedPendingPeakChars", &T::combined_pending_peak_chars),
                      required("combinedPendingPeakPayloadBytes", &T::combined_pending_peak_payload_bytes));
};
