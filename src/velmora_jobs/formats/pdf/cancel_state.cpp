/*
 * Both cancel entry points lock the state and end in one helper that sets the request and fires
 * the signal; the one given a job id checks the run key first. The run stays in its slot
 * afterwards, since nothing here clears it.
 */
#include "velmora_jobs/formats/pdf/cancel_state.h"

#include <unistd.h>

#include "platform/clock.h"

namespace velmora::pdf {

namespace {

// REQUIRES: state.mutex held and an active run.
void stop_active_run(ActivePdfRun& run) {
  run.cancel_requested = true;
  if (run.cancel_signal) {
    std::optional<CancelSignalSender> signal = std::move(run.cancel_signal);
    // Moving from an optional leaves it engaged, so this reset is what makes a second cancel find
    // no signal to fire.
    run.cancel_signal.reset();
    signal->fire();
  }
}

}  // namespace

std::shared_ptr<PdfTranslationCancelState> new_pdf_translation_cancel_state() {
  return std::make_shared<PdfTranslationCancelState>("session-" + std::to_string(::getpid()) + "-" +
                                                     clock::unix_ms_text());
}

void request_pdf_run_cancel(PdfTranslationCancelState& state) {
  std::lock_guard guard(state.mutex);
  if (state.active_run) stop_active_run(*state.active_run);
}

bool cancel_pdf_run_for_job(PdfTranslationCancelState& state, std::string_view job_id) {
  std::string prefix(job_id);
  // The colon keeps job "12" from matching the run key "123:de".
  prefix += ':';
  std::lock_guard guard(state.mutex);
  if (!state.active_run || !state.active_run->run_key.starts_with(prefix)) return false;
  stop_active_run(*state.active_run);
  return true;
}

}  // namespace velmora::pdf
