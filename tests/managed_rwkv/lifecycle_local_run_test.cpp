// A local run end to end: the stand-in runtime (tests/peers/sidecar, standing in for the
// llama.cpp server) packed as the Linux pack's archive, installed with a local model file,
// started, used for a translation, and stopped again by a repair install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <set>

#include "managed_rwkv/runtime_install.h"
#include "managed_rwkv/install_fixture.h"
#include "managed_rwkv/lifecycle_commands.h"
#include "managed_rwkv/lifecycle_fixture.h"
#include "managed_rwkv/runtime_pack_checks.h"
#include "managed_rwkv/runtime_status.h"
#include "peers/llama_server/llama_server.h"
#include "rwkv_providers/llama_cpp_chat.h"

namespace velmora::managed_rwkv {
namespace {

namespace fs = std::filesystem;
using LocalRun = testing::LifecycleTest;

// A runtime pack of the sidecar stand-in and a library (at `library`, below the pack's top
// folder) and a stand-in model, made under `root`, as install options with their digests.
InstallOptions stand_in_install(const fs::path& root, const std::string& library) {
  const fs::path pack = root / "llama-b9775-bin-ubuntu-vulkan-x64.zip";
  test::write_zip(
      pack,
      {{.name = "llama-b9775/llama-server", .content = test::read_file(testing::peer_program("sidecar")), .mode = 0755},
       {.name = "llama-b9775/" + library, .content = "stand-in library"}});
  const fs::path model = root / "stand-in-model.gguf";
  test::write_file(model, "a small stand-in model\n");
  InstallOptions options;
  options.runtime_pack_path = pack.string();
  options.runtime_pack_sha256 = test::file_sha256(pack);
  options.runtime_pack_size_bytes = fs::file_size(pack);
  options.model_path = model.string();
  options.model_sha256 = test::file_sha256(model);
  options.model_size_bytes = fs::file_size(model);
  return options;
}

TEST_F(LocalRun, InstallsStartsTranslatesAndIsStoppedByARepair) {
  InstallOptions options = stand_in_install(root_, "libggml.so");

  ManagedRwkvRuntimeRegistry& runtime = shell_->states().get(managed_rwkv::kRuntimeRegistryState);
  auto installed = install_managed_rwkv_runtime(*shell_, shell_->states().get(managed_rwkv::kInstallRegistryState),
                                                runtime, options, default_runtime_lifecycle_hooks());
  ASSERT_TRUE(installed) << installed.error();
  auto after_install = get_managed_rwkv_runtime_status(*shell_, runtime, std::nullopt);
  ASSERT_TRUE(after_install && after_install->install_plan);
  EXPECT_TRUE(after_install->install_plan->ready);
  // The install's stop recorded this profile as stopped, which the status shows over "installed".
  EXPECT_EQ(after_install->state, ManagedRwkvRuntimeState::Stopped);

  auto started = start_managed_rwkv_runtime(*shell_, runtime, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::vector<std::string> texts = {"Hello", "World"};
  const rwkv_api::RwkvApiResult translated = rwkv_providers::translate_llama_cpp_texts(
      shell_->environment(), rwkv_api::app_endpoint_guards(*shell_), started->base_url, texts, "en", "zh", 10'000);
  ASSERT_TRUE(translated.ok) << translated.message;
  ASSERT_EQ(translated.translations.size(), 2u);
  EXPECT_NE(translated.translations[0].find("Hello"), std::string::npos) << translated.translations[0];

  // A repair replaces the pack, so it stops the runtime first.
  options.repair = true;
  auto repaired = install_managed_rwkv_runtime(*shell_, shell_->states().get(managed_rwkv::kInstallRegistryState),
                                               runtime, options, default_runtime_lifecycle_hooks());
  ASSERT_TRUE(repaired) << repaired.error();
  auto entry = process::read_own_process(static_cast<pid_t>(started->pid));
  EXPECT_FALSE(entry && !entry->argv.empty()) << "the runtime survived the repair";
  auto status = get_managed_rwkv_runtime_status(*shell_, runtime, std::nullopt);
  EXPECT_EQ(status->state, ManagedRwkvRuntimeState::Stopped);
  EXPECT_EQ(status->process.pid, std::nullopt);
}

// The runtime pack is on the disk before its record says installed; a pack a power cut emptied
// is damaged, is not started, and the next install puts it back.
TEST_F(LocalRun, APowerCutAfterTheRecordKeepsThePackAndADamagedPackIsInstalledAgain) {
  const InstallOptions options = stand_in_install(root_, "lib/libggml.so");
  const ManagedRwkvPaths paths = paths_of(llama());

  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> flushed;
  std::optional<std::set<std::pair<dev_t, ino_t>>> durable_at_record;
  lifecycle_env_.flush_to_disk_with([&](int fd, const fs::path& path) -> std::expected<void, int> {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      std::lock_guard lock(mutex);
      flushed.emplace(st.st_dev, st.st_ino);
    }
    return platform::process_environment().flush_to_disk(fd, path);
  });
  lifecycle_env_.replace_file_with([&](const fs::path& target,
                                       const std::function<void(const files::PieceSink&)>& produce,
                                       const files::ReplaceOptions& o) {
    if (target.filename() == "manifest.json" && target.parent_path().string().ends_with(".staging")) {
      std::lock_guard lock(mutex);
      durable_at_record = flushed;
    }
    return platform::process_environment().replace_file_pieces(target, produce, o);
  });
  ManagedRwkvRuntimeRegistry& runtime = shell_->states().get(managed_rwkv::kRuntimeRegistryState);
  const auto install = [&] {
    return install_managed_rwkv_runtime(*shell_, shell_->states().get(managed_rwkv::kInstallRegistryState), runtime,
                                        options, default_runtime_lifecycle_hooks());
  };
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  lifecycle_env_.flush_to_disk_with({});
  lifecycle_env_.replace_file_with({});
  ASSERT_TRUE(durable_at_record) << "the record was not written in the staging folder";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(*paths.runtime_dir)) {
    if (!entry.is_regular_file() || entry.path() == *paths.runtime_manifest) continue;
    ++files;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(durable_at_record->contains({st.st_dev, st.st_ino})) << entry.path() << " was not on the disk";
  }
  EXPECT_EQ(files, 2u);

  // Every unpacked file empty under a sound record: damaged, and a start says so.
  fs::resize_file(*paths.sidecar, 0);
  fs::resize_file(*paths.runtime_dir / "lib" / "libggml.so", 0);
  auto status = get_managed_rwkv_runtime_status(*shell_, runtime, std::nullopt);
  ASSERT_TRUE(status && status->install_plan);
  EXPECT_FALSE(status->install_plan->ready);
  const std::string damaged = status->install_plan->items.front().message;
  EXPECT_TRUE(damaged.ends_with(" 已损坏：运行包文件与安装记录不符（记录 2 个文件、" +
                                std::to_string(fs::file_size(testing::peer_program("sidecar")) + 16) +
                                " 字节，现有 2 个文件、0 字节）。请重新安装本地运行时以修复。"))
      << damaged;
  EXPECT_EQ(status->install_plan->message, damaged);
  EXPECT_NE(status->state, ManagedRwkvRuntimeState::Installed);
  auto refused = start_managed_rwkv_runtime(*shell_, runtime, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), damaged);

  // The next install, no repair asked, unpacks the pack again.
  auto again = install();
  ASSERT_TRUE(again) << again.error();
  status = get_managed_rwkv_runtime_status(*shell_, runtime, std::nullopt);
  ASSERT_TRUE(status && status->install_plan);
  EXPECT_TRUE(status->install_plan->ready) << status->install_plan->message;
  EXPECT_TRUE(check_runtime_pack_files(paths));
}

}  // namespace
}  // namespace velmora::managed_rwkv
