// The launch's pure parts and the registry's record, without a runtime.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "managed_rwkv/lifecycle_fixture.h"
#include "managed_rwkv/runtime_registry.h"
#include "managed_rwkv/runtime_status.h"
#include "managed_rwkv/sidecar_cleanup.h"
#include "managed_rwkv/sidecar_launch.h"
#include "platform/json/writer.h"

namespace velmora::managed_rwkv {
namespace {

namespace fs = std::filesystem;

// The expected vectors are compared whole, so a changed order of arguments fails here as surely as
// a missing flag. The program path comes first in each list, as argv[0] does.
TEST(SidecarCommandLine, FollowsEachRuntimeKind) {
  ManagedRwkvRuntimeProfile mobile = *lookup_managed_rwkv_profile("macos-arm64-mlx");
  ManagedRwkvRuntimeProfile lightning = *lookup_managed_rwkv_profile("linux-x64-rwkv-lightning-cuda");
  ManagedRwkvRuntimeProfile v6 = *lookup_managed_rwkv_profile("windows-amd64-rwkv-lightning-cuda");
  const ManagedRwkvRuntimeProfile& llama = default_runtime_profile();
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    // Points at the profiles declared above, which therefore have to stay alive for as long as the
    // table is used.
    const ManagedRwkvRuntimeProfile* profile;
    // Without a value llama.cpp gets "--gpu-layers auto". With "0" it gets "--gpu-layers 0" and,
    // at the end, "--device none" as well, so a CPU run is asked for in two places.
    std::optional<std::string> gpu_layers;
    V expected;
  };
  const Case cases[] = {
      {"llama.cpp", &llama, std::nullopt,
       V{"/s", "--model", "/m", "--host", "127.0.0.1", "--port", "8080", "--alias", "rwkv-translate", "--ctx-size",
         "512", "--gpu-layers", "auto", "--parallel", "4"}},
      {"llama.cpp on the CPU", &llama, "0",
       V{"/s", "--model", "/m", "--host", "127.0.0.1", "--port", "8080", "--alias", "rwkv-translate", "--ctx-size",
         "512", "--gpu-layers", "0", "--parallel", "4", "--device", "none"}},
      {"lightning", &lightning, std::nullopt,
       V{"/s", "--model-path", "/m", "--vocab-path", "/t", "--host", "127.0.0.1", "--port", "8080"}},
      {"brackets of an IPv6 host are dropped", &v6, std::nullopt,
       V{"/s", "--model-path", "/m", "--vocab-path", "/t", "--host", "::1", "--port", "8080"}},
      {"rwkv-mobile", &mobile, std::nullopt,
       V{"/s", "--model", "/m", "--tokenizer", "/t", "--backend", "mlx", "--host", "127.0.0.1", "--port", "8080",
         "--model-name", "rwkv-translate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_sidecar_command_line(*c.profile, "/s", fs::path("/t"), "/m", 8080, c.gpu_layers, 512, 4),
              c.expected);
  }
}

// The match depends on letter case: "ErrorFeatureNotPresent" counts and its lower-case spelling
// does not. A model loading error needs a Vulkan type in the line too, and "vk::" by itself is not
// enough.
TEST(VulkanMarker, NeedsOneOfTheMarkers) {
  const std::pair<const char*, bool> cases[] = {
      {"ggml_vulkan: vk::Device: ErrorExtensionNotPresent", true},
      {"createDevice: ErrorFeatureNotPresent", true},
      {"ErrorInitializationFailed", true},
      {"llama_model_load: error loading model: vk::PhysicalDevice", true},
      {"llama_model_load: error loading model: file not found", false},
      {"errorfeaturenotpresent", false},
      {"vk:: alone", false},
  };
  for (const auto& [line, marked] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(has_vulkan_marker(line), marked);
  }
}

// Adds nothing to the fixture. It gives these tests a suite name of their own while they use its
// root_ folder.
class LogTail : public testing::LifecycleTest {};

TEST_F(LogTail, ReadsTheLastLinesOfTheLog) {
  const fs::path log = root_ / "runtime.log";
  // A log that does not exist yet is a success with no lines, not an error, so a caller can ask
  // before the runtime has written anything.
  auto missing = read_runtime_log_tail(log);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // read. The expected lines show that the \r of \r\n goes, a blank line stays, and a last line
  // without a newline still counts.
  std::ofstream(log, std::ios::binary) << "one\r\ntwo\n\nthree";
  EXPECT_EQ(*read_runtime_log_tail(log), (std::vector<std::string>{"one", "two", "", "three"}));
  // A final line break ends the last line and does not open an empty third one.
  std::ofstream(log, std::ios::binary) << "a\r\nb\r\n";
  EXPECT_EQ(*read_runtime_log_tail(log), (std::vector<std::string>{"a", "b"}));

  // Longer than 8192 bytes: only the tail is read, cut inside a line and inside a character.
  std::string big(9000, 'x');
  big += "\n";
  big += "last \xE4\xB8\xAD\n";
  std::ofstream(log, std::ios::binary) << big;
  std::vector<std::string> lines = *read_runtime_log_tail(log);
  // Stops the test before the indexing below if the count is wrong.
  ASSERT_EQ(lines.size(), 2u);
  // The file has 9000 + 1 + 9 = 9010 bytes, so the tail starts at offset 818. That leaves 9000 -
  // 818 = 8182 of the x characters, the same as 8192 - 1 - 9.
  EXPECT_EQ(lines[0], std::string(8192 - 1 - std::string("last \xE4\xB8\xAD\n").size(), 'x'));
  EXPECT_EQ(lines[1], "last \xE4\xB8\xAD");

  // The 8192 bytes begin just after the first byte of a three-byte character.
  std::ofstream(log, std::ios::binary | std::ios::trunc)
      << std::string(100, 'y') + "\xE4\xB8\xAD" + "\n" + std::string(8188, 'z') + "\n";
  // The file has 100 + 3 + 1 + 8188 + 1 = 8293 bytes, so the tail starts at offset 101. The first
  // line is then just the two remaining bytes of the character, which are not valid UTF-8 by
  // themselves.
  lines = *read_runtime_log_tail(log);
  ASSERT_EQ(lines.size(), 2u);
  // Only the start of the line is checked, which leaves open how many replacement characters the
  // two stray bytes become.
  EXPECT_TRUE(lines[0].starts_with("\xEF\xBF\xBD")) << "a character cut at the start decodes as U+FFFD";
}

TEST(RuntimeRegistry, AnExitedChildIsNoticedAndOneThatRunsIsLeftAlone) {
  RuntimeRecord record;
  record.profile_id = "p";
  record.started_at = "2026-12-16T00:00:00Z";
  record.state = ManagedRwkvRuntimeState::Ready;
  process::SpawnOptions sleeper;
  // Thirty seconds is far longer than the check below takes, so the child is still running when it
  // is looked at.
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  record.child = *process::spawn(sleeper);
  record.pid = static_cast<std::uint32_t>(record.child->pid());
  record.base_url = "http://127.0.0.1:1";
  // The call may change the record it is given, so the test judges it by the record's fields and
  // ignores the returned value.
  sidecar_exit_message(record);
  EXPECT_TRUE(record.child);
  EXPECT_EQ(record.state, ManagedRwkvRuntimeState::Ready);
  // The child is moved out and ended here, or the sleeper would outlive this part of the test. The
  // move leaves a moved-from object in the record, which is why the reset follows.
  kill_registered_child(std::move(*record.child));
  record.child.reset();

  process::SpawnOptions quitter;
  quitter.program = "/bin/sh";
  quitter.args = {"-c", "exit 1"};
  record.child = *process::spawn(quitter);
  (void)record.child->wait_for(std::chrono::milliseconds(2000));  // reaped: the check reads the kept status
  // The record still says Ready and still has the pid and base URL from the sleeper, so the values
  // checked below can only have been changed by this call.
  sidecar_exit_message(record);
  EXPECT_FALSE(record.child);
  EXPECT_EQ(record.last_error, "Sidecar 进程已退出 (status=exit code: 1).");
  EXPECT_EQ(record.state, ManagedRwkvRuntimeState::Failed);
  // What described the live process is cleared, while profile and start time stay, so the failure
  // can still be tied to the run it belongs to.
  EXPECT_EQ(record.pid, std::nullopt);
  EXPECT_EQ(record.base_url, std::nullopt);
  EXPECT_EQ(record.profile_id, "p");
  EXPECT_EQ(record.started_at, "2026-12-16T00:00:00Z");

  // A stop with nothing registered turns Failed into Stopped and keeps the rest.
  ManagedRwkvRuntimeRegistry registry({}, std::make_shared<rwkv_api::EndpointGuards>());
  {
    // The lease ends with this block, so the test holds none when it hands the registry to the
    // stop call.
    ManagedRwkvRuntimeRegistry::Lease lease(registry);
    registry.record(lease) = std::move(record);
  }
  // False, because the record moved in has no child left to stop. The state changes all the same,
  // as the next checks show.
  EXPECT_FALSE(stop_registered_sidecar(registry));
  ManagedRwkvRuntimeRegistry::Lease lease(registry);
  EXPECT_EQ(registry.record(lease).state, ManagedRwkvRuntimeState::Stopped);
  EXPECT_EQ(registry.record(lease).last_error, "Sidecar 进程已退出 (status=exit code: 1).");
  EXPECT_EQ(registry.record(lease).profile_id, "p");
}

TEST(RuntimeRegistry, AFreshSnapshotHasNothingRecorded) {
  ManagedRwkvRuntimeRegistry registry({}, std::make_shared<rwkv_api::EndpointGuards>());
  ManagedRwkvRuntimeRegistry::Lease lease(registry);
  // Comparing the compact text fixes the names and order of the keys too. The state is not among
  // them and is checked separately.
  EXPECT_EQ(
      json::write_text(process_info_of(registry.record(lease)), json::Style::Compact),
      R"({"profileId":null,"pid":null,"port":null,"baseUrl":null,"startedAt":null,"lastError":null,"cpuFallback":false})");
  EXPECT_EQ(registry.record(lease).state, std::nullopt);
}

TEST(EffectiveState, ComesFromTheRegistryOnlyForItsOwnProfile) {
  using S = ManagedRwkvRuntimeState;
  struct Case {
    const char* name;
    S initial;
    std::optional<S> recorded;
    std::optional<std::string> recorded_profile;
    // Matters when no profile was recorded: in the last two rows a process lets the recorded state
    // through, and without one the initial state stands.
    bool has_pid;
    S expected;
  };
  const Case cases[] = {
      {"unsupported wins", S::Unsupported, S::Ready, "me", true, S::Unsupported},
      {"nothing recorded", S::Installed, std::nullopt, "me", true, S::Installed},
      {"recorded for me", S::Installed, S::Ready, "me", true, S::Ready},
      {"recorded for another", S::Installed, S::Ready, "other", true, S::Installed},
      {"no profile but a process", S::NotInstalled, S::Starting, std::nullopt, true, S::Starting},
      {"no profile, no process", S::NotInstalled, S::Stopped, std::nullopt, false, S::NotInstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrySnapshot snapshot;
    snapshot.state = c.recorded;
    snapshot.process.profile_id = c.recorded_profile;
    if (c.has_pid) snapshot.process.pid = 42;
    // The question is put for profile "me" each time. With Installed at first and Ready recorded,
    // "me" gives Ready and "other" gives Installed, while an initial Unsupported beats even a
    // matching record.
    EXPECT_EQ(effective_runtime_state(c.initial, "me", snapshot), c.expected);
  }
}

TEST(StaleTest, MatchesOnlyOurSidecarWithItsPathsAndFlags) {
  const ManagedRwkvRuntimeProfile& llama = default_runtime_profile();
  const ManagedRwkvRuntimeProfile& lightning = *lookup_managed_rwkv_profile("linux-x64-rwkv-lightning-cuda");
  // The fields are filled by position: profile, program, tokenizer, model. llama.cpp has no
  // tokenizer file, so that place stays empty.
  const SidecarIdentity llama_id{&llama, "/r/llama-server", std::nullopt, "/m/model.gguf", std::nullopt};
  const SidecarIdentity lightning_id{&lightning, "/r/rwkv_lighting_cuda", fs::path("/r/vocab.txt"), "/m/model.pth",
                                     std::nullopt};
  // A Lightning identity that lacks its tokenizer path matches nothing, even a command line that
  // is right in every other argument.
  const SidecarIdentity lightning_without_tokenizer{&lightning, "/r/rwkv_lighting_cuda", std::nullopt, "/m/model.pth",
                                                    std::nullopt};
  using V = std::vector<std::string>;
  // Shared by the first case and by the check of our own process at the end, so the two differ in
  // the process and not in the arguments.
  const V llama_argv = {"/r/llama-server", "--model", "/m/model.gguf", "--alias", "rwkv-translate",
                        "--ctx-size",      "1",       "--gpu-layers",  "auto"};
  struct Case {
    const char* name;
    const SidecarIdentity* identity;
    V argv;
    bool stale;
  };
  // Paths match whatever their letter case, but flags do not: /M/MODEL.gguf is accepted and
  // --Alias is refused. The program has to be the whole first argument, so neither an editor
  // opened on that path nor llama-server.bak counts.
  const Case cases[] = {
      {"our llama.cpp runtime", &llama_id, llama_argv, true},
      {"model path in another case", &llama_id,
       V{"/r/llama-server", "--model", "/M/MODEL.gguf", "--alias", "rwkv-translate", "--ctx-size", "1", "--gpu-layers",
         "0"},
       true},
      {"program path only mentioned", &llama_id,
       V{"/usr/bin/vim", "/r/llama-server", "--model", "/m/model.gguf", "--alias", "rwkv-translate", "--ctx-size",
         "--gpu-layers"},
       false},
      {"program path as a longer path", &llama_id,
       V{"/r/llama-server.bak", "--model", "/m/model.gguf", "--alias", "rwkv-translate", "--ctx-size", "--gpu-layers"},
       false},
      {"another model", &llama_id,
       V{"/r/llama-server", "--model", "/m/other.gguf", "--alias", "rwkv-translate", "--ctx-size", "--gpu-layers"},
       false},
      {"a flag in capitals", &llama_id,
       V{"/r/llama-server", "--model", "/m/model.gguf", "--Alias", "rwkv-translate", "--ctx-size", "--gpu-layers"},
       false},
      {"the alias missing", &llama_id,
       V{"/r/llama-server", "--model", "/m/model.gguf", "--alias", "x", "--ctx-size", "--gpu-layers"}, false},
      {"our lightning runtime", &lightning_id,
       V{"/r/rwkv_lighting_cuda", "--model-path", "/m/model.pth", "--vocab-path", "/r/vocab.txt"}, true},
      {"lightning without its tokenizer path", &lightning_id,
       V{"/r/rwkv_lighting_cuda", "--model-path", "/m/model.pth", "--vocab-path", "/r/other.txt"}, false},
      {"lightning identity without tokenizer finds none", &lightning_without_tokenizer,
       V{"/r/rwkv_lighting_cuda", "--model-path", "/m/model.pth", "--vocab-path", "/r/vocab.txt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed ids stand for some other process, so the outcome rests on the arguments. No such
    // process has to exist.
    process::ProcessEntry entry{.pid = 999999, .pgid = 999999, .argv = c.argv};
    EXPECT_EQ(is_stale_sidecar_process(entry, *c.identity), c.stale);
  }
  // These arguments were accepted as stale in the first case, so only the process's own ids can
  // turn the answer to false.
  process::ProcessEntry self{.pid = ::getpid(), .pgid = ::getpgrp(), .argv = llama_argv};
  EXPECT_FALSE(is_stale_sidecar_process(self, llama_id)) << "our own process is never stale";
}

}  // namespace
}  // namespace velmora::managed_rwkv
