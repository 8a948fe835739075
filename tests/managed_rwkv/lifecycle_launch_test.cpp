// Start, health wait, CPU relaunch, exit before ready, stop and shutdown against the stand-in
// sidecar (tests/peers/sidecar), which stands in for the llama.cpp server of the runtime pack.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "managed_rwkv/connectivity.h"
#include "managed_rwkv/hardware_check.h"
#include "managed_rwkv/lifecycle_commands.h"
#include "managed_rwkv/lifecycle_fixture.h"
#include "managed_rwkv/runtime_probe.h"
#include "managed_rwkv/runtime_status.h"
#include "managed_rwkv/sidecar_cleanup.h"
#include "platform/http_client.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "rwkv_providers/llama_cpp_chat.h"
#include "shared/killed_program.h"
#include "shared/test_environment.h"
#include "shared/wait_for.h"

namespace velmora::managed_rwkv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Launch : public testing::LifecycleTest {
 protected:
  ManagedRwkvRuntimeRegistry& registry() { return shell_->states().get(managed_rwkv::kRuntimeRegistryState); }

  std::expected<ManagedRwkvStartResult, std::string> start(std::optional<std::string> id = std::nullopt) {
    return start_managed_rwkv_runtime(*shell_, registry(), id);
  }
  std::expected<ManagedRwkvStartResult, std::string> start_wrapped_and_kill_its_server(std::string_view after);

  RuntimeRecord record_copy_fields() {
    ManagedRwkvRuntimeRegistry::Lease lease(registry());
    const RuntimeRecord& record = registry().record(lease);
    RuntimeRecord copy;
    copy.profile_id = record.profile_id;
    copy.pid = record.pid;
    copy.port = record.port;
    copy.base_url = record.base_url;
    copy.started_at = record.started_at;
    copy.last_error = record.last_error;
    copy.cpu_fallback = record.cpu_fallback;
    copy.state = record.state;
    return copy;
  }

  static std::uint16_t health_status(const std::string& base_url) {
    auto client = http::Client::create({.timeout_ms = 2000, .use_environment_proxy = false});
    auto reply = client->send({.method = "GET", .url = base_url + "/v1/models"});
    return reply ? reply->status() : 0;
  }

  static bool process_alive(std::uint32_t pid) {
    auto entry = process::read_own_process(static_cast<pid_t>(pid));
    return entry && !entry->argv.empty();  // a zombie has no command line
  }

  std::string log_path() { return paths_of(llama()).runtime_log.string(); }
};

TEST_F(Launch, StartsTheInstalledRuntimeAndKeepsItRegistered) {
  install(llama());
  auto started = start("  ");
  ASSERT_TRUE(started) << started.error();
  const ManagedRwkvPaths paths = paths_of(llama());
  ASSERT_GE(started->command.size(), 3u);
  EXPECT_EQ(started->command[0], paths.sidecar->string());
  EXPECT_EQ(started->command[1], "--model");
  EXPECT_EQ(started->command[2], paths.model_file.string());
  EXPECT_EQ(
      std::vector<std::string>(started->command.begin() + 3, started->command.end()),
      (std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(started->port), "--alias",
                                "rwkv-translate", "--ctx-size", "16384", "--gpu-layers", "auto", "--parallel", "16"}));
  EXPECT_EQ(started->message, "本地 RWKV 运行时已就绪。");
  EXPECT_EQ(started->base_url, "http://127.0.0.1:" + std::to_string(started->port));
  EXPECT_EQ(health_status(started->base_url), 200);

  const RuntimeRecord rec = record_copy_fields();
  EXPECT_EQ(rec.state, ManagedRwkvRuntimeState::Ready);
  EXPECT_EQ(rec.profile_id, std::string(llama().id));
  EXPECT_EQ(rec.pid, started->pid);
  EXPECT_FALSE(rec.cpu_fallback);
  EXPECT_EQ(rec.started_at, started->started_at);

  auto summary = get_managed_rwkv_runtime_logs_summary(*shell_, std::nullopt);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->log_file, log_path());
  ASSERT_FALSE(summary->log_tail.empty());
  EXPECT_EQ(summary->message, "已读取 " + std::to_string(summary->log_tail.size()) + " 行运行时日志。");

  auto probe = probe_managed_rwkv_runtime(*shell_, registry(), std::nullopt);
  ASSERT_TRUE(probe);
  EXPECT_EQ(json::write_text(*probe, json::Style::Compact).substr(0, 30), R"({"ok":true,"statusCode":200,"l)");
  EXPECT_EQ(probe->message, "/v1/models 探测成功。");
  EXPECT_EQ(probe->base_url, started->base_url);

  auto stopped = stop_managed_rwkv_runtime(*shell_, registry(), std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, "本地 RWKV 运行时已停止。");
  EXPECT_FALSE(process_alive(started->pid));
  EXPECT_EQ(record_copy_fields().state, ManagedRwkvRuntimeState::Stopped);
  EXPECT_EQ(*stop_managed_rwkv_runtime(*shell_, registry(), std::nullopt), "本地 RWKV 运行时未在运行。");

  auto idle_probe = probe_managed_rwkv_runtime(*shell_, registry(), std::nullopt);
  EXPECT_EQ(json::write_text(*idle_probe, json::Style::Compact),
            R"({"ok":false,"statusCode":null,"latencyMs":0,"baseUrl":null,"message":"本地 RWKV 运行时未在运行。"})");
}

TEST_F(Launch, WaitsWhileTheHealthPathAnswers503AndShowsStartingMeanwhile) {
  install(llama());
  set_env("VELMORA_SIDECAR_LOADING_MS", "2000");
  const auto begin = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [this] { return start(); });

  // During the wait the lock is free: the status shows the new process as starting, and a probe
  // sees the loading answer.
  std::optional<ManagedRwkvRuntimeStatus> seen;
  ASSERT_TRUE(velmora::test::wait_until(
      [&] {
        auto status = get_managed_rwkv_runtime_status(*shell_, registry(), std::nullopt);
        if (status && status->state == ManagedRwkvRuntimeState::Starting && status->process.pid) seen = *status;
        return seen.has_value();
      },
      10s, "the runtime shown as starting"));
  EXPECT_TRUE(seen->process.base_url);
  // The stand-in may take a moment to bind its port.
  auto probe = probe_managed_rwkv_runtime(*shell_, registry(), std::nullopt);
  EXPECT_TRUE(velmora::test::wait_until(
      [&] { return !(probe = probe_managed_rwkv_runtime(*shell_, registry(), std::nullopt)) || probe->status_code; },
      10s, "an answer to the probe"));
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->ok);
  EXPECT_EQ(probe->status_code, 503u);
  EXPECT_EQ(probe->message, "/v1/models 返回 HTTP 503。");

  auto started = pending.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2000ms);
  EXPECT_EQ(get_managed_rwkv_runtime_status(*shell_, registry(), std::nullopt)->state, ManagedRwkvRuntimeState::Ready);
}

TEST_F(Launch, RelaunchesOnTheCpuAfterAVulkanFailure) {
  install(llama());
  set_env("VELMORA_SIDECAR_VULKAN_FAIL", "1");
  ::testing::internal::CaptureStderr();
  auto started = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->message, "本地 RWKV 运行时已就绪（Vulkan 不可用，已回退到 CPU）。");
  const std::vector<std::string> tail(started->command.end() - 6, started->command.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--gpu-layers", "0", "--parallel", "16", "--device", "none"}));
  EXPECT_NE(log.find("[rwkv-lifecycle] Vulkan device error detected, retrying with --gpu-layers 0"), std::string::npos);
  EXPECT_NE(log.find("[rwkv-lifecycle] === sidecar relaunch (CPU fallback) ==="), std::string::npos);

  auto status = get_managed_rwkv_runtime_status(*shell_, registry(), std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->process.cpu_fallback);
  EXPECT_EQ(status->state, ManagedRwkvRuntimeState::Ready);
}

// A Vulkan failure left in the log by an earlier start must not turn this launch's unrelated
// failure into a CPU relaunch.
TEST_F(Launch, OnlyThisLaunchsLogLinesDecideTheCpuRelaunch) {
  install(llama());
  fs::create_directories(fs::path(log_path()).parent_path());
  std::ofstream(log_path()) << "old start: vk::PhysicalDevice::createDevice: ErrorFeatureNotPresent\n";
  set_env("VELMORA_SIDECAR_EXIT_CODE", "1");
  ::testing::internal::CaptureStderr();
  auto started = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started);
  EXPECT_EQ(log.find("sidecar relaunch"), std::string::npos);
  EXPECT_NE(log.find("[rwkv-lifecycle] sidecar exited early: exit code: 1"), std::string::npos);
  // The excerpt still shows the log's last lines, old ones included.
  EXPECT_TRUE(started.error().starts_with("Sidecar 进程在就绪前退出 (exit status: exit code: 1)。\n日志文件: " +
                                          log_path() + "\n--- sidecar log ---\nold start: vk::"))
      << started.error();
  EXPECT_NE(started.error().find("stand-in exiting early with 1"), std::string::npos);
}

// Two starts 50 ms apart each stopped the other's runtime: the first watched the second's child,
// waited out its whole limit and then killed the runtime the second had handed out.
TEST_F(Launch, TwoStartsAtOnceAnswerWithTheSameRunningRuntime) {
  install(llama());
  set_env("VELMORA_SIDECAR_LOADING_MS", "300");
  lifecycle_env_.shorten(platform::Wait::runtime_health, std::chrono::seconds(10));
  auto start_soon = [this] {
    return std::async(std::launch::async,
                      [this] { return start_managed_rwkv_runtime(*shell_, registry(), std::nullopt); });
  };
  const auto begin = std::chrono::steady_clock::now();
  auto first = start_soon();
  std::this_thread::sleep_for(50ms);
  auto second = start_soon();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s) << "a start waited out its limit";
  EXPECT_EQ(a->base_url, b->base_url);
  EXPECT_EQ(a->pid, b->pid);
  EXPECT_EQ(health_status(a->base_url), 200);
  const RuntimeRecord rec = record_copy_fields();
  EXPECT_EQ(rec.state, ManagedRwkvRuntimeState::Ready);
  EXPECT_EQ(rec.pid, a->pid);
}

TEST_F(Launch, ARuntimeThatExitsBeforeReadyFailsTheStart) {
  install(llama());
  set_env("VELMORA_SIDECAR_EXIT_CODE", "3");
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with(
      "Sidecar 进程在就绪前退出 (exit status: exit code: 3)。\n日志文件: " + log_path() + "\n--- sidecar log ---\n"));
  const RuntimeRecord rec = record_copy_fields();
  EXPECT_EQ(rec.state, ManagedRwkvRuntimeState::Failed);
  EXPECT_EQ(rec.last_error, started.error());
  EXPECT_EQ(rec.pid, std::nullopt);
  EXPECT_EQ(rec.base_url, std::nullopt);
  EXPECT_EQ(rec.started_at, std::nullopt);
}

// The runtime and the hardware check start their programs through the app's environment: one that
// starts no child gives each its own answer for a program that cannot be started.
class ChildStarts : public Launch {
 protected:
  void SetUp() override {
    Launch::SetUp();
    shell_->use_environment(env_);
    env_.spawn_with([this](const process::SpawnOptions& options) -> std::expected<process::Child, std::string> {
      programs_.push_back(options.program.filename().string());
      return std::unexpected(std::string("no more processes"));
    });
  }
  velmora::test::TestEnvironment env_;
  std::vector<std::string> programs_;  // only the test's thread starts children here
};

TEST_F(ChildStarts, EachStartGivesItsOwnCannotStartAnswer) {
  install(llama());
  use_fake_nvidia_smi("NVIDIA GeForce RTX 3060, 8.6\n");
  const struct {
    const char* name;
    std::function<std::string()> answer;
    std::string expected;
    std::string program;
  } cases[] = {
      {"runtime launch",
       [&] {
         auto started = start();
         return started ? std::string("started") : started.error();
       },
       "无法启动 sidecar 进程: no more processes\n日志文件: " + log_path(),
       paths_of(llama()).sidecar->filename().string()},
      {"hardware check", [&] { return check_managed_rwkv_hardware(lightning(), shell_->environment()).message; },
       "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。", "nvidia-smi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    programs_.clear();
    EXPECT_EQ(c.answer(), c.expected);
    // The start reads the status of every profile first, the hardware check among it.
    ASSERT_FALSE(programs_.empty());
    EXPECT_EQ(programs_.back(), c.program);
  }
  const RuntimeRecord rec = record_copy_fields();
  EXPECT_EQ(rec.state, ManagedRwkvRuntimeState::Failed);
  EXPECT_EQ(rec.last_error, "无法启动 sidecar 进程: no more processes\n日志文件: " + log_path());
  EXPECT_EQ(rec.pid, std::nullopt);
}

TEST_F(Launch, StartsALightningRuntimeWithItsTokenizerAndLibraryFolder) {
  install(lightning());
  use_fake_nvidia_smi("RTX 3060, 8.6\n");
  ::testing::internal::CaptureStderr();
  auto started = start(std::string(lightning().id));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();
  const ManagedRwkvPaths paths = paths_of(lightning());
  const std::string tokenizer = (*paths.runtime_dir / lightning().tokenizer_file).string();
  EXPECT_EQ(started->command, (std::vector<std::string>{paths.sidecar->string(), "--model-path",
                                                        paths.model_file.string(), "--vocab-path", tokenizer, "--host",
                                                        "127.0.0.1", "--port", std::to_string(started->port)}));
  EXPECT_NE(log.find("[rwkv-lifecycle]   prepend LD_LIBRARY_PATH: " + paths.lib_dir->string()), std::string::npos);
  auto tail = read_runtime_log_tail(paths.runtime_log);
  ASSERT_TRUE(tail);
  bool seen = false;
  for (const std::string& line : *tail) seen = seen || line.starts_with("LD_LIBRARY_PATH=" + paths.lib_dir->string());
  EXPECT_TRUE(seen) << "the runtime runs with its library folder first";

  // Without its tokenizer the Lightning runtime is not ready.
  std::filesystem::remove(tokenizer);
  EXPECT_EQ(start(std::string(lightning().id)).error(), "本地 RWKV 运行时尚未就绪，请检查缺失项。");
}

TEST_F(Launch, FailuresCarryTheLoopbackHintWhenLoopbackIsBlocked) {
  install(llama());
  // Blocked loopback: the registry's probes find nothing reachable.
  shell_->states().put(
      kRuntimeRegistryState,
      std::make_shared<ManagedRwkvRuntimeRegistry>(
          RuntimeEnvironment{
              .loopback_prober = [](const ManagedRwkvRuntimeProfile&) { return LoopbackProbeSummary{}; }},
          shell_->states().find(rwkv_api::kEndpointGuardsState)));
  const std::string hint =
      "\n\nVelmora 本机连接诊断: Windows 无法连接 127.0.0.1。这通常不是模型或 runtime 问题，而是本机 loopback TCP "
      "被系统防火墙、网络过滤/WFP "
      "驱动或安全软件拦截。请在设置里的“本地运行时”执行连接诊断，或先检查当前网络是否为公用网络。";
  set_env("VELMORA_SIDECAR_EXIT_CODE", "1");
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().ends_with(hint)) << started.error();

  // A probe of a registered address nobody serves any more.
  {
    ManagedRwkvRuntimeRegistry::Lease lease(registry());
    registry().record(lease).base_url = "http://127.0.0.1:" + std::to_string(*allocate_loopback_port());
  }
  auto probe = probe_managed_rwkv_runtime(*shell_, registry(), std::nullopt);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->ok);
  EXPECT_EQ(probe->status_code, std::nullopt);
  EXPECT_TRUE(probe->message.starts_with("/v1/models 请求失败: ")) << probe->message;
  EXPECT_TRUE(probe->message.ends_with(hint));
}

TEST_F(Launch, StartRefusesWhatCannotRunAndLeavesARunningRuntimeAlone) {
  install(llama());
  auto running = start();
  ASSERT_TRUE(running) << running.error();

  use_fake_nvidia_smi("Tesla P4, 6.1\n");
  auto lightning_start = start(std::string(lightning().id));
  ASSERT_FALSE(lightning_start);
  EXPECT_EQ(lightning_start.error(),
            "检测到 Tesla P4（计算能力 6.1），但 RWKV Lightning 需要 SM75 或更新的 NVIDIA GPU。");

  fs::remove(paths_of(llama()).model_file);
  ::testing::internal::CaptureStderr();
  auto not_ready = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), "本地 RWKV 运行时尚未就绪，请检查缺失项。");
  EXPECT_NE(log.find("[rwkv-start]   install_plan.ready: false"), std::string::npos);
  EXPECT_NE(log.find("[rwkv-start]   plan item: Model = Missing (翻译模型尚未下载"), std::string::npos);

  EXPECT_TRUE(process_alive(running->pid));
  EXPECT_EQ(record_copy_fields().state, ManagedRwkvRuntimeState::Ready);
  EXPECT_EQ(health_status(running->base_url), 200);
  EXPECT_EQ(start("Linux-x64-llamacpp-vulkan").error(),
            "Unknown managed RWKV runtime profile: Linux-x64-llamacpp-vulkan");
}

TEST_F(Launch, AStartStopsTheRunningRuntimeFirstAndTheExitCheckNoticesADeath) {
  install(llama());
  set_env("VELMORA_SIDECAR_IGNORE_SIGTERM", "1");
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  auto second = start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(process_alive(first->pid));
  EXPECT_NE(first->pid, second->pid);

  ASSERT_EQ(::kill(static_cast<pid_t>(second->pid), SIGKILL), 0);
  // Until its last thread has ended, a killed runtime still holds its listener and cannot be
  // reaped, though it already shows as ended: the status says Ready until then.
  std::expected<ManagedRwkvRuntimeStatus, std::string> status;
  ASSERT_TRUE(velmora::test::wait_until(
      [&] {
        status = get_managed_rwkv_runtime_status(*shell_, registry(), std::nullopt);
        return !status || status->state != ManagedRwkvRuntimeState::Ready;
      },
      10s, "the killed runtime's end noticed"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ManagedRwkvRuntimeState::Failed);
  EXPECT_EQ(status->process.last_error, "Sidecar 进程已退出 (status=signal: 9 (SIGKILL)).");
  EXPECT_EQ(status->process.pid, std::nullopt);
  EXPECT_EQ(status->process.base_url, std::nullopt);
  EXPECT_EQ(status->process.started_at, second->started_at);
}

// A pack whose program is a wrapper script that starts the server without exec: the server is a
// grandchild in the runtime's process group, and its pid is written to `pid_file`.
std::string wrapper_body(const fs::path& pid_file, std::string_view after = "wait\n") {
  return "\"$REAL\" \"$@\" &\necho $! > '" + pid_file.string() + "'\n" + std::string(after);
}

pid_t pid_in(const fs::path& file) {
  pid_t pid = -1;
  EXPECT_TRUE(velmora::test::wait_until([&] { return std::ifstream(file) >> pid && pid > 0; }, 10s, file.string()));
  return pid > 0 ? pid : -1;
}

// The wrapper's server outlived every stop: only the wrapper itself was killed.
TEST_F(Launch, AStopEndsTheWholeProcessGroupOfAWrappedRuntime) {
  const fs::path server_pid = root_ / "server.pid";
  install_wrapper(llama(), wrapper_body(server_pid));
  set_env("VELMORA_SIDECAR_IGNORE_SIGTERM", "1");  // the server needs the SIGKILL that follows
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  const pid_t server = pid_in(server_pid);
  ASSERT_GT(server, 0);
  EXPECT_TRUE(test::running(server));
  EXPECT_EQ(*stop_managed_rwkv_runtime(*shell_, registry(), std::nullopt), "本地 RWKV 运行时已停止。");
  EXPECT_FALSE(test::running(server)) << "the wrapped server outlived the stop";
  EXPECT_FALSE(test::running(static_cast<pid_t>(started->pid)));
}

// The port is chosen by binding and closing it, so another program may bind it before the
// runtime does: the start was answered ok with an address where that program received the
// user's text. Here the impostor binds the port at once and the runtime 0.3 s later.
TEST_F(Launch, AStartWhosePortAnotherProgramAnswersFailsAndHandsOutNoAddress) {
  const fs::path impostor_pid = root_ / "impostor.pid";
  install_wrapper(llama(), "setsid \"$REAL\" \"$@\" &\necho $! > '" + impostor_pid.string() +
                               "'\nsleep 0.3\nexec \"$REAL\" \"$@\"\n");
  ::testing::internal::CaptureStderr();
  auto started = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  const pid_t impostor = pid_in(impostor_pid);
  ASSERT_GT(impostor, 0);
  EXPECT_TRUE(test::running(impostor));
  ::kill(impostor, SIGKILL);
  ASSERT_FALSE(started) << "started on an impostor's port: " << started->base_url;
  EXPECT_TRUE(started.error().starts_with("端口 ")) << started.error();
  EXPECT_NE(started.error().find(" 已被其他进程占用，应答的不是本次启动的本地运行时。\n日志文件: "), std::string::npos)
      << started.error();
  EXPECT_NE(log.find("answered by another process"), std::string::npos) << log;
  EXPECT_EQ(log.find("/v1/models OK"), std::string::npos);
  const RuntimeRecord rec = record_copy_fields();
  EXPECT_EQ(rec.state, ManagedRwkvRuntimeState::Failed);
  EXPECT_EQ(rec.base_url, std::nullopt);
}

// Whether a listener could be bound on the loopback port now, as the impostor below binds it.
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Starts a runtime through a wrapper that runs `after` once its server has ended, and kills the
// server; the wrapper is left as it goes on. The start's result, or why it failed.
std::expected<ManagedRwkvStartResult, std::string> Launch::start_wrapped_and_kill_its_server(std::string_view after) {
  const fs::path server_pid = root_ / "server.pid";
  install_wrapper(llama(), wrapper_body(server_pid, after));
  auto started = start();
  if (!started) return started;
  const pid_t server = pid_in(server_pid);
  if (server <= 0 || ::kill(server, SIGKILL) != 0) return std::unexpected(std::string("the server did not start"));
  if (!test::all_end_within({server}, 2s)) return std::unexpected(std::string("the killed server lives on"));
  // Its other threads may hold its listener a moment longer.
  if (!velmora::test::wait_until([&] { return port_is_free(started->port); }, 10s, "the killed server's port")) {
    return std::unexpected(std::string("the killed server's port stays taken"));
  }
  return started;
}

// A runtime that is ending has closed its listener before it can be reaped: a status read in
// between says it ended, not that another process took its port.
TEST_F(Launch, ARuntimeEndingAfterItsListenerClosedIsSaidToHaveExited) {
  auto started = start_wrapped_and_kill_its_server("wait\nsleep 0.1\nexit 3\n");
  ASSERT_TRUE(started) << started.error();
  auto status = get_managed_rwkv_runtime_status(*shell_, registry(), std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ManagedRwkvRuntimeState::Failed);
  EXPECT_EQ(status->process.last_error, "Sidecar 进程已退出 (status=exit code: 3).");
  EXPECT_EQ(status->process.base_url, std::nullopt);
}

// Another program's listener on the runtime's port: one of this test process; -1 on failure.
int impostor_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A ready runtime whose server has gone while its wrapper lives on, and whose port another
// program has bound since: the status and the probe must not hand that address out.
TEST_F(Launch, AReadyRuntimeThatLostItsPortIsStoppedBeforeItsAddressIsHandedOut) {
  auto started = start_wrapped_and_kill_its_server("wait\nsleep 30\n");
  ASSERT_TRUE(started) << started.error();
  const int fd = impostor_listener(started->port);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  const std::string taken =
      "端口 " + std::to_string(started->port) + " 已被其他进程占用，应答的不是本次启动的本地运行时。";
  auto probe = probe_managed_rwkv_runtime(*shell_, registry(), std::nullopt);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->ok);
  EXPECT_EQ(probe->base_url, std::nullopt);
  EXPECT_EQ(probe->message, taken);
  auto status = get_managed_rwkv_runtime_status(*shell_, registry(), std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ManagedRwkvRuntimeState::Failed);
  EXPECT_EQ(status->process.base_url, std::nullopt);
  EXPECT_EQ(status->process.last_error, taken);
  EXPECT_TRUE(test::all_end_within({static_cast<pid_t>(started->pid)}, 1s)) << "the wrapper still runs";
  ::close(fd);
}

// The same runtime, reached by the address its start gave: the user's text went to whoever held
// the port, also after the status had said the port was taken.
TEST_F(Launch, NoTextReachesAnotherProgramOnTheRuntimesFormerPort) {
  auto started = start_wrapped_and_kill_its_server("wait\nsleep 30\n");
  ASSERT_TRUE(started) << started.error();
  const int fd = impostor_listener(started->port);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  const std::string taken =
      "端口 " + std::to_string(started->port) + " 已被其他进程占用，应答的不是本次启动的本地运行时。";
  const std::vector<std::string> texts = {"private text"};
  for (const std::string& base :
       {started->base_url, started->base_url + "/", "http://localhost:" + std::to_string(started->port)}) {
    SCOPED_TRACE(base);
    const rwkv_api::RwkvApiResult result = rwkv_providers::translate_llama_cpp_texts(
        shell_->environment(), rwkv_api::app_endpoint_guards(*shell_), base, texts, "en", "zh-CN", 2000);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, taken);
    pollfd waiting{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the other program";
  }
  EXPECT_TRUE(test::all_end_within({static_cast<pid_t>(started->pid)}, 1s)) << "the runtime was not stopped";
  auto status = get_managed_rwkv_runtime_status(*shell_, registry(), std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ManagedRwkvRuntimeState::Failed);
  EXPECT_EQ(status->process.last_error, taken);
  ::close(fd);

  // With the port free again, the runtime's address is still not an address to send to.
  const rwkv_api::RwkvApiResult later = rwkv_providers::translate_llama_cpp_texts(
      shell_->environment(), rwkv_api::app_endpoint_guards(*shell_), started->base_url, texts, "en", "zh-CN", 2000);
  EXPECT_FALSE(later.ok);
  EXPECT_EQ(later.message, "本地 RWKV 运行时未在运行。");
}

// Stand-ins for runtimes left behind by an earlier run of the program, and two look-alikes that
// must survive: the same command line from another program path, and a shell that mentions it.
class StaleSidecars : public Launch {};

TEST_F(StaleSidecars, AreKilledByTheStopWhileLookAlikesSurvive) {
  install(llama());
  set_env("VELMORA_SIDECAR_LOADING_MS", "60000");
  const ManagedRwkvPaths paths = paths_of(llama());
  const fs::path elsewhere = root_ / "copy" / "llama-server";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(*paths.sidecar, elsewhere);

  // Leftovers: one leading its group, one not. The port is free, so they stay up.
  auto spawn_listening = [&](const fs::path& program, bool own_group) {
    const std::uint16_t port = *allocate_loopback_port();
    std::vector<std::string> argv =
        build_sidecar_command_line(llama(), program, std::nullopt, paths.model_file, port, std::nullopt, 16384, 16);
    process::SpawnOptions options;
    options.program = program;
    options.args.assign(argv.begin() + 1, argv.end());
    options.own_process_group = own_group;
    auto child = process::spawn(options);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  };
  process::Child leader = spawn_listening(*paths.sidecar, true);
  process::Child member = spawn_listening(*paths.sidecar, false);
  process::Child copy = spawn_listening(elsewhere, true);
  process::SpawnOptions shell_options;
  shell_options.program = "/bin/sh";
  shell_options.args = {"-c",
                        "sleep 30; true",
                        paths.sidecar->string(),
                        "--model",
                        paths.model_file.string(),
                        "--alias",
                        "rwkv-translate",
                        "--ctx-size",
                        "1",
                        "--gpu-layers",
                        "auto"};
  process::Child mention = *process::spawn(shell_options);
  ASSERT_TRUE(velmora::test::wait_until(
      [&] {
        return test::runs_program(leader.pid(), *paths.sidecar) && test::runs_program(member.pid(), *paths.sidecar) &&
               test::runs_program(copy.pid(), elsewhere) && test::runs_program(mention.pid(), "/bin/sh");
      },
      10s, "the four programs started"));

  ::testing::internal::CaptureStderr();
  auto stopped = stop_managed_rwkv_runtime(*shell_, registry(), std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "已停止 2 个遗留的本地 RWKV sidecar。");
  EXPECT_NE(log.find("[managed-rwkv] cleaned 2 stale sidecar process(es)"), std::string::npos);

  for (process::Child* gone : {&leader, &member}) {
    auto status = gone->wait_for(2s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
  }
  for (process::Child* alive : {&copy, &mention}) {
    auto status = alive->try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status) << "a look-alike was killed";
    (void)alive->kill_and_wait();
  }
}

TEST_F(StaleSidecars, TheShutdownCountsTheRegisteredRuntimeAndTheLeftovers) {
  install(llama());
  auto running = start();
  ASSERT_TRUE(running) << running.error();
  const ManagedRwkvPaths paths = paths_of(llama());
  const std::uint16_t port = *allocate_loopback_port();
  std::vector<std::string> argv =
      build_sidecar_command_line(llama(), *paths.sidecar, std::nullopt, paths.model_file, port, std::nullopt, 1, 1);
  process::SpawnOptions options;
  options.program = *paths.sidecar;
  options.args.assign(argv.begin() + 1, argv.end());
  process::Child leftover = *process::spawn(options);
  ASSERT_TRUE(velmora::test::wait_until([&] { return test::runs_program(leftover.pid(), *paths.sidecar); }, 10s,
                                        "the leftover started"));

  auto total = shutdown_managed_rwkv_runtime(registry(), *shell_);
  ASSERT_TRUE(total) << total.error();
  EXPECT_EQ(*total, 2u);
  EXPECT_FALSE(process_alive(running->pid));
  auto status = leftover.wait_for(2s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(record_copy_fields().state, ManagedRwkvRuntimeState::Stopped);
}

}  // namespace
}  // namespace velmora::managed_rwkv
