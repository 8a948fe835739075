/*
 * Checks how translated units pass from a sending thread to a receiver, and the counts kept on the
 * way. The channel holds a fixed number of units, makes the sender wait when full, and reports its
 * end to either side. Translations waiting to be rendered lie in a map whose units, characters and
 * bytes are counted in the same metrics.
 */
#include "pdf_runs/engine_queue.h"
#include "shared/wait_for.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::pdf_runs {
namespace {

using namespace std::chrono_literals;

TEST(PendingTranslations, ASecondTextReplacesTheFirstAndRenderingReleasesThem) {
  EngineQueueMetrics metrics;
  PendingTranslations pending;
  insert_pending_translation(pending, metrics, {"u1", "abc"});
  insert_pending_translation(pending, metrics, {"u1", "字字"});
  insert_pending_translation(pending, metrics, {"u2", "d"});
  EXPECT_EQ(pending.at("u1"), "字字");
  EXPECT_EQ(metrics.pending_units, 2u);
  EXPECT_EQ(metrics.pending_chars, 3u);
  // Bytes count the id and the UTF-8 text: 2 + 6 for u1, whose two characters take three bytes
  // each, and 2 + 1 for u2. The character peak stays 3 because the replaced "abc" is taken off.
  EXPECT_EQ(metrics.pending_bytes, 2u + 6u + 2u + 1u);
  EXPECT_EQ(metrics.peaks.pending_translation_map_peak_chars, 3u);
  // u3 was never inserted; removing it must not disturb the counts.
  queue_metrics_remove_units({"u1", "u2", "u3"}, pending, metrics);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(metrics.pending_units, 0u);
  EXPECT_EQ(metrics.pending_chars, 0u);
  EXPECT_EQ(metrics.pending_bytes, 0u);
}

TEST(QueueMetrics, DecrementsStopAtZero) {
  EngineQueueMetrics m;
  // Nothing was queued, so plain unsigned subtraction would wrap to a huge number.
  queue_metrics_take_unit(m, {"id", "text"});
  EXPECT_EQ(m.queue_units, 0u);
  EXPECT_EQ(m.queue_bytes, 0u);
}

TEST(UnitChannel, HoldsAtMostItsCapacityAndClosesWhenTheSenderGoes) {
  auto metrics = std::make_shared<EngineQueueMetrics>();
  auto channel = bounded_engine_channel(2, metrics);
  std::atomic<int> sent{0};
  // The thread owns the sender, so its end destroys the sender and lets the receiver see Closed.
  std::thread producer([&, sender = std::move(channel.sender)]() mutable {
    for (int i = 0; i < 5; ++i) {
      if (sender.send({"u" + std::to_string(i), "x"})) ++sent;
    }
  });
  // Two fit; the third waits for room however long the receiver takes.
  EXPECT_TRUE(velmora::test::wait_until([&] { return sent.load() >= 2; }, 30s, "two sends"));
  // A third that got in would show within this window; a wait cannot prove that none does.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(metrics->peaks.translation_queue_capacity_units, 2u);
  std::vector<std::string> got;
  TranslatedUnit unit;
  for (;;) {
    auto status = channel.receiver.receive_for(1s, unit);
    // Closed comes after the queued units have been handed out; a timeout just tries again.
    if (status == UnitReceiver::Status::Closed) break;
    if (status == UnitReceiver::Status::Received) got.push_back(unit.unit_id);
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
  EXPECT_EQ(metrics->peaks.translation_queue_peak_units, 2u);
  EXPECT_EQ(metrics->queue_units, 0u);
}

TEST(UnitChannel, SendingFailsOnceTheReceiverIsGone) {
  auto channel = bounded_engine_channel(1, std::make_shared<EngineQueueMetrics>());
  channel.receiver.close();
  EXPECT_FALSE(channel.sender.send({"u", "x"}));
}

}  // namespace
}  // namespace velmora::pdf_runs
