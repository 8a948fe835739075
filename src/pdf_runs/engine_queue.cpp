/*
 * Implements the bounded channel that carries translated units from the unit task to the engine
 * call, and the counters for units held on the way. A send waits for room, counts the unit in and
 * queues it; a receive takes it out and counts it off; insert_pending_translation then counts it
 * in the pending map. Both halves share one state object and mark themselves gone when closed,
 * which wakes the other side. Where both locks are needed, the channel's is taken before the
 * metrics'.
 */
#include "pdf_runs/engine_queue.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>

#include "platform/mutex.h"
#include "platform/unicode.h"

namespace velmora::pdf_runs {
namespace detail {
// Owned jointly by the sender and the receiver, so it lives until both have let go. Both sides
// wait on the one condition variable, which is why changes use notify_all.
struct UnitChannelState {
  platform::Mutex mutex;
  std::condition_variable changed;
  std::deque<TranslatedUnit> queue GUARDED_BY(mutex);
  std::size_t capacity = 32;
  bool sender_alive GUARDED_BY(mutex) = true;
  bool receiver_alive GUARDED_BY(mutex) = true;
  std::shared_ptr<EngineQueueMetrics> metrics;
};
}  // namespace detail

namespace {

std::uint64_t chars_of(const std::string& text) { return unicode::scalar_count(text); }
// Bytes of id and text together, unlike chars_of, which counts only the text's characters: id "u1"
// with text "译文" is 2 characters but 2 + 6 = 8 bytes in UTF-8.
std::uint64_t payload_of(const TranslatedUnit& unit) { return unit.unit_id.size() + unit.text.size(); }
// Stops at zero, because an unsigned counter would wrap to a huge value: 3 less 5 gives 0.
void decrease(std::uint64_t& counter, std::uint64_t by) { counter = counter > by ? counter - by : 0; }
void raise(std::uint64_t& peak, std::uint64_t value) { peak = std::max(peak, value); }

// The stages peak at different moments, so the combined peak cannot be had by adding their
// separate peaks. Call it after the counters have been raised.
void raise_combined(EngineQueueMetrics& m) REQUIRES(m.mutex) {
  raise(m.peaks.combined_pending_peak_units, m.queue_units + m.pending_units + m.render_units);
  raise(m.peaks.combined_pending_peak_chars, m.queue_chars + m.pending_chars + m.render_chars);
  raise(m.peaks.combined_pending_peak_payload_bytes, m.queue_bytes + m.pending_bytes + m.render_bytes);
}

}  // namespace

void queue_metrics_add_unit(EngineQueueMetrics& m, const TranslatedUnit& unit) {
  m.queue_units += 1;
  m.queue_chars += chars_of(unit.text);
  m.queue_bytes += payload_of(unit);
  raise(m.peaks.translation_queue_peak_units, m.queue_units);
  raise(m.peaks.translation_queue_peak_payload_bytes, m.queue_bytes);
  raise_combined(m);
}

void queue_metrics_take_unit(EngineQueueMetrics& m, const TranslatedUnit& unit) {
  decrease(m.queue_units, 1);
  decrease(m.queue_chars, chars_of(unit.text));
  decrease(m.queue_bytes, payload_of(unit));
}

void insert_pending_translation(PendingTranslations& pending, EngineQueueMetrics& m, TranslatedUnit unit) {
  platform::MutexLock lock(m.mutex);
  auto it = pending.find(unit.unit_id);
  if (it == pending.end()) {
    m.pending_units += 1;
  } else {
    // A replaced text gives back its old size before the new one is added, and the unit count
    // stays the same.
    decrease(m.pending_chars, chars_of(it->second));
    decrease(m.pending_bytes, it->first.size() + it->second.size());
  }
  m.pending_chars += chars_of(unit.text);
  m.pending_bytes += payload_of(unit);
  raise(m.peaks.pending_translation_map_peak_units, m.pending_units);
  raise(m.peaks.pending_translation_map_peak_chars, m.pending_chars);
  raise(m.peaks.pending_translation_map_peak_payload_bytes, m.pending_bytes);
  raise_combined(m);
  // Comes last because it moves the id and text that the counting above still reads.
  pending.insert_or_assign(std::move(unit.unit_id), std::move(unit.text));
}

UnitSender& UnitSender::operator=(UnitSender&& other) noexcept {
  if (this != &other) {
    // Closes the channel held so far before taking over the other, so its receiver is not left
    // waiting for a sender that is gone.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

UnitSender::~UnitSender() { close(); }

void UnitSender::close() {
  if (!state_) return;
  {
    // The flag changes under the lock, so a receiver cannot miss it between testing its condition
    // and going to sleep.
    platform::MutexLock guard(state_->mutex);
    state_->sender_alive = false;
  }
  state_->changed.notify_all();
  state_.reset();
}

// Must not be called after close() or on a moved-from sender, as the state pointer is then null.
bool UnitSender::send(TranslatedUnit unit) {
  platform::MutexLock lock(state_->mutex);
  lock.wait(state_->changed, [&] {
    state_->mutex.assert_held();
    return !state_->receiver_alive || state_->queue.size() < state_->capacity;
  });
  if (!state_->receiver_alive) return false;
  {
    // Counted before the channel unlocks, so the receiver cannot count the unit out before it was
    // counted in.
    EngineQueueMetrics& metrics = *state_->metrics;
    platform::MutexLock metrics_lock(metrics.mutex);
    queue_metrics_add_unit(metrics, unit);
  }
  state_->queue.push_back(std::move(unit));
  lock.unlock();
  state_->changed.notify_all();
  return true;
}

UnitReceiver& UnitReceiver::operator=(UnitReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

UnitReceiver::~UnitReceiver() { close(); }

void UnitReceiver::close() {
  if (!state_) return;
  {
    platform::MutexLock guard(state_->mutex);
    state_->receiver_alive = false;
    // Units still waiting are dropped; nobody is left to take them.
    state_->queue.clear();
  }
  state_->changed.notify_all();
  state_.reset();
}

UnitReceiver::Status UnitReceiver::receive_for(std::chrono::milliseconds timeout, TranslatedUnit& out) {
  platform::MutexLock lock(state_->mutex);
  lock.wait_for(state_->changed, timeout, [&] {
    state_->mutex.assert_held();
    return !state_->queue.empty() || !state_->sender_alive;
  });
  // The queue is tested first, so units sent before the sender closed are still delivered. Closed
  // is reported only after the last of them.
  if (state_->queue.empty()) return state_->sender_alive ? Status::Empty : Status::Closed;
  out = std::move(state_->queue.front());
  state_->queue.pop_front();
  {
    // Counted out while the channel is locked, so a send never sees the unit twice.
    EngineQueueMetrics& metrics = *state_->metrics;
    platform::MutexLock metrics_lock(metrics.mutex);
    queue_metrics_take_unit(metrics, out);
  }
  lock.unlock();
  state_->changed.notify_all();
  return Status::Received;
}

UnitChannel bounded_engine_channel(std::size_t capacity, std::shared_ptr<EngineQueueMetrics> metrics) {
  // With a capacity of zero a send could never find room and would wait until the receiver closed.
  assert(capacity > 0);
  auto state = std::make_shared<detail::UnitChannelState>();
  state->capacity = capacity;
  {
    platform::MutexLock lock(metrics->mutex);
    metrics->peaks.translation_queue_capacity_units = capacity;
  }
  state->metrics = std::move(metrics);
  return UnitChannel{UnitSender(state), UnitReceiver(state)};
}

}  // namespace velmora::pdf_runs
