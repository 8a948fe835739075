// cancel_state.h: PdfTranslationCancelState, the process-wide slot of the one PDF translation
// run, shared by reference (never copied) from start-up to exit.
//
// It carries this process's session id, which marks the run records the process owns, and the
// active run with its cancel request and the one-shot signal of the engine call it waits on.
// `active_run` is guarded by `mutex`; every operation takes the lock only for its few field
// reads and writes, and fires or drops a signal while holding it. `run_in_progress` is read
// without the lock. The run's own operations (admitting, waking, ending a run) belong to the
// PDF run subsystem and work on these same fields.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pdf_pages/cancel_signal.h"

namespace velmora::pdf_pages {

struct ActivePdfRun {
  std::string run_key;  // job id + ":" + language key
  std::string run_id;   // "run-pdf-<unix ms>"
  bool cancel_requested = false;                    // never cleared while the run is active
  std::optional<CancelSignalSender> cancel_signal;  // only while an engine call waits
};

class PdfTranslationCancelState {
 public:
  explicit PdfTranslationCancelState(std::string session_id) : session_id_(std::move(session_id)) {}
  PdfTranslationCancelState(const PdfTranslationCancelState&) = delete;
  PdfTranslationCancelState& operator=(const PdfTranslationCancelState&) = delete;

  // "session-<process id>-<unix ms>", fixed for the life of the process.
  const std::string& session_id() const { return session_id_; }

  std::mutex mutex;
  std::optional<ActivePdfRun> active_run;  // GUARDED_BY(mutex)
  std::atomic<bool> run_in_progress{false};

 private:
  const std::string session_id_;
};

// A fresh slot: the session id of this process and this moment, no active run.
std::shared_ptr<PdfTranslationCancelState> new_pdf_translation_cancel_state();

// Asks the active run, whatever its key, to stop: sets its cancel request and fires its
// signal when it holds one. Does nothing without an active run; never waits.
void request_pdf_run_cancel(PdfTranslationCancelState& state);

// The same for the active run of `job_id` only (its run key begins with the id and ":").
// True when that run was asked to stop. Never fails and never waits.
bool cancel_pdf_run_for_job(PdfTranslationCancelState& state, std::string_view job_id);

// Admits one run: true when the slot was free, and it is then held by this key and id until
// end_pdf_run. A second run is refused whatever its key, and the slot is left as it was.
[[nodiscard]] bool try_begin_pdf_run(PdfTranslationCancelState& state, std::string run_key, std::string run_id);
// True when the active run is exactly this key and id and has been asked to stop.
[[nodiscard]] bool is_pdf_run_cancel_requested(PdfTranslationCancelState& state, std::string_view run_key,
                                               std::string_view run_id);
// Hands the slot the sender of the engine call about to start. Without an active run the sender
// is dropped (its call stops at once); after a stop request it is fired at once.
void set_pdf_run_waker(PdfTranslationCancelState& state, CancelSignalSender sender);
// Drops the stored sender once its engine call has returned.
void clear_pdf_run_waker(PdfTranslationCancelState& state);
// Asks the active run of `run_key` (and of `run_id`, when given) to stop. True when it was live.
[[nodiscard]] bool request_pdf_run_pause(PdfTranslationCancelState& state, std::string_view run_key,
                                         const std::optional<std::string>& run_id);
// True when the active run is exactly this key and id.
[[nodiscard]] bool is_active_pdf_run(PdfTranslationCancelState& state, std::string_view run_key,
                                     std::string_view run_id);
// Frees the slot, whatever run holds it: only the run that took it calls this.
void end_pdf_run(PdfTranslationCancelState& state);

}  // namespace velmora::pdf_pages
