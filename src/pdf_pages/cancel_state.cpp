#include "pdf_pages/cancel_state.h"

#include <unistd.h>

#include "platform/clock.h"

namespace velmora::pdf_pages {

namespace {

// REQUIRES: state.mutex held and an active run.
void stop_active_run(ActivePdfRun& run) {
  run.cancel_requested = true;
  if (run.cancel_signal) {
    std::optional<CancelSignalSender> signal = std::move(run.cancel_signal);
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
  prefix += ':';
  std::lock_guard guard(state.mutex);
  if (!state.active_run || !state.active_run->run_key.starts_with(prefix)) return false;
  stop_active_run(*state.active_run);
  return true;
}

bool try_begin_pdf_run(PdfTranslationCancelState& state, std::string run_key, std::string run_id) {
  if (state.run_in_progress.exchange(true, std::memory_order_seq_cst)) return false;
  std::lock_guard guard(state.mutex);
  state.active_run = ActivePdfRun{std::move(run_key), std::move(run_id), false, std::nullopt};
  return true;
}

bool is_pdf_run_cancel_requested(PdfTranslationCancelState& state, std::string_view run_key,
                                 std::string_view run_id) {
  std::lock_guard guard(state.mutex);
  return state.active_run && state.active_run->run_key == run_key && state.active_run->run_id == run_id &&
         state.active_run->cancel_requested;
}

void set_pdf_run_waker(PdfTranslationCancelState& state, CancelSignalSender sender) {
  std::lock_guard guard(state.mutex);
  if (!state.active_run) return;  // dropping the sender stops its engine call
  if (state.active_run->cancel_requested) {
    sender.fire();
    return;
  }
  state.active_run->cancel_signal.reset();
  state.active_run->cancel_signal.emplace(std::move(sender));
}

void clear_pdf_run_waker(PdfTranslationCancelState& state) {
  std::lock_guard guard(state.mutex);
  if (state.active_run) state.active_run->cancel_signal.reset();
}

bool request_pdf_run_pause(PdfTranslationCancelState& state, std::string_view run_key,
                           const std::optional<std::string>& run_id) {
  std::lock_guard guard(state.mutex);
  if (!state.active_run || state.active_run->run_key != run_key) return false;
  if (run_id && *run_id != state.active_run->run_id) return false;
  stop_active_run(*state.active_run);
  return true;
}

bool is_active_pdf_run(PdfTranslationCancelState& state, std::string_view run_key, std::string_view run_id) {
  std::lock_guard guard(state.mutex);
  return state.active_run && state.active_run->run_key == run_key && state.active_run->run_id == run_id;
}

void end_pdf_run(PdfTranslationCancelState& state) {
  state.run_in_progress.exchange(false, std::memory_order_seq_cst);
  std::lock_guard guard(state.mutex);
  state.active_run.reset();
}

}  // namespace velmora::pdf_pages
