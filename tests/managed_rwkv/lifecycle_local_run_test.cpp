// A local run end to end: the stand-in runtime (tests/peers/sidecar, standing in for the
// llama.cpp server) packed as the Linux pack's archive, installed with a local model file,
// started, used for a translation, and stopped again by a repair install.
#include <gtest/gtest.h>

#include "managed_rwkv/install_command.h"
#include "managed_rwkv/install_fixture.h"
#include "managed_rwkv/lifecycle_commands.h"
#include "managed_rwkv/lifecycle_fixture.h"
#include "managed_rwkv/runtime_status.h"
#include "peers/llama_server/llama_server.h"
#include "rwkv_providers/llama_cpp_chat.h"

namespace velmora::managed_rwkv {
namespace {

namespace fs = std::filesystem;
using LocalRun = testing::LifecycleTest;

TEST_F(LocalRun, InstallsStartsTranslatesAndIsStoppedByARepair) {
  const fs::path pack = root_ / "llama-b9775-bin-ubuntu-vulkan-x64.zip";
  test::write_zip(
      pack,
      {{.name = "llama-b9775/llama-server", .content = test::read_file(testing::peer_program("sidecar")), .mode = 0755},
       {.name = "llama-b9775/libggml.so", .content = "stand-in library"}});
  const fs::path model = root_ / "stand-in-model.gguf";
  test::write_file(model, "a small stand-in model\n");
  InstallOptions options;
  options.runtime_pack_path = pack.string();
  options.runtime_pack_sha256 = test::file_sha256(pack);
  options.runtime_pack_size_bytes = fs::file_size(pack);
  options.model_path = model.string();
  options.model_sha256 = test::file_sha256(model);
  options.model_size_bytes = fs::file_size(model);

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
  const rwkv_api::RwkvApiResult translated =
      rwkv_providers::translate_llama_cpp_texts(shell_->environment(), started->base_url, texts, "en", "zh", 10'000);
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

}  // namespace
}  // namespace velmora::managed_rwkv
