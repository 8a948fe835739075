#include "pdf_runs/run_slot.h"

#include <utility>

namespace velmora::pdf_runs {

// The slot's private fields, for the run operations below only.
struct RunSlotAccess {
  using State = pdf_pages::PdfTranslationCancelState;
  static platform::Mutex& mutex(State& s) RETURN_CAPABILITY(s.mutex_) { return s.mutex_; }
  static std::optional<pdf_pages::ActivePdfRun>& active_run(State& s) REQUIRES(s.mutex_) { return s.active_run_; }
  static std::atomic<bool>& in_progress(State& s) { return s.run_in_progress_; }
  static const std::atomic<bool>& in_progress(const State& s) { return s.run_in_progress_; }
  static void stop(pdf_pages::ActivePdfRun& run) { State::stop(run); }
  static PdfRunSlotLease lease(State& s, std::string run_key, std::string run_id) {
    return PdfRunSlotLease(s, std::move(run_key), std::move(run_id));
  }
};

namespace {
using Access = RunSlotAccess;
}  // namespace

PdfRunSlotLease::PdfRunSlotLease(pdf_pages::PdfTranslationCancelState& state, std::string run_key, std::string run_id)
    : state_(&state), run_key_(std::move(run_key)), run_id_(std::move(run_id)) {}

PdfRunSlotLease::PdfRunSlotLease(PdfRunSlotLease&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      run_key_(std::move(other.run_key_)),
      run_id_(std::move(other.run_id_)) {}

PdfRunSlotLease& PdfRunSlotLease::operator=(PdfRunSlotLease&& other) noexcept {
  if (this != &other) {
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
  // The run is cleared before the slot is offered again: the other order let a run admitted
  // in between lose its entry to this release.
  {
    platform::MutexLock guard(Access::mutex(*state_));
    Access::active_run(*state_).reset();
    Access::in_progress(*state_).store(false, std::memory_order_seq_cst);
  }
  state_ = nullptr;
}

bool PdfRunSlotLease::is_active() const { return state_ != nullptr && state_->is_live_run(run_key_, run_id_); }

bool PdfRunSlotLease::cancel_requested() const {
  if (state_ == nullptr) return false;
  platform::MutexLock guard(Access::mutex(*state_));
  const auto& run = Access::active_run(*state_);
  return run && run->run_key == run_key_ && run->run_id == run_id_ && run->cancel_requested;
}

void PdfRunSlotLease::set_waker(pdf_pages::CancelSignalSender sender) {
  if (state_ == nullptr) return;  // dropping the sender stops its engine call
  platform::MutexLock guard(Access::mutex(*state_));
  auto& run = Access::active_run(*state_);
  if (!run) return;
  if (run->cancel_requested) {
    sender.fire();
    return;
  }
  run->cancel_signal.reset();
  run->cancel_signal.emplace(std::move(sender));
}

void PdfRunSlotLease::clear_waker() {
  if (state_ == nullptr) return;
  platform::MutexLock guard(Access::mutex(*state_));
  if (auto& run = Access::active_run(*state_)) run->cancel_signal.reset();
}

std::optional<PdfRunSlotLease> try_begin_pdf_run(pdf_pages::PdfTranslationCancelState& state, std::string run_key,
                                                 std::string run_id) {
  if (Access::in_progress(state).exchange(true, std::memory_order_seq_cst)) return std::nullopt;
  platform::MutexLock guard(Access::mutex(state));
  Access::active_run(state) = pdf_pages::ActivePdfRun{run_key, run_id, false, std::nullopt};
  return Access::lease(state, std::move(run_key), std::move(run_id));
}

bool pdf_run_in_progress(const pdf_pages::PdfTranslationCancelState& state) {
  return Access::in_progress(state).load();
}

bool request_pdf_run_pause(pdf_pages::PdfTranslationCancelState& state, std::string_view run_key,
                           const std::optional<std::string>& run_id) {
  platform::MutexLock guard(Access::mutex(state));
  auto& run = Access::active_run(state);
  if (!run || run->run_key != run_key) return false;
  if (run_id && *run_id != run->run_id) return false;
  Access::stop(*run);
  return true;
}

}  // namespace velmora::pdf_runs
