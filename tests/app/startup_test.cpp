/*
 * Checks which window opens at startup, how closing a window or asking to exit leads through a
 * clean-up, and how work runs on a thread with a chosen stack size. The fake app records windows,
 * events and exit requests. An exit takes two passes: the first request is held back while the
 * clean-up runs elsewhere, and the clean-up then asks the app to exit again, which is why some
 * tests must wait.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "fake_app.h"
#include "managed_pdf2zh/worker_state.h"
#include "shared/wait_for.h"

namespace velmora::app {
namespace {
namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

class Startup : public ::testing::Test {
 protected:
  // Waits until the fake app has seen `count` exit requests (the clean-up runs on the run time).
  ::testing::AssertionResult wait_for_exits(std::size_t count) {
    // Polls for up to 30 seconds, and returns an assertion result so that a timeout names what was
    // awaited.
    return velmora::test::wait_until([&] { return app.exits.size() >= count; }, std::chrono::seconds(30),
                                     std::to_string(count) + " exit requests");
  }
  TempDir dir;
  FakeApp app{dir.path()};
};

TEST_F(Startup, SetupShowsOnlyTheOnboardingWindowOnAFirstRun) {
  app_setup(app);
  EXPECT_TRUE(app.window("onboarding").visible);
  EXPECT_TRUE(app.window("onboarding").focused);
  EXPECT_FALSE(app.window("main").visible);
}

TEST_F(Startup, SetupShowsOnlyMainOnceOnboardingWasCompleted) {
  fs::create_directories(app.local_);
  // Completed with the local install skipped is the shortest state that needs no onboarding, so no
  // model or engine files have to be laid out.
  std::ofstream(app.local_ / "onboarding.json") << R"({"completed": true, "skippedLocalInstall": true})";
  app_setup(app);
  EXPECT_TRUE(app.window("main").visible);
  EXPECT_TRUE(app.window("main").focused);
  EXPECT_FALSE(app.window("onboarding").visible);
}

// When the window that should open does not exist, main is not shown in its place.
TEST_F(Startup, SetupWithoutTheChosenWindowShowsNothing) {
  app.remove_window("onboarding");
  app_setup(app);
  EXPECT_FALSE(app.window("main").visible);
  EXPECT_TRUE(app.events.empty());
}

TEST_F(Startup, ClosingMainOrOnboardingRequestsExitZeroAndKeepsTheWindow) {
  for (const char* label : {"main", "onboarding"}) {
    commands::WindowEvent close{.kind = commands::WindowEvent::Kind::CloseRequested};
    handle_window_close_request(app, label, close);
    // The close is prevented because the window has to stay until the exit goes through.
    EXPECT_TRUE(close.close_prevented) << label;
  }
  EXPECT_EQ(app.exits, (std::vector<int>{0, 0}));
  // Labels are compared exactly: a different case or a longer name closes like an ordinary window.
  for (const char* label : {"Main", "main2", "source-1", ""}) {
    commands::WindowEvent close{.kind = commands::WindowEvent::Kind::CloseRequested};
    handle_window_close_request(app, label, close);
    EXPECT_FALSE(close.close_prevented) << label;
  }
  commands::WindowEvent other{.kind = commands::WindowEvent::Kind::Other};
  handle_window_close_request(app, "main", other);
  // Still the two from the first loop, so neither the other labels nor the other kind of event
  // asked for an exit.
  EXPECT_EQ(app.exits.size(), 2u);
}

TEST_F(Startup, FirstExitRequestIsHeldBackUntilTheCleanUpAsksAgainWithItsCode) {
  // Records across calls that the clean-up has begun. Both events must share this one flag, or the
  // second would be held back as well.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  commands::RunEvent first{.exit_requested = true, .code = 3};
  on_run_event(app, first, flag);
  EXPECT_TRUE(first.prevented);
  ASSERT_TRUE(wait_for_exits(1));
  // The clean-up passes on the code of the request it held back.
  EXPECT_EQ(app.exits, std::vector<int>{3});
  EXPECT_TRUE(app.states().get(managed_pdf2zh::kWorkerState).stop_requested.load());

  commands::RunEvent second{.exit_requested = true, .code = 5};
  on_run_event(app, second, flag);
  EXPECT_FALSE(second.prevented) << "later requests pass at once";
  // Gives a second clean-up, if one were wrongly started, time to show itself before the count is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(app.exits.size(), 1u);
}

TEST_F(Startup, AnExitWithoutCodeEndsWithZeroAndOtherRunEventsAreIgnored) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  commands::RunEvent ready{};
  on_run_event(app, ready, flag);
  // An unrelated event must not use up the flag, or the real exit after it would pass without a
  // clean-up.
  EXPECT_FALSE(flag->load());
  commands::RunEvent exit{.exit_requested = true};
  on_run_event(app, exit, flag);
  ASSERT_TRUE(wait_for_exits(1));
  EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(Startup, ARestartCannotBeHeldBackButStillStartsTheCleanUp) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  commands::RunEvent restart{.exit_requested = true, .code = 0, .preventable = false};
  on_run_event(app, restart, flag);
  EXPECT_FALSE(restart.prevented);
  EXPECT_TRUE(flag->load());
  // Also keeps the fixture alive until the clean-up, which calls into the app from elsewhere, has
  // made its request.
  ASSERT_TRUE(wait_for_exits(1));
}

TEST_F(Startup, MenuEventsReachTheFrontEndAsAJsonString) {
  forward_menu_event(app, "preferences");
  ASSERT_EQ(app.events.size(), 1u);
  // The payload includes its own quotes, because it is JSON text and not the bare menu name.
  EXPECT_EQ(app.events[0], std::make_pair(std::string("velmora-menu-event"), std::string("\"preferences\"")));
}

TEST(StartupThread, RunsTheWorkOnAThreadWithTheAskedStack) {
  // Written by the other thread through a reference and read right after the call, which relies on
  // the call returning only when the work is done.
  std::size_t stack = 0;
  auto ran = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran) << ran.error();
  // At least, not exactly: the system may round the requested size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

// The failure named errno, which pthread_create does not set: the text read "Success" or an
// earlier call's error.
TEST(StartupThread, AThreadThatCannotStartNamesTheErrorTheStartReturned) {
  bool ran_work = false;
  // Clears errno so that a message wrongly built from it would read like strerror(0), which is
  // what the check below rules out.
  errno = 0;
  // A stack of 2^60 bytes is more than the system can map, so the thread cannot start and the work
  // must not run.
  auto too_big = run_on_thread_with_stack(std::size_t{1} << 60, [&] { ran_work = true; });
  ASSERT_FALSE(too_big);
  EXPECT_FALSE(ran_work);
  EXPECT_NE(too_big.error(), std::strerror(0));
  // Which of the three errors comes back depends on the system, so any is accepted. The texts are
  // copied into strings because strerror may reuse its buffer.
  std::set<std::string> start_errors;
  for (int e : {EAGAIN, ENOMEM, EINVAL}) start_errors.insert(std::strerror(e));
  EXPECT_TRUE(start_errors.contains(too_big.error())) << too_big.error();
}

}  // namespace
}  // namespace velmora::app
