// cancel_state.h: PdfTranslationCancelState, the process-wide slot of the one PDF translation
// run, shared by reference (never copied) from start-up to exit.
//
// It carries this process's session id, which marks the run records the process owns, and the
// active run with its cancel request and the one-shot signal of the engine call it waits on.
// The members are private. What the pages and the job store ask of the slot: is a run live,
// stop a job's run, stop whatever runs. What the holder of a run asks of it: admission and
// release (one release for each admission), the run's own stop request and the engine call's
// signal.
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

  // Asks the active run of `run_key` (and of `run_id`, when given) to stop, as above. True when
  // that run was live.
  bool cancel_run(std::string_view run_key, const std::optional<std::string>& run_id);

  // For the holder of an admitted run, which pairs each admit_run with one release_run:
  // Takes the free slot for this key and id. False, with the slot left as it was, while
  // another run holds it, whatever its key.
  [[nodiscard]] bool admit_run(const std::string& run_key, const std::string& run_id);
  // Frees the slot an admit_run took. The run is cleared before the slot is offered again, so
  // a run admitted in between keeps its entry.
  void release_run();
  // True while an admitted run holds the slot (read without the lock).
  [[nodiscard]] bool run_in_progress() const;
  // True when the active run is exactly this key and id and has been asked to stop.
  [[nodiscard]] bool stop_requested(std::string_view run_key, std::string_view run_id) const;
  // Hands the active run the sender of the engine call it is about to wait on. Without an
  // active run the sender is dropped (its call stops at once); after a stop request it is
  // fired at once.
  void set_run_waker(CancelSignalSender sender);
  // Drops the active run's stored sender once its engine call has returned.
  void clear_run_waker();

 private:
  friend struct PdfTranslationCancelStateTestAccess;  // defined by the tests only

  // Sets the run's cancel request and fires its signal. Callers hold mutex_ (clang checks it
  // where they pass `*active_run_`).
  static void stop(ActivePdfRun& run);

  const std::string session_id_;
  // Every operation takes the lock only for its few field reads and writes, and fires or drops
  // a signal while holding it. `run_in_progress_` admits a run without the lock and is read
  // without it; it is cleared under the lock, after the run.
  mutable platform::Mutex mutex_;
  std::optional<ActivePdfRun> active_run_ GUARDED_BY(mutex_);
  std::atomic<bool> run_in_progress_{false};
};

// A fresh slot: the session id of this process and this moment (`env`'s clock), no active run.
std::shared_ptr<PdfTranslationCancelState> new_pdf_translation_cancel_state(const platform::Environment& env);

// Its key among the application's shared states (one object, built at start-up).
inline constexpr commands::StateKey<PdfTranslationCancelState> kCancelState{"PdfTranslationCancelState"};

}  // namespace velmora::pdf_pages
