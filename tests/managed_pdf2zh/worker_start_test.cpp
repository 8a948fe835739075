// Starting the engine worker and its ready handshake, against the raw stand-in worker
// (tests/peers/raw_worker), which plays each start-up from a scenario in its environment.
#include <gtest/gtest.h>

#include <thread>

#include "managed_pdf2zh/worker_lifecycle.h"
#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_start.h"
#include "managed_pdf2zh/worker_state.h"
#include "platform/json/reader.h"
#include "worker_test_support.h"

namespace velmora::managed_pdf2zh {
namespace {

using testing::read_text;
using testing::WorkerTest;

// A complete warm-up event with step, total and label, spliced into the start-up scenarios below.
// It holds no brackets or commas around it, so each scenario adds its own.
constexpr const char* kWarming = R"({"event": "warming", "step": 1, "totalSteps": 2, "label": "加载 PDF engine"})";

std::string state_of(commands::AppHandle& app) {
  return get_pdf2zh_worker_status(app.states().get(managed_pdf2zh::kWorkerState)).state;
}

// The returned error and the status message are the same text. The missing worker folder shows
// that the pack is looked up before the script is written.
TEST_F(WorkerTest, NoPackMeansNotInstalledAndNothingWritten) {
  auto started = prewarm_pdf2zh_worker(*app_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。");
  auto status = get_pdf2zh_worker_status(app_->states().get(managed_pdf2zh::kWorkerState));
  EXPECT_EQ(status.state, "not-installed");
  EXPECT_EQ(status.message, started.error());
  EXPECT_FALSE(std::filesystem::exists(local_dir() / "pdf2zh-sidecar" / "worker"));
}

TEST_F(WorkerTest, StartWritesTheScriptRunsThePackInterpreterAndReportsReady) {
  lay_out_raw_worker_pack();
  const auto env_file = root_ / "env.json";
  // The scenario mixes lines that count with lines that must not disturb the handshake: a warm-up
  // without a label and a bare "hello". The ready event has the right contract version 2, a higher
  // engine revision and one capability too many, and is still accepted. It carries no importMs,
  // which is where the 0 ms below comes from.
  const std::string startup =
      std::string(R"([{"env": ")") + env_file.string() + R"("}, )" + kWarming +
      R"(, {"event": "warming", "step": 2, "totalSteps": 2}, "hello", )"
      R"({"event": "ready", "capabilities": {"contractVersion": 2, "engineRevision": 3, )"
      R"("capabilities": ["reusable-prepared-run", "partial-page-accounting", )"
      R"("durable-layout-cache", "authoritative-render-slots", "extra"]}, "cachedOwnerKeys": ["job-z", "job-a"]}])";
  ::setenv("RAW_WORKER_STARTUP", startup.c_str(), 1);
  ::setenv("HTTP_PROXY", "http://proxy.invalid:3128", 1);
  ::setenv("PYTHONPATH", "/nowhere", 1);
  env_.set("VELMORA_PDF2ZH_BIN", "/bin/sh");  // an override never replaces the pack's interpreter

  // The two variables are removed right after the start and before the first assertion, because a
  // failed ASSERT leaves the function and would leak them into later tests.
  auto started = prewarm_pdf2zh_worker(*app_);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(*started);

  const auto worker_dir = local_dir() / "pdf2zh-sidecar" / "worker";
  EXPECT_EQ(read_text(worker_dir / "velmora_pdf2zh_worker.py"), worker_script_text());
  auto env = json::parse(read_text(env_file));
  ASSERT_TRUE(env.has_value());
  const json::Value& environ = *env->find("environ");
  // Proxy variables are present but empty, while PYTHONPATH further down is gone altogether:
  // find() returns a null pointer for it. The two cases are not interchangeable in these checks.
  EXPECT_EQ(environ.find("HTTP_PROXY")->as_string(), "");
  EXPECT_EQ(environ.find("https_proxy")->as_string(), "");
  EXPECT_EQ(environ.find("NO_PROXY")->as_string(), "127.0.0.1,localhost,::1");
  EXPECT_EQ(environ.find("PYTHONPATH"), nullptr);
  EXPECT_EQ(environ.find("PYTHONUTF8")->as_string(), "1");
  EXPECT_EQ(environ.find("VELMORA_DOCLAYOUT_MODEL")->as_string(),
            (pack_paths().pack_dir / "models" / std::string(kLayoutModelName)).string());
  EXPECT_EQ(environ.find("VELMORA_PDF_PREPARE_CACHE_JOBS_ROOT")->as_string(), (local_dir() / "jobs").string());
  // Index 1 is the script path; it is passed in full although the worker also runs in the script's
  // folder.
  EXPECT_EQ(env->find("argv")->as_array().at(1).as_string(), (worker_dir / "velmora_pdf2zh_worker.py").string());
  EXPECT_EQ(env->find("cwd")->as_string(), worker_dir.string());

  // "starting", one complete warm-up step (the second lacks its label), then "ready" with 0 ms.
  auto statuses = payloads_of(kWorkerStatusEvent);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_NE(statuses[0].find(R"("state":"starting","warmupLabel":null)"), std::string::npos) << statuses[0];
  EXPECT_NE(statuses[1].find(R"("warmupStep":1)"), std::string::npos) << statuses[1];
  EXPECT_NE(statuses[2].find(R"("importMs":0,"message":null,"state":"ready")"), std::string::npos) << statuses[2];
  // The owner keys keep the order in which the worker sent them, job-z before job-a; nothing sorts
  // them.
  EXPECT_EQ(payloads_of(kPrepareCacheStatusEvent), (std::vector<std::string>{R"({"readyJobIds":["job-z","job-a"]})"}));

  // A worker in the slot: "ready" without an import time, and no second process.
  auto again = prewarm_pdf2zh_worker(*app_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  // No value here differs from the 0 of the first start: the second call measured no import, it
  // only found the worker.
  EXPECT_EQ(get_pdf2zh_worker_status(app_->states().get(managed_pdf2zh::kWorkerState)).import_ms, std::nullopt);

  // True means there was a worker to stop. Stopping also announces an empty list of ready jobs,
  // since the list came from that worker.
  EXPECT_TRUE(stop_pdf2zh_worker(*app_));
  EXPECT_EQ(state_of(*app_), "idle");
  EXPECT_EQ(payloads_of(kPrepareCacheStatusEvent).back(), R"({"readyJobIds":[]})");
}

// All cases run against the same app, one after the other. That works only because a failed start
// leaves the slot empty; a worker left behind would make the next prewarm succeed at once.
TEST_F(WorkerTest, HandshakeFailures) {
  lay_out_raw_worker_pack();
  std::string lines_16_to_45;
  for (int n = 16; n <= 45; ++n) lines_16_to_45 += "\nline " + std::to_string(n);
  // Version 3 against the expected 2; both numbers appear in the message.
  const std::string contract =
      R"({"event": "ready", "capabilities": {"contractVersion": 3, "engineRevision": 1, "capabilities": []}})";
  // An older form of the report: flags instead of a capability list, and no engine revision. Its
  // contract version is 2, so the refusal has a different message from the case above.
  const std::string legacy =
      R"({"event": "ready", "capabilities": {"engineVersion": "velmora-pdf-engine-v2.1", "contractVersion": 2, )"
      R"("supportsPrepareWindow": true, "supportsUnitCollection": true, "supportsPageRendering": true, )"
      R"("supportsSinglePageArtifacts": true, "timingsMs": {"syntheticLayoutPrediction": 3}}})";
  // A scenario that ends in a sleep of 30 keeps the process alive, so the start has to fail on
  // what it read and not on an exit. In the first case the sleep before "fatal" leaves time for
  // the stderr lines to be collected. The stderr part appears only where there were such lines. In
  // the last case the bytes FF and FE can never occur in UTF-8, and the message says the output
  // ended with the process still running.
  const struct {
    const char* name;
    std::string startup;
    std::string error;
  } cases[] = {
      {"45 stderr lines, then fatal without a message",
       std::string("[") + kWarming + R"(, {"stderr": 45}, {"sleep": 1}, {"event": "fatal"}, {"exit": 3}])",
       "pdf2zh worker 启动失败: worker 启动失败。\n\n--- stderr ---\n" + lines_16_to_45.substr(1)},
      {"exit code 3 before anything", R"([{"exit": 3}])",
       "pdf2zh worker 启动失败: worker 在就绪前退出。 exit status: exit code: 3."},
      {"ready without capabilities", R"([{"event": "ready", "importMs": 3}, {"sleep": 30}])",
       "pdf2zh worker 启动失败: PDF 组件未报告 engine 能力，请更新 PDF 组件。"},
      {"ready with another contract", "[" + contract + R"(, {"sleep": 30}])",
       "pdf2zh worker 启动失败: PDF 组件需要更新：PDF engine contract 不兼容（需要 2，当前为 3）。请重新安装 PDF "
       "组件。"},
      {"older report from a pack that is not trusted", "[" + legacy + R"(, {"sleep": 30}])",
       "pdf2zh worker 启动失败: PDF 组件需要更新：运行中的 PDF engine 未报告兼容能力。请重新安装 PDF 组件。"},
      {"bytes that are not UTF-8 end the output reader", R"([{"raw": "\u00ff\u00fe\n"}, {"sleep": 30}])",
       "pdf2zh worker 启动失败: worker 在就绪前退出。 stdout channel closed while process is still running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("RAW_WORKER_STARTUP", c.startup.c_str(), 1);
    auto started = prewarm_pdf2zh_worker(*app_);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    auto status = get_pdf2zh_worker_status(app_->states().get(managed_pdf2zh::kWorkerState));
    EXPECT_EQ(status.state, "failed");
    // The caller and the status get the same full text, including any stderr part.
    EXPECT_EQ(status.message, c.error);
  }
}

// The worker is started through the app's environment; a start it refuses fails the worker.
TEST_F(WorkerTest, AWorkerThatCannotBeStartedFailsWithTheStartsMessage) {
  lay_out_raw_worker_pack();
  std::vector<std::filesystem::path> programs;
  // The hook records the program it was asked for and refuses, so no process is created.
  env_.spawn_with([&programs](const process::SpawnOptions& options) -> std::expected<process::Child, std::string> {
    programs.push_back(options.program);
    return std::unexpected(std::string("no more processes"));
  });
  auto started = prewarm_pdf2zh_worker(*app_);
  // The hook refers to the local list of programs, so it is cleared before any assertion can leave
  // the function.
  env_.spawn_with({});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "启动 pdf2zh worker 失败: no more processes");
  auto status = get_pdf2zh_worker_status(app_->states().get(managed_pdf2zh::kWorkerState));
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.message, started.error());
  // Exactly one entry: the pack's own interpreter was tried once, with no second attempt and no
  // fallback to another Python.
  EXPECT_EQ(programs, (std::vector<std::filesystem::path>{pack_paths().pack_dir / "python" / "bin" / "python"}));
}

TEST_F(WorkerTest, ReadyThatNeverComesTimesOutAndKillsTheWorker) {
  lay_out_raw_worker_pack();
  const auto pid_file = root_ / "env.json";
  ::setenv("RAW_WORKER_STARTUP",
           (std::string("[") + kWarming + R"(, {"env": ")" + pid_file.string() + R"("}, {"stderr": 2}, {"sleep": 60}])")
               .c_str(),
           1);
  // Long enough for the stand-in to start and write its lines on a loaded machine.
  env_.shorten(platform::Wait::worker_ready, std::chrono::seconds(5));
  auto started = prewarm_pdf2zh_worker(*app_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "pdf2zh worker 启动超时 (5 秒)。\n\n--- stderr ---\nline 1\nline 2");
  EXPECT_EQ(state_of(*app_), "failed");
}

// The sleep of 0.3 seconds before "ready" keeps the first start under way while the second caller
// arrives. Both callers must succeed, one by starting the worker and the other by finding it.
TEST_F(WorkerTest, TwoCallersAtOnceStartOneWorker) {
  lay_out_raw_worker_pack();
  ::setenv("RAW_WORKER_STARTUP",
           (std::string("[") + kWarming + R"(, {"sleep": 0.3}, )" +
            R"({"event": "ready", "importMs": 9, "capabilities": {"contractVersion": 2, "engineRevision": 1, )"
            R"("capabilities": ["authoritative-render-slots", "durable-layout-cache", )"
            R"("partial-page-accounting", "reusable-prepared-run"]}}])")
               .c_str(),
           1);
  // Each thread writes only its own variable, and both are read after the joins, so no lock is
  // needed.
  std::expected<void, std::string> first, second;
  std::thread a([&] { first = ensure_pdf2zh_worker_started(*app_); });
  std::thread b([&] { second = ensure_pdf2zh_worker_started(*app_); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  int starts = 0;
  // Warm-up steps also have the state "starting" but carry a label. Searching for the null label
  // counts real starts only, so the warm-up event in this scenario adds nothing.
  for (const auto& s : payloads_of(kWorkerStatusEvent))
    starts += s.find(R"("state":"starting","warmupLabel":null)") != std::string::npos;
  EXPECT_EQ(starts, 1);

  // Once stopped, the guarded start does nothing at all.
  EXPECT_TRUE(stop_pdf2zh_worker(*app_));
  // Stopping announces events of its own, so the count is taken after it. The guarded start then
  // reports success without starting anything, and the count must not move.
  const auto before = events().size();
  EXPECT_TRUE(ensure_pdf2zh_worker_started(*app_).has_value());
  EXPECT_EQ(events().size(), before);
}

// Without lines there is no heading either, so the tail can be appended to any message
// unconditionally. With lines, they are joined by line breaks and no break follows the last one.
TEST(StartupTail, ShowsTheLastThirtyLines) {
  StartupTail tail;
  EXPECT_EQ(append_worker_stderr_tail(tail), "");
  tail.lines = {"a", "b"};
  EXPECT_EQ(append_worker_stderr_tail(tail), "\n\n--- stderr ---\na\nb");
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
