// The lifecycle commands through tools/velmora-invoke, as the front end calls them: exact
// answers for the states a fresh machine can be in, and a program exit that leaves no runtime.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "managed_rwkv/lifecycle_fixture.h"
#include "managed_rwkv/sidecar_launch.h"
#include "shared/build_programs.h"
#include "shared/killed_program.h"
#include "platform/json/reader.h"
#include "platform/process.h"
#include "shared/wait_for.h"

namespace velmora::managed_rwkv {
namespace {

using Invoke = testing::LifecycleTest;

using velmora::test::invoke_program;

// One answer line per request line.
std::vector<std::string> run_invoke(const std::string& input) {
  process::SpawnOptions options;
  options.program = invoke_program();
  // The whole input goes in at once, and a successful call returns after the program has ended, so
  // callers can check what its exit left behind.
  auto run = process::run_captured(options, std::chrono::milliseconds(60'000), input);
  // EXPECT rather than ASSERT, since the ASSERT macros need a function returning void. If the
  // program could not be run, the list is empty and the callers' size checks stop the test before
  // they index it.
  EXPECT_TRUE(run && run->status && run->status->success()) << (run ? run->err : run.error());
  std::vector<std::string> lines;
  std::istringstream out(run ? run->out : std::string());
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

TEST_F(Invoke, AnswersAFreshMachineExactly) {
  struct Case {
    const char* request;
    std::string answer;
  };
  const std::string runtime_dir = paths_of(llama()).runtime_dir->string();
  // All nine requests go to one run of the program, so an answer may depend on those before it:
  // the stop finds nothing running because no start has succeeded. Absent args, empty args and a
  // null profileId all lead to the default profile. The log path is resolved in this process and
  // must equal the program's, which needs the same XDG variables in both.
  const Case cases[] = {
      {R"({"cmd":"get_managed_rwkv_hardware_support"})",
       R"({"ok":{"supported":true,"gpuName":null,"computeCapability":null,"message":"Vulkan-capable GPU or CPU fallback"}})"},
      {R"({"cmd":"get_managed_rwkv_install_plan","args":{"profileId":null}})",
       R"({"ok":{"ready":false,"items":[{"kind":"runtime","state":"missing","path":"","sizeBytes":null,"message":"llama.cpp Vulkan 尚未安装。"},{"kind":"model","state":"missing","path":"","sizeBytes":null,"message":"翻译模型尚未下载 (RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf)。下次进入 Phase 4 后会从 UI 一键下载。"}],"message":"本地 RWKV 运行时尚未就绪，请检查缺失项。"}})"},
      {R"({"cmd":"probe_managed_rwkv_runtime","args":{}})",
       R"({"ok":{"ok":false,"statusCode":null,"latencyMs":0,"baseUrl":null,"message":"本地 RWKV 运行时未在运行。"}})"},
      {R"({"cmd":"probe_managed_rwkv_runtime","args":{"profileId":"linux-x64-rwkv-lightning-cuda"}})",
       R"({"err":"当前平台不支持本地 RWKV 运行时。"})"},
      {R"({"cmd":"stop_managed_rwkv_runtime"})", R"({"ok":"本地 RWKV 运行时未在运行。"})"},
      {R"({"cmd":"start_managed_rwkv_runtime"})", R"({"err":"本地 RWKV 运行时尚未就绪，请检查缺失项。"})"},
      {R"({"cmd":"start_managed_rwkv_runtime","args":{"profileId":"macos-arm64-webrwkv"}})",
       R"({"err":"Managed RWKV runtime profile is disabled: macos-arm64-webrwkv"})"},
      {R"({"cmd":"get_managed_rwkv_runtime_logs_summary","args":{"profileId":"linux-x64-llamacpp-vulkan"}})",
       R"({"ok":{"logFile":")" + paths_of(llama()).runtime_log.string() +
           R"(","logTail":[],"message":"运行时日志为空或尚未生成。"}})"},
      {R"({"cmd":"repair_managed_rwkv_connectivity","args":{"profileId":"nope"}})",
       R"({"err":"Unknown managed RWKV runtime profile: nope"})"},
  };
  std::string input;
  for (const Case& c : cases) input += std::string(c.request) + "\n";
  const std::vector<std::string> lines = run_invoke(input);
  // Answers are matched to requests by position, so a missing or extra line must stop the test
  // here.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    EXPECT_EQ(lines[i], cases[i].answer);
  }
}

TEST_F(Invoke, TheStatusOfAFreshMachineListsBothCandidates) {
  const std::vector<std::string> lines = run_invoke(R"({"cmd":"get_managed_rwkv_runtime_status"})"
                                                    "\n");
  ASSERT_EQ(lines.size(), 1u);
  auto answer = json::parse(lines[0]);
  ASSERT_TRUE(answer) << lines[0];
  const json::Value& status = *answer->find("ok");
  EXPECT_EQ(status.find("state")->as_string(), "not-installed");
  EXPECT_EQ(status.find("message")->as_string(), "本地 RWKV 运行时尚未就绪，请检查缺失项。");
  EXPECT_EQ(status.find("candidateProfiles")->as_array().size(), 2u);
  // Compared as text, so the order of the keys counts as well as their values; nothing was
  // started, so each is null or false.
  EXPECT_EQ(
      json::to_string(*status.find("process")),
      R"({"baseUrl":null,"cpuFallback":false,"lastError":null,"pid":null,"port":null,"profileId":null,"startedAt":null})");
  const json::Array& entries = status.find("profileStatuses")->as_array();
  ASSERT_EQ(entries.size(), 2u);
  // Catalogue order puts Lightning first; without nvidia-smi its entry carries the hardware message.
  EXPECT_EQ(entries[0].find("profile")->find("id")->as_string(), "linux-x64-rwkv-lightning-cuda");
  EXPECT_EQ(entries[0].find("state")->as_string(), "unsupported");
  EXPECT_EQ(entries[0].find("message")->as_string(), "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。");
  EXPECT_EQ(entries[1].find("state")->as_string(), "not-installed");
}

TEST_F(Invoke, TheProgramsExitLeavesNoRuntimeBehind) {
  install(llama());
  // With SIGTERM ignored, a polite request to end is not enough: the program's exit has to go as
  // far as a forced kill.
  set_env("VELMORA_SIDECAR_IGNORE_SIGTERM", "1");
  const std::vector<std::string> lines = run_invoke(R"({"cmd":"start_managed_rwkv_runtime"})"
                                                    "\n");
  ASSERT_EQ(lines.size(), 1u);
  auto answer = json::parse(lines[0]);
  ASSERT_TRUE(answer && answer->find("ok")) << lines[0];
  const auto pid = static_cast<pid_t>(answer->find("ok")->find("pid")->as_number().u);
  ASSERT_GT(pid, 0);
  // The program has already exited, so there is no waiting here. A process that has ended but has
  // not been reaped keeps its /proc entry with an empty command line, and counts as gone.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/cmdline") && process::read_own_process(pid) &&
               !process::read_own_process(pid)->argv.empty())
      << "the runtime outlived the program";
}

// Returns -1 after recording a failure, so callers check for a positive pid before they use it as
// a process.
pid_t started_pid(const std::string& answer_line) {
  auto answer = json::parse(answer_line);
  if (!answer || !answer->find("ok")) {
    ADD_FAILURE() << answer_line;
    return -1;
  }
  return static_cast<pid_t>(answer->find("ok")->find("pid")->as_number().u);
}

TEST_F(Invoke, AKilledProgramTakesItsRuntimeWithIt) {
  using namespace std::chrono_literals;
  install(llama());
  set_env("VELMORA_SIDECAR_IGNORE_SIGTERM", "1");
  // A session keeps the program running between requests, unlike run_invoke, so the test chooses
  // the moment it dies.
  test::InvokeSession session(invoke_program());
  const pid_t pid = started_pid(session.ask(R"({"cmd":"start_managed_rwkv_runtime"})"));
  ASSERT_GT(pid, 0);
  // Started on a task of the run time that has ended since: the runtime stays up.
  std::this_thread::sleep_for(300ms);
  // Checked before the kill, since a runtime that had died by itself would also satisfy the check
  // after it.
  EXPECT_TRUE(test::running(pid));
  session.kill_hard();
  EXPECT_TRUE(test::all_end_within({pid}, 1s)) << "the runtime outlived the killed program";
}

TEST_F(Invoke, ALeftoverRuntimeIsEndedByTheNextStartAndTheStatusFollows) {
  using namespace std::chrono_literals;
  install(llama());
  const ManagedRwkvPaths paths = paths_of(llama());
  const std::vector<std::string> argv = build_sidecar_command_line(
      llama(), *paths.sidecar, std::nullopt, paths.model_file, *allocate_loopback_port(), std::nullopt, 16384, 16);
  process::SpawnOptions options;
  options.program = *paths.sidecar;
  options.args.assign(argv.begin() + 1, argv.end());
  process::Child leftover = *process::spawn(options);
  // Right after the spawn the child may not yet show the sidecar as its program, and the next
  // start has to recognise the leftover by what it runs.
  ASSERT_TRUE(velmora::test::wait_until([&] { return test::runs_program(leftover.pid(), *paths.sidecar); }, 10s,
                                        "the leftover started"));

  test::InvokeSession session(invoke_program());
  const pid_t pid = started_pid(session.ask(R"({"cmd":"start_managed_rwkv_runtime"})"));
  ASSERT_GT(pid, 0);
  // The leftover is this process's child and has not been waited for yet, so its pid cannot have
  // been reused for the new runtime.
  EXPECT_NE(pid, leftover.pid());
  // The outer result can hold an error, and the inner one is empty when the 2 s pass without an
  // end, so both are checked.
  auto ended = leftover.wait_for(2s);
  ASSERT_TRUE(ended && *ended) << "the leftover still runs";
  auto status = json::parse(session.ask(R"({"cmd":"get_managed_rwkv_runtime_status"})"));
  ASSERT_TRUE(status && status->find("ok"));
  EXPECT_EQ(status->find("ok")->find("state")->as_string(), "ready");
  EXPECT_EQ(status->find("ok")->find("process")->find("pid")->as_number().u, static_cast<std::uint64_t>(pid));
}

// A pack whose program is a wrapper script that does not exec: killing the program left the
// real server running, and no later clean-up found it (its argv[0] is not the pack's program).
TEST_F(Invoke, AWrappedServerLeftByAKilledProgramIsFoundByTheNextStartAndEndsWithTheExit) {
  using namespace std::chrono_literals;
  const std::filesystem::path server_pid = root_ / "server.pid";
  // The script puts the server in the background, writes its pid ($!) to the file and waits, so
  // the wrapper lives as long as the server. The start's answer carries the wrapper's pid; the
  // file is how the test learns the server's.
  install_wrapper(llama(), "\"$REAL\" \"$@\" &\necho $! > '" + server_pid.string() + "'\nwait\n");
  const auto read_pid = [&] {
    pid_t pid = -1;
    // The file may be missing or still empty at first; the read then fails and the poll tries
    // again.
    EXPECT_TRUE(velmora::test::wait_until([&] { return std::ifstream(server_pid) >> pid && pid > 0; }, 10s,
                                          "the server's pid"));
    return pid > 0 ? pid : pid_t{-1};
  };
  pid_t leftover = -1;
  {
    test::InvokeSession session(invoke_program());
    ASSERT_GT(started_pid(session.ask(R"({"cmd":"start_managed_rwkv_runtime"})")), 0);
    leftover = read_pid();
    ASSERT_GT(leftover, 0);
    session.kill_hard();
  }
  // Nothing can take it down with the killed program: it is no child of ours.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(test::running(leftover));
  // Removed so that the second read_pid cannot pick up the first server's pid.
  std::filesystem::remove(server_pid);

  // The next start finds it by what it runs from; that program's exit then ends the whole
  // group of its own runtime.
  const std::vector<std::string> lines = run_invoke(R"({"cmd":"start_managed_rwkv_runtime"})"
                                                    "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(started_pid(lines[0]), 0);
  // Checked without waiting, as the leftover has to be gone by the time the second program has
  // ended.
  EXPECT_FALSE(test::running(leftover)) << "the leftover server still runs";
  // The pid file stays after the program's exit, so the pid can be read although its process may
  // be gone already.
  const pid_t second = read_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, leftover);
  EXPECT_TRUE(test::all_end_within({second}, 1s)) << "the wrapped server outlived the program's exit";
}

}  // namespace
}  // namespace velmora::managed_rwkv
