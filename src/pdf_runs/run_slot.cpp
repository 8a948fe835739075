/*
 * Ties the hold on the shared run slot to the lifetime of an object. Admission asks the state
 * first and wraps success in a lease, which then forwards the run's questions and signals to that
 * state under its own key and id. A null state pointer marks a lease that holds nothing, which
 * makes release harmless to repeat.
 */
#include "pdf_runs/run_slot.h"

#include <utility>

namespace velmora::pdf_runs {

// Keeps the address of the state, so the state must outlive the lease.
PdfRunSlotLease::PdfRunSlotLease(pdf_pages::PdfTranslationCancelState& state, std::string run_key, std::string run_id)
    : state_(&state), run_key_(std::move(run_key)), run_id_(std::move(run_id)) {}

// Nulling the source keeps its destructor from freeing the slot that the new lease now holds.
PdfRunSlotLease::PdfRunSlotLease(PdfRunSlotLease&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      run_key_(std::move(other.run_key_)),
      run_id_(std::move(other.run_id_)) {}

PdfRunSlotLease& PdfRunSlotLease::operator=(PdfRunSlotLease&& other) noexcept {
  if (this != &other) {
    // A slot already held goes back before the other is taken over; the self check keeps a lease
    // from releasing its own.
    release();
    state_ = std::exchange(other.state_, nullptr);
    run_key_ = std::move(other.run_key_);
    run_id_ = std::move(other.run_id_);
  }
  return *this;
}

PdfRunSlotLease::~PdfRunSlotLease() { release(); }

void PdfRunSlotLease::release() {
  if (state_ == nullptr) return;
  state_->release_run();
  state_ = nullptr;
}

bool PdfRunSlotLease::is_active() const { return state_ != nullptr && state_->is_live_run(run_key_, run_id_); }

bool PdfRunSlotLease::cancel_requested() const {
  return state_ != nullptr && state_->stop_requested(run_key_, run_id_);
}

void PdfRunSlotLease::set_waker(pdf_pages::CancelSignalSender sender) {
  if (state_ == nullptr) return;  // dropping the sender stops its engine call
  state_->set_run_waker(std::move(sender));
}

void PdfRunSlotLease::clear_waker() {
  if (state_ != nullptr) state_->clear_run_waker();
}

std::optional<PdfRunSlotLease> try_begin_pdf_run(pdf_pages::PdfTranslationCancelState& state, std::string run_key,
                                                 std::string run_id) {
  // Passed unmoved, because the lease needs both strings afterwards.
  if (!state.admit_run(run_key, run_id)) return std::nullopt;
  return PdfRunSlotLease(state, std::move(run_key), std::move(run_id));
}

bool pdf_run_in_progress(const pdf_pages::PdfTranslationCancelState& state) { return state.run_in_progress(); }

bool request_pdf_run_pause(pdf_pages::PdfTranslationCancelState& state, std::string_view run_key,
                           const std::optional<std::string>& run_id) {
  return state.cancel_run(run_key, run_id);
}

}  // namespace velmora::pdf_runs
