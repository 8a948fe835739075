// engine_queue.h: how translated units travel inside one engine call, and the counters that
// measure how much translated text is held at each stage.
//
// The unit task sends TranslatedUnit records through a bounded channel (32 waiting units) to the
// engine call, which keeps them in the pending-translation map until their page is rendered.
// EngineQueueMetrics sits behind its own lock, held only for counter updates, never across a
// wait. Characters are Unicode scalar values; a unit's payload is its id's bytes plus its text's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::pdf {

struct TranslatedUnit {
  std::string unit_id;
  std::string text;
  bool operator==(const TranslatedUnit&) const = default;
};

struct EngineQueueMetrics {
  std::uint64_t translation_queue_capacity_units = 32;
  std::uint64_t queue_units = 0, queue_chars = 0, queue_bytes = 0;
  std::uint64_t translation_queue_peak_units = 0, translation_queue_peak_payload_bytes = 0;
  std::uint64_t pending_units = 0, pending_chars = 0, pending_bytes = 0;
  std::uint64_t pending_translation_map_peak_units = 0, pending_translation_map_peak_chars = 0,
                pending_translation_map_peak_payload_bytes = 0;
  std::uint64_t render_units = 0, render_chars = 0, render_bytes = 0;
  std::uint64_t render_payload_peak_units = 0, render_payload_peak_chars = 0, render_payload_peak_bytes = 0;
  std::uint64_t combined_pending_peak_units = 0, combined_pending_peak_chars = 0,
                combined_pending_peak_payload_bytes = 0;
};

// The counters with their lock, shared by the call, the unit task and the render loop.
struct SharedQueueMetrics {
  std::mutex mutex;
  EngineQueueMetrics values;  // GUARDED_BY(mutex)
};

[[nodiscard]] std::unique_lock<std::mutex> lock_queue_metrics(SharedQueueMetrics& metrics);

// unit id -> translated text, ordered by id; a later text replaces an earlier one.
using PendingTranslations = std::map<std::string, std::string>;

// REQUIRES: the metrics lock held (lock_queue_metrics).
void queue_metrics_add_unit(EngineQueueMetrics& metrics, const TranslatedUnit& unit);
// Receipt by the engine call: the unit leaves the channel. REQUIRES: the lock held.
void queue_metrics_take_unit(EngineQueueMetrics& metrics, const TranslatedUnit& unit);
// Before and after one render job. REQUIRES: the lock held.
void queue_metrics_begin_render(EngineQueueMetrics& metrics, std::uint64_t units, std::uint64_t chars,
                                std::uint64_t job_bytes);
void queue_metrics_end_render(EngineQueueMetrics& metrics);
// Take the lock themselves.
void insert_pending_translation(PendingTranslations& pending, SharedQueueMetrics& metrics, TranslatedUnit unit);
void queue_metrics_remove_units(const std::vector<std::string>& unit_ids, PendingTranslations& pending,
                                SharedQueueMetrics& metrics);

namespace detail {
struct UnitChannelState;
}

struct UnitChannel;
UnitChannel bounded_engine_channel(std::size_t capacity, std::shared_ptr<SharedQueueMetrics> metrics);

// The sending half. Dropping it (every copy moved away or destroyed) closes the channel once the
// receiver has taken what is waiting.
class UnitSender {
 public:
  UnitSender(UnitSender&&) noexcept = default;
  UnitSender& operator=(UnitSender&&) noexcept;
  ~UnitSender();
  // Waits for room, counts the unit in the metrics and puts it in. False when the receiver is gone.
  [[nodiscard]] bool send(TranslatedUnit unit);
  [[nodiscard]] SharedQueueMetrics& metrics() const;
  // Closes the channel now, as dropping would.
  void close();

 private:
  friend UnitChannel bounded_engine_channel(std::size_t, std::shared_ptr<SharedQueueMetrics>);
  explicit UnitSender(std::shared_ptr<detail::UnitChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::UnitChannelState> state_;
};

class UnitReceiver {
 public:
  UnitReceiver(UnitReceiver&&) noexcept = default;
  UnitReceiver& operator=(UnitReceiver&&) noexcept;
  ~UnitReceiver();
  enum class Status { Received, Empty, Closed };
  // Waits up to `timeout` for a unit. Closed once the sender is gone and nothing waits.
  [[nodiscard]] Status receive_for(std::chrono::milliseconds timeout, TranslatedUnit& out);
  // Stops receiving: a waiting or later send fails.
  void close();

 private:
  friend UnitChannel bounded_engine_channel(std::size_t, std::shared_ptr<SharedQueueMetrics>);
  explicit UnitReceiver(std::shared_ptr<detail::UnitChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::UnitChannelState> state_;
};

struct UnitChannel {
  UnitSender sender;
  UnitReceiver receiver;
};

// REQUIRES: capacity > 0. Sets the metrics' capacity to it.
[[nodiscard]] UnitChannel bounded_engine_channel(std::size_t capacity, std::shared_ptr<SharedQueueMetrics> metrics);

}  // namespace velmora::pdf
