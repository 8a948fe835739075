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

#include "velmora_jobs/formats/pdf/cancel_signal.h"

namespace velmora::pdf {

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

}  // namespace velmora::pdf
