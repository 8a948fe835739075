// engine_queue.h: how translated units travel inside one engine call.
//
// The unit task sends TranslatedUnit records through a bounded channel (32 waiting units) to the
// engine call, which keeps them in the pending-translation map until their page is rendered. The
// counters of what is held at each stage (EngineQueueMetrics, with the render loop's share) sit
// behind their own lock, held only for counter updates, never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "managed_pdf2zh/worker_render_pages.h"

namespace velmora::pdf_runs {

struct TranslatedUnit {
  std::string unit_id;
  std::string text;
  bool operator==(const TranslatedUnit&) const = default;
};

using EngineQueueMetrics = managed_pdf2zh::EngineQueueMetrics;
using EngineQueuePeaks = managed_pdf2zh::EngineQueuePeaks;
using PendingTranslations = managed_pdf2zh::PendingTranslations;
using managed_pdf2zh::queue_metrics_remove_units;

// A unit sent by the task.
void queue_metrics_add_unit(EngineQueueMetrics& metrics, const TranslatedUnit& unit) REQUIRES(metrics.mutex);
// A unit leaves the channel (the receiver does this).
void queue_metrics_take_unit(EngineQueueMetrics& metrics, const TranslatedUnit& unit) REQUIRES(metrics.mutex);
// Puts the text under its id (a later text replaces an earlier one). Takes the lock.
void insert_pending_translation(PendingTranslations& pending, EngineQueueMetrics& metrics, TranslatedUnit unit);

namespace detail {
struct UnitChannelState;
}

struct UnitChannel;
UnitChannel bounded_engine_channel(std::size_t capacity, std::shared_ptr<EngineQueueMetrics> metrics);

// The sending half. Dropping it closes the channel once the receiver has taken what waits.
class UnitSender {
 public:
  UnitSender(UnitSender&&) noexcept = default;
  UnitSender& operator=(UnitSender&&) noexcept;
  ~UnitSender();
  // Waits for room, counts the unit in the metrics and puts it in. False when the receiver is gone.
  [[nodiscard]] bool send(TranslatedUnit unit);
  // Closes the channel now, as dropping would.
  void close();

 private:
  friend UnitChannel bounded_engine_channel(std::size_t, std::shared_ptr<EngineQueueMetrics>);
  explicit UnitSender(std::shared_ptr<detail::UnitChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::UnitChannelState> state_;
};

class UnitReceiver {
 public:
  UnitReceiver(UnitReceiver&&) noexcept = default;
  UnitReceiver& operator=(UnitReceiver&&) noexcept;
  ~UnitReceiver();
  enum class Status { Received, Empty, Closed };
  // Waits up to `timeout` for a unit, which leaves the queue counters. Closed once the sender
  // is gone and nothing waits.
  [[nodiscard]] Status receive_for(std::chrono::milliseconds timeout, TranslatedUnit& out);
  // Stops receiving: a waiting or later send fails.
  void close();

 private:
  friend UnitChannel bounded_engine_channel(std::size_t, std::shared_ptr<EngineQueueMetrics>);
  explicit UnitReceiver(std::shared_ptr<detail::UnitChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::UnitChannelState> state_;
};

struct UnitChannel {
  UnitSender sender;
  UnitReceiver receiver;
};

}  // namespace velmora::pdf_runs
