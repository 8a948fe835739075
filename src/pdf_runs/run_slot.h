// run_slot.h: the run subsystem's hold on the process-wide PDF run slot
// (pdf_pages/cancel_state.h): admitting one run, handing it the signal of the engine call it
// waits on, asking it to pause, ending it.
//
// Admission returns a PdfRunSlotLease, which frees the slot when it is destroyed, so every way
// out of a run (an error return included) gives the slot back. Runs are admitted and released
// through a lease only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pdf_pages/cancel_signal.h"
#include "pdf_pages/cancel_state.h"

namespace velmora::pdf_runs {

class PdfRunSlotLease;

// Admits one run: a lease when the slot was free, holding it for this key and id. A second run
// is refused whatever its key, and the slot is left as it was.
[[nodiscard]] std::optional<PdfRunSlotLease> try_begin_pdf_run(pdf_pages::PdfTranslationCancelState& state,
                                                               std::string run_key, std::string run_id);

// The slot as held by one admitted run, until destroyed. Move-only; a moved-from lease holds
// nothing.
class PdfRunSlotLease {
 public:
  PdfRunSlotLease(PdfRunSlotLease&& other) noexcept;
  PdfRunSlotLease& operator=(PdfRunSlotLease&& other) noexcept;
  PdfRunSlotLease(const PdfRunSlotLease&) = delete;
  PdfRunSlotLease& operator=(const PdfRunSlotLease&) = delete;
  ~PdfRunSlotLease();

  // True while this lease holds the slot for its run.
  [[nodiscard]] bool is_active() const;
  // True when this run has been asked to stop.
  [[nodiscard]] bool cancel_requested() const;
  // Hands the slot the sender of the engine call about to start. A lease that holds nothing
  // drops it (its call stops at once); after a stop request it is fired at once.
  void set_waker(pdf_pages::CancelSignalSender sender);
  // Drops the stored sender once its engine call has returned.
  void clear_waker();

 private:
  friend std::optional<PdfRunSlotLease> try_begin_pdf_run(pdf_pages::PdfTranslationCancelState& state,
                                                          std::string run_key, std::string run_id);
  PdfRunSlotLease(pdf_pages::PdfTranslationCancelState& state, std::string run_key, std::string run_id);
  void release();

  pdf_pages::PdfTranslationCancelState* state_;  // null once moved from
  std::string run_key_;
  std::string run_id_;
};

// True while some run holds the slot (read without the lock).
[[nodiscard]] bool pdf_run_in_progress(const pdf_pages::PdfTranslationCancelState& state);
// Asks the active run of `run_key` (and of `run_id`, when given) to stop. True when it was live.
[[nodiscard]] bool request_pdf_run_pause(pdf_pages::PdfTranslationCancelState& state, std::string_view run_key,
                                         const std::optional<std::string>& run_id);

}  // namespace velmora::pdf_runs
