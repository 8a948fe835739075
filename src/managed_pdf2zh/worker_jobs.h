// worker_jobs.h: the application's side of the worker's three jobs: prepare a page window,
// render one page of a prepared window, dispose of a prepared window.
//
// A job holds the worker slot from before any start to its end, so the worker never has more
// than one job line in flight. It starts a worker when the slot is empty (even after a stop),
// numbers the job "wjob-N" (N from 1 for each new worker), writes one compact line with sorted
// keys, and reads events until the answer with its id. A worker that can no longer be trusted
// (`fatal`, output ended, a failed write, a cancel, five minutes during a job without an event of
// that job or a standard-error line: env's Wait::worker_silence) is killed, the status turns "idle", and
// unless the stop flag is set a fresh worker starts in the background. The callbacks run on the
// job's own thread while the slot is held; they must not take the slot themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "pdf_pages/worker_exchange.h"

namespace velmora::commands {
class AppHandle;
}
namespace velmora::pdf_pages {
class CancelSignalReceiver;
}

namespace velmora::managed_pdf2zh {

struct PreparedPdfWindow {
  pdf_pages::PreparedPdfRun prepared_run;
  std::vector<pdf_pages::PdfTranslationUnit> units;  // empty when the answer had none
  bool cache_hit = false;
  std::string cache_tier = "miss";
  pdf_pages::PdfPrepareTimings timings_ms;  // zeros when the answer had none
  std::vector<std::string> cached_owner_keys;
};

struct WorkerJobOutcome {
  enum class Kind : std::uint8_t {
    Completed,     // the render job's `done`
    Cancelled,     // the cancel signal fired or its sender was dropped
    JobFailed,     // the worker reported the job failed; the worker stays
    WorkerFailed,  // the worker was killed: `fatal`, output ended, the write failed, or it fell silent
    StartFailed,   // no worker ran and none could be started
  };
  Kind kind = Kind::Completed;
  std::string message;
  std::optional<std::vector<std::string>> cached_owner_keys;  // JobFailed only
  bool hung = false;  // WorkerFailed only: killed for its silence, not ended by itself
};

using WorkerLineSink = std::function<void(std::string_view line)>;
using PageResultCallback = std::function<void(const pdf_pages::PdfPageResult&)>;

// `request` holds the prepare command's fields (file, outputDir, tmpDir, pages, langIn, langOut,
// thread, cacheKey, cacheOwnerKey, options); `id` and `cmd` are set here.
[[nodiscard]] std::expected<PreparedPdfWindow, WorkerJobOutcome> worker_prepare_pdf_window(
    commands::AppHandle& app, json::Value request, const WorkerLineSink& line_sink,
    const pdf_pages::CancelSignalReceiver& cancel);

// `request` holds preparedRunId, outputDir, pages (one page) and translationsByUnitId. Each page
// result of the job reaches `on_page_result` as it arrives. Completed, or one of the failures.
[[nodiscard]] WorkerJobOutcome worker_render_pdf_window(commands::AppHandle& app, json::Value request,
                                                        const WorkerLineSink& line_sink,
                                                        const PageResultCallback& on_page_result,
                                                        const pdf_pages::CancelSignalReceiver& cancel);

// Frees a prepared window in the worker; starts no worker. The caller learns nothing: a failure
// shows only in the worker status and the prepare-cache status.
void worker_dispose_pdf_window(commands::AppHandle& app, const std::string& prepared_run_id);

// The command line of a job: `request` with `id` and `cmd` set, compact with sorted keys, "\n".
[[nodiscard]] std::string worker_job_line(json::Value request, std::string_view id, std::string_view cmd);

}  // namespace velmora::managed_pdf2zh
