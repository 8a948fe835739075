/*
 * Admits one run at a time and routes stop requests to it. admit_run() claims an atomic flag, then
 * fills `active_run_` under the lock; queries and cancels match that entry by key, id or job
 * prefix. A stop sets `cancel_requested` for a run that polls and fires the stored signal for one
 * blocked in an engine call.
 */
#include "pdf_pages/cancel_state.h"

#include <unistd.h>

namespace velmora::pdf_pages {

std::shared_ptr<PdfTranslationCancelState> new_pdf_translation_cancel_state(const platform::Environment& env) {
  return std::make_shared<PdfTranslationCancelState>("session-" + std::to_string(::getpid()) + "-" +
                                                     env.unix_ms_text());
}

void PdfTranslationCancelState::stop(ActivePdfRun& run) {
  run.cancel_requested = true;
  if (run.cancel_signal) {
    std::optional<CancelSignalSender> signal = std::move(run.cancel_signal);
    // Moving out of an optional leaves it engaged, holding a spent sender; the reset empties it,
    // so a second stop finds nothing to fire.
    run.cancel_signal.reset();
    signal->fire();
  }
}

bool PdfTranslationCancelState::is_live_run(std::string_view run_key, std::string_view run_id) const {
  platform::MutexLock guard(mutex_);
  return active_run_ && active_run_->run_key == run_key && active_run_->run_id == run_id;
}

bool PdfTranslationCancelState::has_job_run(std::string_view job_id) const {
  platform::MutexLock guard(mutex_);
  // The length test keeps the index in range, and the colon test keeps job `ab` from matching the
  // key `abc:en`.
  return active_run_ && active_run_->run_key.size() > job_id.size() && active_run_->run_key.starts_with(job_id) &&
         active_run_->run_key[job_id.size()] == ':';
}

void PdfTranslationCancelState::cancel_active_run() {
  platform::MutexLock guard(mutex_);
  if (active_run_) stop(*active_run_);
}

bool PdfTranslationCancelState::cancel_run(std::string_view run_key, const std::optional<std::string>& run_id) {
  platform::MutexLock guard(mutex_);
  if (!active_run_ || active_run_->run_key != run_key) return false;
  if (run_id && *run_id != active_run_->run_id) return false;
  stop(*active_run_);
  return true;
}

bool PdfTranslationCancelState::admit_run(const std::string& run_key, const std::string& run_id) {
  if (run_in_progress_.exchange(true, std::memory_order_seq_cst)) return false;
  platform::MutexLock guard(mutex_);
  active_run_ = ActivePdfRun{run_key, run_id, false, std::nullopt};
  return true;
}

void PdfTranslationCancelState::release_run() {
  platform::MutexLock guard(mutex_);
  active_run_.reset();
  // An admit_run() that takes the flag right after this store still waits for the lock before
  // writing its entry, so the reset above cannot erase it.
  run_in_progress_.store(false, std::memory_order_seq_cst);
}

bool PdfTranslationCancelState::run_in_progress() const { return run_in_progress_.load(); }

bool PdfTranslationCancelState::stop_requested(std::string_view run_key, std::string_view run_id) const {
  platform::MutexLock guard(mutex_);
  return active_run_ && active_run_->run_key == run_key && active_run_->run_id == run_id &&
         active_run_->cancel_requested;
}

void PdfTranslationCancelState::set_run_waker(CancelSignalSender sender) {
  platform::MutexLock guard(mutex_);
  if (!active_run_) return;
  // Test and store share one hold of the lock: a stop comes either earlier and is seen here, or
  // later and finds the stored sender.
  if (active_run_->cancel_requested) {
    sender.fire();
    return;
  }
  active_run_->cancel_signal.reset();
  active_run_->cancel_signal.emplace(std::move(sender));
}

void PdfTranslationCancelState::clear_run_waker() {
  platform::MutexLock guard(mutex_);
  if (active_run_) active_run_->cancel_signal.reset();
}

bool PdfTranslationCancelState::cancel_job_run(std::string_view job_id) {
  std::string prefix(job_id);
  prefix += ':';
  platform::MutexLock guard(mutex_);
  if (!active_run_ || !active_run_->run_key.starts_with(prefix)) return false;
  stop(*active_run_);
  return true;
}

}  // namespace velmora::pdf_pages
