// The worker commands through velmora-invoke, as the front end calls them: exact answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "shared/build_programs.h"
#include "shared/killed_program.h"
#include "worker_test_support.h"

namespace velmora::managed_pdf2zh {
namespace {

using testing::read_text;
using testing::write_text;

// Each test runs the velmora-invoke program as a process of its own and compares its answers as
// whole strings, so a changed key order or an added field fails. Requests go in as JSON lines, and
// one answer is expected for each, in the same order. Requests of one run share a program and so
// its worker state; a new run starts afresh. The scripted worker gets its behaviour from
// RAW_WORKER_STARTUP, which it inherits through the program, so it must be set before the run.
class WorkerInvokeTest : public testing::WorkerTest {
 protected:
  // The answer lines (events left out) of one velmora-invoke run over `requests`.
  std::vector<std::string> invoke(const std::string& requests) {
    const auto in = root_ / "requests.jsonl";
    const auto out = root_ / "answers.jsonl";
    write_text(in, requests);
    const std::string program = velmora::test::invoke_program().string();
    // The quotes keep a temporary path with blanks in one piece for the shell.
    const std::string command = "'" + program + "' < '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> answers;
    std::istringstream lines(read_text(out));
    for (std::string line; std::getline(lines, line);) {
      // Events are told from answers by their first key alone, so this relies on "event" being
      // written first and without blanks.
      if (!line.starts_with(R"({"event":)")) answers.push_back(line);
    }
    return answers;
  }
};

// The two status commands answer even without a pack; only the prewarm, which needs one, fails.
TEST_F(WorkerInvokeTest, StatusAndPrewarmWithoutPack) {
  auto answers = invoke(
      "{\"cmd\":\"get_pdf2zh_worker_status\",\"args\":{}}\n"
      "{\"cmd\":\"get_pdf2zh_prepare_cache_status\",\"args\":{}}\n"
      "{\"cmd\":\"prewarm_pdf2zh_worker\",\"args\":{}}\n");
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"({"ok":{"state":"idle","message":null,"importMs":null,"warmupStep":null,"warmupTotalSteps":null,"warmupLabel":null}})",
          R"({"ok":{"readyJobIds":[]}})",
          R"({"err":"尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。"})",
      }));
}

// The 17 comes from the scripted ready line and shows only after the first prewarm. After the
// second the state is still ready but importMs is null, so no new ready line was taken in. The
// readyJobIds are the line's cachedOwnerKeys.
TEST_F(WorkerInvokeTest, PrewarmStartsTheWorkerOnce) {
  lay_out_raw_worker_pack();
  ::setenv("RAW_WORKER_STARTUP",
           R"([{"event": "ready", "importMs": 17, "capabilities": {"contractVersion": 2, "engineRevision": 1, )"
           R"("capabilities": ["authoritative-render-slots", "durable-layout-cache", "partial-page-accounting", )"
           R"("reusable-prepared-run"]}, "cachedOwnerKeys": ["job-2"]}])",
           1);
  auto answers = invoke(
      "{\"cmd\":\"prewarm_pdf2zh_worker\",\"args\":{}}\n"
      "{\"cmd\":\"get_pdf2zh_worker_status\",\"args\":{}}\n"
      "{\"cmd\":\"get_pdf2zh_prepare_cache_status\",\"args\":{}}\n"
      "{\"cmd\":\"prewarm_pdf2zh_worker\",\"args\":{}}\n"
      "{\"cmd\":\"get_pdf2zh_worker_status\",\"args\":{}}\n");
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"({"ok":true})",
          R"({"ok":{"state":"ready","message":null,"importMs":17,"warmupStep":null,"warmupTotalSteps":null,"warmupLabel":null}})",
          R"({"ok":{"readyJobIds":["job-2"]}})",
          R"({"ok":true})",
          R"({"ok":{"state":"ready","message":null,"importMs":null,"warmupStep":null,"warmupTotalSteps":null,"warmupLabel":null}})",
      }));
}

TEST_F(WorkerInvokeTest, AKilledProgramTakesItsWorkerWithIt) {
  using namespace std::chrono_literals;
  lay_out_raw_worker_pack();
  // Ready, then busy for longer than the test: a worker that would not notice its input close.
  ::setenv("RAW_WORKER_STARTUP",
           R"([{"event": "ready", "importMs": 17, "capabilities": {"contractVersion": 2, "engineRevision": 1, )"
           R"("capabilities": ["authoritative-render-slots", "durable-layout-cache", "partial-page-accounting", )"
           R"("reusable-prepared-run"]}}, {"sleep": 30}])",
           1);
  velmora::test::InvokeSession session(velmora::test::invoke_program());
  EXPECT_EQ(session.ask(R"({"cmd":"prewarm_pdf2zh_worker","args":{}})"), R"({"ok":true})");
  // The children are listed while the program lives, since after its death they would no longer be
  // found under its pid.
  const std::vector<pid_t> children = velmora::test::children_of(session.pid());
  ASSERT_EQ(children.size(), 1u);
  std::this_thread::sleep_for(200ms);
  // Shows that the worker stays up by itself, so that its end below can be put down to the kill.
  EXPECT_TRUE(velmora::test::running(children[0]));
  session.kill_hard();
  // One second is far below the worker's sleep of 30, so it cannot pass by the worker finishing
  // its script.
  EXPECT_TRUE(velmora::test::all_end_within(children, 1s)) << "the worker outlived the killed program";
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
