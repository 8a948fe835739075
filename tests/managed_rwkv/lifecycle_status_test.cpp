// Runtime status and install plan from files, hardware and the registry.
#include <gtest/gtest.h>

#include <fstream>

#include "managed_rwkv/lifecycle_fixture.h"
#include "managed_rwkv/runtime_status.h"
#include "platform/json/writer.h"

namespace velmora::managed_rwkv {
namespace {

namespace fs = std::filesystem;
using S = ManagedRwkvRuntimeState;

class Status : public testing::LifecycleTest {
 protected:
  // The registry is the one held by the shell's states, so a record written by a test is what the
  // status call then reads.
  ManagedRwkvRuntimeRegistry& registry() { return shell_->states().get(managed_rwkv::kRuntimeRegistryState); }
  // Without an id the status is for the default choice. A failed call is recorded as a test
  // failure and an empty status is returned, because a fatal assertion cannot be used in a
  // function that returns a value.
  ManagedRwkvRuntimeStatus status(std::optional<std::string> id = std::nullopt) {
    auto got = get_managed_rwkv_runtime_status(*shell_, registry(), id);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : ManagedRwkvRuntimeStatus{};
  }
  // The result refers into s, so the status must be kept in a variable for as long as the entry is
  // used.
  static const ManagedRwkvProfileStatus& entry(const ManagedRwkvRuntimeStatus& s, std::string_view id) {
    for (const auto& e : s.profile_statuses) {
      if (e.profile.id == id) return e;
    }
    ADD_FAILURE() << "no entry for " << id;
    return s.profile_statuses.front();
  }
};

TEST_F(Status, AnInstalledProfileCanBeStarted) {
  install(llama());
  const ManagedRwkvRuntimeStatus s = status();
  EXPECT_EQ(s.state, S::Installed);
  EXPECT_EQ(s.message, "Managed RWKV runtime is installed and can be started.");
  ASSERT_TRUE(s.install_plan);
  EXPECT_EQ(s.install_plan->message, "本地 RWKV 运行时所需文件全部就绪。");
  // llama.cpp needs just the runtime folder and the model. Lightning has a tokenizer item between
  // the two.
  ASSERT_EQ(s.install_plan->items.size(), 2u);
  const ManagedRwkvPaths paths = paths_of(llama());
  EXPECT_EQ(s.install_plan->items[0].path, paths.runtime_dir->string());
  EXPECT_EQ(s.install_plan->items[1].path, paths.model_file.string());
  EXPECT_EQ(s.install_plan->items[1].size_bytes, fs::file_size(paths.model_file));
  // The runtime folder counts by the files it holds, not by its own entry (4096 bytes here).
  std::uint64_t pack_bytes = 0;
  for (const auto& f : fs::recursive_directory_iterator(*paths.runtime_dir)) {
    if (f.is_regular_file()) pack_bytes += f.file_size();
  }
  // Guards the comparison below, which would also hold if both sums were zero.
  EXPECT_GT(pack_bytes, 0u);
  EXPECT_EQ(s.install_plan->items[0].size_bytes, pack_bytes);
  ASSERT_TRUE(s.paths);
  EXPECT_EQ(json::write_text(*s.paths, json::Style::Compact),
            R"({"sidecar":")" + paths.sidecar->string() + R"(","tokenizer":null,"modelFile":")" +
                paths.model_file.string() + R"(","runtimeDir":")" + paths.runtime_dir->string() + R"(","logsDir":")" +
                paths.logs_dir.string() + R"("})");
}

TEST_F(Status, APackWithoutItsModelIsNotInstalled) {
  install(llama());
  fs::remove(paths_of(llama()).model_file);
  auto plan = get_managed_rwkv_install_plan(*shell_, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->ready);
  // The items are judged one by one: the pack stays Present while the missing model alone keeps
  // the plan from being ready.
  EXPECT_EQ(plan->items[0].state, ManagedRwkvFileState::Present);
  EXPECT_EQ(plan->items[1].state, ManagedRwkvFileState::Missing);
  EXPECT_EQ(status().state, S::NotInstalled);
  // A folder where the sidecar should be does not make a pack.
  fs::remove(*paths_of(llama()).sidecar);
  // The file had to be removed first, since a folder cannot be created under a name that a file
  // still holds.
  fs::create_directories(*paths_of(llama()).sidecar);
  EXPECT_EQ(get_managed_rwkv_install_plan(*shell_, std::nullopt)->items[0].state, ManagedRwkvFileState::Missing);
}

TEST_F(Status, AnUnsupportedLightningRequestShowsOnlyTheHardware) {
  use_fake_nvidia_smi("Tesla P4, 6.1\n");
  const ManagedRwkvRuntimeStatus s = status(std::string(lightning().id));
  EXPECT_EQ(s.state, S::Unsupported);
  EXPECT_EQ(s.message, "本地 RWKV 运行时尚未就绪，请检查缺失项。");
  // The top level offers no profile, paths or plan, but the hardware and the entry for the profile
  // are still filled, so a user can see why it was refused.
  EXPECT_EQ(s.profile, std::nullopt);
  EXPECT_EQ(s.paths, std::nullopt);
  EXPECT_EQ(s.install_plan, std::nullopt);
  EXPECT_TRUE(s.candidate_profiles.empty());
  ASSERT_TRUE(s.hardware);
  EXPECT_EQ(s.hardware->compute_capability, "6.1");
  const ManagedRwkvProfileStatus& e = entry(s, lightning().id);
  EXPECT_EQ(e.state, S::Unsupported);
  EXPECT_EQ(e.message, "检测到 Tesla P4（计算能力 6.1），但 RWKV Lightning 需要 SM75 或更新的 NVIDIA GPU。");
  // Three plan items for Lightning: runtime, tokenizer, model.
  ASSERT_EQ(e.install_plan.items.size(), 3u);
  EXPECT_EQ(e.install_plan.items[1].kind, ManagedRwkvComponentKind::Tokenizer);
  EXPECT_EQ(e.install_plan.items[1].message, "分词表 (rwkv_vocab_v20230424.txt) 未在应用包内找到。");
}

TEST_F(Status, TheRegisteredRuntimeShowsOnlyUnderItsOwnProfile) {
  install(llama());
  // 8.6 is above the required 7.5, so Lightning is NotInstalled below and not Unsupported.
  use_fake_nvidia_smi("RTX 3060, 8.6\n");
  {
    // The record is written under a lease that ends with the block, before the status is asked
    // for.
    ManagedRwkvRuntimeRegistry::Lease lease(registry());
    RuntimeRecord& r = registry().record(lease);
    r.profile_id = std::string(llama().id);
    r.pid = 4242;
    r.port = 5555;
    r.base_url = "http://127.0.0.1:5555";
    r.started_at = "2026-12-16T01:02:03Z";
    r.state = S::Ready;
  }
  const ManagedRwkvRuntimeStatus for_llama = status();
  EXPECT_EQ(for_llama.state, S::Ready);
  // The text is the one an installed but idle runtime gets. Ready shows in the state and not in
  // the message.
  EXPECT_EQ(for_llama.message, "Managed RWKV runtime is installed and can be started.");
  EXPECT_EQ(entry(for_llama, llama().id).state, S::Ready);
  EXPECT_EQ(entry(for_llama, llama().id).process.port, 5555u);
  // The record names the llama.cpp profile, so this entry shows neither its state nor its pid.
  EXPECT_EQ(entry(for_llama, lightning().id).state, S::NotInstalled);
  EXPECT_EQ(entry(for_llama, lightning().id).process.pid, std::nullopt);

  const ManagedRwkvRuntimeStatus for_lightning = status(std::string(lightning().id));
  EXPECT_EQ(for_lightning.state, S::NotInstalled);
  EXPECT_EQ(for_lightning.process.pid, 4242u) << "the top-level process is whatever is registered";
  EXPECT_EQ(
      json::write_text(for_lightning.process, json::Style::Compact),
      R"({"profileId":"linux-x64-llamacpp-vulkan","pid":4242,"port":5555,"baseUrl":"http://127.0.0.1:5555","startedAt":"2026-12-16T01:02:03Z","lastError":null,"cpuFallback":false})");
}

}  // namespace
}  // namespace velmora::managed_rwkv
