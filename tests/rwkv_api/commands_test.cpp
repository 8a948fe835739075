// The five commands through the dispatcher, and black-box through velmora-invoke, against the
// loopback stand-in for the RWKV batch translation service.
#include "rwkv_api/commands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "shared/build_programs.h"
#include "shared/dispatch_json.h"
#include "app/headless_shell.h"
#include "fixtures.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "shared/wait_for.h"

namespace velmora::rwkv_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::RwkvReplyScript;

class RwkvCommands : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server_ = test::start_stand_in();
    register_rwkv_api_commands(registry_);
    shell_ = std::make_unique<app::HeadlessShell>();
    dispatcher_ = std::make_unique<commands::Dispatcher>(*shell_, registry_);
  }
  void TearDown() override {
    shell_->worker_pools().shutdown();
    dispatcher_.reset();
    shell_.reset();
    TempHome::TearDown();
  }

  // Dispatches and returns the answer's JSON text, or "error: " + its error text.
  std::future<std::string> invoke(std::string name, std::string_view args_json) {
    return velmora::test::dispatch_json(*dispatcher_, std::move(name), args_json);
  }
  std::string call(std::string name, std::string_view args_json) { return invoke(std::move(name), args_json).get(); }

  std::string start_args(std::string_view ids) const {
    return R"({"request":{"runId":"run-9","jobId":"job-1","translationFileId":"tr-file-1-zh-cn","sourceSegmentIds":)" +
           std::string(ids) + R"(,"baseUrl":")" + server_->base_url() +
           R"(","endpoint":"/v1/batch/completions","internalToken":"tok","bodyPassword":"","timeoutMs":10000,)"
           R"("targetLang":"zh-CN","batchSize":1}})";
  }

  std::unique_ptr<peers::RwkvBatchServer> server_;
  commands::CommandRegistry registry_;
  std::unique_ptr<app::HeadlessShell> shell_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(RwkvCommands, StartPollAndCancelARun) {
  test::write_simple_job(jobs_dir(), 3);
  server_->script({RwkvReplyScript{}, RwkvReplyScript{.hang = true}});
  auto started = invoke("start_rwkv_translation_run", start_args(R"(["s1","s2","s3"])"));
  ASSERT_TRUE(velmora::test::wait_until([&] { return server_->request_count() >= 2; }, 30s, "the second request"));

  const std::string status = call("get_rwkv_translation_run_status", R"({"runId":"run-9"})");
  EXPECT_TRUE(status.starts_with(R"({"runId":"run-9","jobId":"job-1","translationFileId":"tr-file-1-zh-cn",)"
                                 R"("state":"running","completedSegmentIds":["s1"],"failedSegmentIds":[],)"
                                 R"("message":"正在翻译当前批次。","translationFile":{)"))
      << status;
  ::testing::internal::CaptureStderr();
  const std::string cancelling = call("cancel_rwkv_translation_run", R"({"runId":"run-9"})");
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(cancelling.find(R"("state":"cancelling")"), std::string::npos) << cancelling;

  const std::string final_snapshot = started.get();
  auto parsed = json::parse(final_snapshot);
  ASSERT_TRUE(parsed.has_value()) << final_snapshot;
  EXPECT_EQ(parsed->find("state")->as_string(), "cancelled");
  EXPECT_EQ(parsed->find("segments")->as_array()[1].find("status")->as_string(), "pending");
  EXPECT_EQ(call("get_rwkv_translation_run_status", R"({"runId":"run-9"})"), final_snapshot);
  EXPECT_EQ(call("get_rwkv_translation_run_status", R"({"runId":"other"})"), "error[run-not-found]: 翻译运行不存在。");
}

TEST_F(RwkvCommands, ArgumentFailuresRunNothing) {
  // The dispatcher wraps this cause like every other argument failure.
  EXPECT_TRUE(call("start_rwkv_translation_run", "{}")
                  .ends_with("command start_rwkv_translation_run missing required key request"));
  EXPECT_EQ(call("probe_rwkv_translation_api", R"({"request":null})"),
            "error[invalid-arguments]: invalid args `request` for command `probe_rwkv_translation_api`: invalid type: "
            "null, expected "
            "struct RwkvTranslationApiProbeRequest");
  EXPECT_EQ(call("translate_rwkv_texts_with_api", R"({"request":{"baseUrl":"x"}})"),
            "error[invalid-arguments]: invalid args `request` for command `translate_rwkv_texts_with_api`: missing "
            "field `endpoint`");
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(RwkvCommands, ProbeAndTranslateAnswerTheResultJson) {
  const std::string base = server_->base_url();
  const std::string probe =
      call("probe_rwkv_translation_api", R"({"request":[")" + base + R"(","/v1/batch/completions","t","p",5000]})");
  EXPECT_TRUE(probe.starts_with(R"({"ok":true,"statusCode":200,"translations":["[Chinese] Each evening)")) << probe;
  EXPECT_NE(probe.find(R"("message":"RWKV API 批量翻译探测成功。","latencyMs":)"), std::string::npos);

  const std::string translated = call("translate_rwkv_texts_with_api",
                                      R"({"request":{"baseUrl":")" + base +
                                          R"(","endpoint":"v1/batch/completions","internalToken":"","bodyPassword":"",)"
                                          R"("timeoutMs":5000,"sourceTexts":["a"],"targetLang":"ko"}})");
  EXPECT_TRUE(
      translated.starts_with(R"({"ok":true,"statusCode":200,"translations":["[Korean] a"],"rawResponsePreview":"",)"
                             R"("message":"RWKV API 已翻译 1 条文本。")"))
      << translated;
}

using velmora::test::invoke_program;

// Black-box: the real command surface of the program, one request per line.
TEST_F(RwkvCommands, VelmoraInvokeRunsTheCommandsEndToEnd) {
  if (!fs::exists(invoke_program())) GTEST_SKIP() << "velmora-invoke not built";
  test::write_simple_job(jobs_dir(), 2);
  const std::string base = server_->base_url();
  const fs::path in = root_ / "in.txt", out = root_ / "out.txt";
  std::ofstream(in)
      << R"({"cmd":"probe_rwkv_translation_api","args":{"request":{"baseUrl":")" << base
      << R"(","endpoint":"/v1/batch/completions","internalToken":"t","bodyPassword":"","timeoutMs":5000}}})"
      << "\n"
      << R"({"cmd":"start_rwkv_translation_run","args":)" << start_args(R"(["s2","s1"])") << "}\n"
      << R"({"cmd":"get_rwkv_translation_run_status","args":{"runId":"run-9"}})"
      << "\n"
      << R"({"cmd":"cancel_rwkv_translation_run","args":{"runId":"nope"}})"
      << "\n";
  const std::string command = "'" + invoke_program().string() + "' < '" + in.string() + "' > '" + out.string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto lines = read_lines(out);
  ASSERT_EQ(lines.size(), 4u) << read_file(out);
  EXPECT_TRUE(lines[0].starts_with(R"({"ok":{"ok":true,"statusCode":200,)")) << lines[0];
  EXPECT_NE(lines[1].find(R"("state":"completed","completedSegmentIds":["s1","s2"])"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], lines[1]);
  EXPECT_EQ(lines[3], R"({"err":"翻译运行不存在。"})");
  EXPECT_EQ(
      test::TempHome::read_file(jobs_dir() / "job-1" / "translations" / "tr-file-1-zh-cn.json").find("translating"),
      std::string::npos);
}

}  // namespace
}  // namespace velmora::rwkv_api
