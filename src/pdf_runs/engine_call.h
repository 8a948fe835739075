// engine_call.h: one page window of a PDF run through the engine worker and the providers.
//
// The worker prepares the window and lists its text units; a unit task translates them while
// the call has the worker render every page whose units are all back, one page per render job,
// and hands each page result to the run's callback as the worker reports it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pdf_runs/engine_queue.h"
#include "pdf_runs/pdf2zh_invoke.h"
#include "pdf_runs/run_provider.h"
#include "pdf_pages/run_profile.h"
#include "pdf_pages/worker_exchange.h"

namespace velmora::pdf_runs {

struct PdfEngineCallRequest {
  std::string job_id;
  std::string source_lang;
  std::string target_lang;
  std::optional<std::vector<std::uint32_t>> pages;
  PdfRunProvider provider;
  EngineProgressWindow window;
};

struct PdfEngineCallOutcome {
  std::string prepare_cache_tier;  // "miss", "memory" or "disk"
  pdf_pages::PdfChunkRequestStats request_stats;
  std::uint64_t warmup_ms = 0;
  std::uint64_t process_ms = 0;
  pdf_pages::PdfPrepareTimings prepare_timings_ms;
  std::uint64_t render_ms = 0;
  EngineQueuePeaks peaks;  // the capacity and the highest amounts held
  std::uint32_t render_call_count = 0;
  bool prepare_cache_hit = false;
};

using PageResultCallback = std::function<void(pdf_pages::PdfPageResult)>;

}  // namespace velmora::pdf_runs

namespace velmora::commands {
class AppHandle;
}
namespace velmora::pdf_pages {
class CancelSignalReceiver;
}

namespace velmora::pdf_runs {

inline constexpr std::uint64_t kMaxPrepareCacheBytes = std::uint64_t{256} << 20;

// One window: prepared, translated and rendered, or the error. A success leaves the prepared
// window in the worker's memory for a later prepare of the same window; a failure after the
// prepare disposes of it. The cancel signal stops the call (a render in flight kills its worker).
// The engine fills the job's prepare cache as it likes: past kMaxPrepareCacheBytes the call
// clears it, on every path (the next prepare lays the window out again).
[[nodiscard]] std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError> invoke_pdf_engine_window(
    commands::AppHandle& app, PdfEngineCallRequest request, const std::filesystem::path& source_pdf,
    const std::filesystem::path& output_dir, const pdf_pages::CancelSignalReceiver& cancel,
    const PageResultCallback& on_page);

// Page number -> unit ids; every window page has an entry, possibly empty.
[[nodiscard]] std::map<std::uint32_t, std::vector<std::string>> build_unit_ids_by_page(
    const std::vector<std::uint32_t>& window_pages, const std::vector<pdf_pages::PdfTranslationUnit>& units);

}  // namespace velmora::pdf_runs
