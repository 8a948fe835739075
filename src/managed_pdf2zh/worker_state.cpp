/*
 * Keeps the worker's shared state behind separate locks and announces changes of it to the front
 * end. Whoever starts, uses or stops the worker takes the slot guard first and reaches the process
 * through it; status, ready ids and start failures are copied in and out under their own mutexes.
 * The emitting functions build a whole new value, store it if the state is registered, then send
 * the same value as an event.
 */
#include "managed_pdf2zh/worker_state.h"

#include <cstdlib>

#include "commands/app_handle.h"
#include "managed_pdf2zh/worker_process.h"
#include "platform/json/reader.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {

// Defined here because the header only forward-declares WorkerProcess, and destroying the
// unique_ptr to it needs the complete type.
WorkerState::WorkerState() = default;
WorkerState::~WorkerState() = default;

std::unique_ptr<WorkerProcess>& WorkerState::SlotGuard::worker() { return state_->worker_; }

// A guard that was moved from or already released has a null state_, so a second release, or the
// destructor after one, does nothing. One wake-up is enough because only one waiter can take the
// slot.
void WorkerState::SlotGuard::release() {
  if (!state_) return;
  {
    platform::MutexLock lock(state_->slot_mutex_);
    state_->slot_held_ = false;
  }
  state_->slot_free_.notify_one();
  state_ = nullptr;
}

WorkerState::SlotGuard WorkerState::lock_slot() {
  platform::MutexLock lock(slot_mutex_);
  // The predicate is checked again after each wake-up, so a spurious one cannot let two holders
  // in.
  lock.wait(slot_free_, [&]() REQUIRES(slot_mutex_) { return !slot_held_; });
  slot_held_ = true;
  return SlotGuard(this);
}

Pdf2zhWorkerStatus WorkerState::status() const {
  platform::MutexLock lock(status_mutex_);
  return status_;
}

void WorkerState::store_status(Pdf2zhWorkerStatus status) {
  platform::MutexLock lock(status_mutex_);
  status_ = std::move(status);
}

std::vector<std::string> WorkerState::ready_job_ids() const {
  platform::MutexLock lock(ready_mutex_);
  return ready_job_ids_;
}

void WorkerState::store_ready_job_ids(std::vector<std::string> ids) {
  platform::MutexLock lock(ready_mutex_);
  ready_job_ids_ = std::move(ids);
}

void WorkerState::note_start_failure(std::string message) {
  platform::MutexLock lock(failure_mutex_);
  ++start_failures_;
  last_start_failure_ = std::move(message);
}

std::uint64_t WorkerState::start_failures() const {
  platform::MutexLock lock(failure_mutex_);
  return start_failures_;
}

// Take the count before waiting for the slot. With a count of 2, one failed start makes it 3 and
// its message is returned; after several failures only the latest message is left.
std::optional<std::string> WorkerState::start_failure_since(std::uint64_t count) const {
  platform::MutexLock lock(failure_mutex_);
  if (start_failures_ == count) return std::nullopt;
  return last_start_failure_;
}

namespace {

// Events carry a parsed value; the record's own writer gives every key, nulls included.
template <class T>
json::Value as_value(const T& record) {
  auto parsed = json::parse(json::write_text(record, json::Style::Compact));
  return parsed ? std::move(*parsed) : json::Value();
}

void store_and_emit_status(commands::AppHandle& app, Pdf2zhWorkerStatus status) {
  // Stored before the event goes out, so a listener that asks for the status on receiving it does
  // not read the older one. The status lock is already released when the event is sent.
  if (auto state = app.states().find(kWorkerState)) state->store_status(status);
  (void)app.emit_json(kWorkerStatusEvent, json::write_text(status, json::Style::Compact));
}

}  // namespace

void set_pdf2zh_worker_status(commands::AppHandle& app, std::string_view state, std::optional<std::string> message,
                              std::optional<std::uint64_t> import_ms) {
  // A fresh record replaces the old one whole: after warm-up step 2 of 5, a "ready" status carries
  // null warm-up fields, not the stale step.
  Pdf2zhWorkerStatus status;
  status.state = std::string(state);
  status.message = std::move(message);
  status.import_ms = import_ms;
  store_and_emit_status(app, std::move(status));
}

void emit_pdf2zh_worker_warmup(commands::AppHandle& app, std::uint32_t step, std::uint32_t total_steps,
                               std::string label) {
  Pdf2zhWorkerStatus status;
  status.state = "starting";
  status.warmup_step = step;
  status.warmup_total_steps = total_steps;
  status.warmup_label = std::move(label);
  store_and_emit_status(app, std::move(status));
}

void update_pdf2zh_prepare_cache_status(commands::AppHandle& app, std::vector<std::string> job_ids) {
  // The state gets a copy, because the ids are moved into the event just below.
  if (auto state = app.states().find(kWorkerState)) state->store_ready_job_ids(job_ids);
  (void)app.emit_json(kPrepareCacheStatusEvent,
                      json::write_text(Pdf2zhPrepareCacheStatus{std::move(job_ids)}, json::Style::Compact));
}

Pdf2zhWorkerStatus get_pdf2zh_worker_status(const WorkerState& state) { return state.status(); }

Pdf2zhPrepareCacheStatus get_pdf2zh_prepare_cache_status(const WorkerState& state) { return {state.ready_job_ids()}; }

bool pdf_diagnostics_enabled(const platform::Environment& env) { return env.flag("VELMORA_PDF_DIAGNOSTICS"); }

json::Value serialize_pdf_prepare_timings(const pdf_pages::PdfPrepareTimings& timings) { return as_value(timings); }

}  // namespace velmora::managed_pdf2zh
