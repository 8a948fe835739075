// cancel_state.h: PdfTranslationCancelState, the process-wide slot of the one PDF translation
// run, shared by reference (never copied) from start-up to exit.
//
// It carries this process's session id, which marks the run records the process owns, and the
// active run with its cancel request and the one-shot signal of the engine call it waits on.
// The members are private: this header offers what the pages and the job store ask of the slot
// (is a run live, stop a job's run, stop whatever runs); admitting, waking and ending a run are
// the run subsystem's (pdf_runs/run_slot.h), which holds the slot through a lease.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/state_store.h"
#include "pdf_pages/cancel_signal.h"
#include "platform/environment.h"
#include "platform/mutex.h"

namespace velmora::pdf_runs {
struct RunSlotAccess;
}  // namespace velmora::pdf_runs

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

  // True when the active run is exactly this key and id.
  [[nodiscard]] bool is_live_run(std::string_view run_key, std::string_view run_id) const;

  // True when the active run is one of `job_id`'s (its run key begins with the id and ":").
  [[nodiscard]] bool has_job_run(std::string_view job_id) const;

  // Asks the active run, whatever its key, to stop: sets its cancel request and fires its
  // signal when it holds one. Does nothing without an active run; never waits.
  void cancel_active_run();

  // The same for the active run of `job_id` only (its run key begins with the id and ":").
  // True when that run was asked to stop. Never fails and never waits.
  bool cancel_job_run(std::string_view job_id);

 private:
  friend struct pdf_runs::RunSlotAccess;
  friend struct PdfTranslationCancelStateTestAccess;  // defined by the tests only

  // Sets the run's cancel request and fires its signal. Callers hold mutex_ (clang checks it
  // where they pass `*active_run_`).
  static void stop(ActivePdfRun& run);

  const std::string session_id_;
  // Every operation takes the lock only for its few field reads and writes, and fires or drops
  // a signal while holding it. `run_in_progress_` admits a run without the lock and is read
  // without it.
  mutable platform::Mutex mutex_;
  std::optional<ActivePdfRun> active_run_ GUARDED_BY(mutex_);
  std::atomic<bool> run_in_progress_{false};
};

// A fresh slot: the session id of this process and this moment (`env`'s clock), no active run.
std::shared_ptr<PdfTranslationCancelState> new_pdf_translation_cancel_state(const platform::Environment& env);

// Its key among the application's shared states (one object, built at start-up).
inline constexpr commands::StateKey<PdfTranslationCancelState> kCancelState{"PdfTranslationCancelState"};

}  // namespace velmora::pdf_pages
