// The translation phase of an engine window, over a real channel and cancel signal.
#include "pdf_runs/engine_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pdf_pages/cancel_signal.h"

namespace velmora::pdf_runs {
namespace {

using namespace std::chrono_literals;

// A unit task that sends numbered units as fast as the channel takes them, until it stops receiving.
std::thread endless_sender(UnitSender sender) {
  return std::thread([sender = std::move(sender)]() mutable {
    for (int i = 0; sender.send({"u" + std::to_string(i), "x"}); ++i) {}
  });
}

TEST(EngineWindowPump, ACancelIsSeenOnTheTurnAfterItFiresWhileUnitsKeepComing) {
  // Fired at different units: the pump must stop right after that unit every time, never a few
  // units later (a loop that looked at cancel only now and then would take more).
  for (int fire_at : {1, 3, 40}) {
    SCOPED_TRACE(fire_at);
    auto channel = bounded_engine_channel(32, std::make_shared<EngineQueueMetrics>());
    auto [sender, receiver] = pdf_pages::make_cancel_signal();
    std::thread task = endless_sender(std::move(channel.sender));
    UnitTaskEnd task_end;
    int taken = 0;
    auto pumped = pump_translated_units(channel.receiver, receiver, task_end, [&](TranslatedUnit) {
      if (++taken == fire_at) sender.fire();
      return std::expected<void, pdf_pages::PdfJobError>{};
    });
    channel.receiver.close();
    task.join();
    ASSERT_FALSE(pumped.has_value());
    EXPECT_EQ(pumped.error(), pdf_pages::PdfJobError::cancelled());
    EXPECT_EQ(taken, fire_at);
  }
}

TEST(EngineWindowPump, AChannelClosedBeforeTheTasksEndOnlyWaitsForThatEnd) {
  auto channel = bounded_engine_channel(32, std::make_shared<EngineQueueMetrics>());
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  ASSERT_TRUE(channel.sender.send({"a", "x"}));
  ASSERT_TRUE(channel.sender.send({"b", "y"}));
  channel.sender.close();
  UnitTaskEnd task_end;
  std::atomic<bool> ending{false};
  std::thread task([&] {
    std::this_thread::sleep_for(100ms);
    ending = true;
    task_end.finish(pdf_pages::PdfChunkRequestStats{});
  });
  std::vector<std::string> taken;
  auto pumped = pump_translated_units(channel.receiver, receiver, task_end, [&](TranslatedUnit unit) {
    taken.push_back(unit.unit_id);
    return std::expected<void, pdf_pages::PdfJobError>{};
  });
  task.join();
  EXPECT_TRUE(pumped.has_value());
  EXPECT_TRUE(ending) << "the pump ended before the task did";
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
}

TEST(EngineWindowPump, AFailedRenderEndsThePhaseWithItsError) {
  auto channel = bounded_engine_channel(32, std::make_shared<EngineQueueMetrics>());
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  std::thread task = endless_sender(std::move(channel.sender));
  UnitTaskEnd task_end;
  int taken = 0;
  auto pumped = pump_translated_units(
      channel.receiver, receiver, task_end, [&](TranslatedUnit) -> std::expected<void, pdf_pages::PdfJobError> {
        if (++taken == 2) return std::unexpected(pdf_pages::PdfJobError::generation_failed("page two broke"));
        return {};
      });
  channel.receiver.close();
  task.join();
  ASSERT_FALSE(pumped.has_value());
  EXPECT_EQ(pumped.error(), pdf_pages::PdfJobError::generation_failed("page two broke"));
  EXPECT_EQ(taken, 2);
}

}  // namespace
}  // namespace velmora::pdf_runs
