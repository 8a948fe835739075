// The runtime profile catalogue, the folder layout and its clean-ups, and the install registry.
#include <gtest/gtest.h>

#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_profile.h"
#include "install_fixture.h"

namespace velmora::managed_rwkv {
namespace {

using test::InstallTest;
namespace fs = std::filesystem;

TEST(RuntimeCatalogue, HoldsTheSixProfilesInOrderWithUnknownValuesLeftOpen) {
  std::vector<std::string_view> ids;
  for (const auto& p : runtime_profiles()) {
    ids.push_back(p.id);
    // Digests and model addresses cannot be known here; the table says so by leaving them out.
    EXPECT_EQ(p.model_sha256, kUnknown) << p.id;
    EXPECT_TRUE(p.model_urls.empty()) << p.id;
    EXPECT_FALSE(p.runtime_pack_sha256.has_value()) << p.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"macos-arm64-mlx", "macos-arm64-webrwkv",
                                                "windows-amd64-llamacpp-vulkan", "windows-amd64-rwkv-lightning-cuda",
                                                "linux-x64-rwkv-lightning-cuda", "linux-x64-llamacpp-vulkan"}));
  const auto* linux_llama = lookup_managed_rwkv_profile("linux-x64-llamacpp-vulkan");
  ASSERT_NE(linux_llama, nullptr);
  EXPECT_FALSE(linux_llama->runtime_pack_size_bytes.has_value());
  EXPECT_EQ(linux_llama->runtime_archive_filename, "llama-b9775-bin-ubuntu-vulkan-x64.zip");
  EXPECT_EQ(&default_runtime_profile(), linux_llama);
}

TEST(RuntimeCatalogue, ResolvesAProfileIdOrSaysWhyNot) {
  struct Case {
    std::optional<std::string> id;
    std::string expected;  // a profile id, or the error text
  };
  const Case cases[] = {
      {std::nullopt, "linux-x64-llamacpp-vulkan"},
      {"", "linux-x64-llamacpp-vulkan"},
      {"   ", "linux-x64-llamacpp-vulkan"},
      {" linux-x64-rwkv-lightning-cuda ", "linux-x64-rwkv-lightning-cuda"},
      {"Linux-x64-llamacpp-vulkan", "Unknown managed RWKV runtime profile: Linux-x64-llamacpp-vulkan"},
      {"macos-arm64-webrwkv", "Managed RWKV runtime profile is disabled: macos-arm64-webrwkv"},
      {"windows-amd64-llamacpp-vulkan",
       "Managed RWKV runtime profile windows-amd64-llamacpp-vulkan is not valid for linux-x86_64."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.value_or("(absent)"));
    auto resolved = resolve_managed_rwkv_profile(c.id);
    EXPECT_EQ(resolved ? std::string((*resolved)->id) : resolved.error(), c.expected);
  }
}

TEST(RuntimeCatalogue, SerialisesThePublicFormAndListsThisPlatform) {
  EXPECT_EQ(serialize_managed_rwkv_profile(profile_info(*lookup_managed_rwkv_profile("windows-amd64-llamacpp-vulkan"))),
            R"({"id":"windows-amd64-llamacpp-vulkan","providerId":"llama-cpp-chat-completions","platformOs":"windows",)"
            R"("platformArch":"x86_64","runtimeLabel":"llama.cpp Vulkan","hardwareRequirement":"Vulkan-capable GPU or )"
            R"(integrated GPU","recommended":true,"runtimeWarning":null,"backend":"vulkan","modelFilename":)"
            R"("RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf","modelSizeBytes":501498208,"modelSha256":"",)"
            R"("supportedDirections":["en-zh","zh-en"],"healthPath":"/v1/models","batchChatPath":"/completion",)"
            R"("bindHost":"127.0.0.1"})");
  std::vector<std::string_view> linux_ids;
  for (const auto* p : platform_profiles("linux", "x86_64")) linux_ids.push_back(p->id);
  EXPECT_EQ(linux_ids, (std::vector<std::string_view>{"linux-x64-rwkv-lightning-cuda", "linux-x64-llamacpp-vulkan"}));
}

TEST(RuntimePaths, NamesTheExtractedModelFolderOnlyForALowerCaseZipEnding) {
  ManagedRwkvRuntimeProfile p = *lookup_managed_rwkv_profile("macos-arm64-mlx");
  struct Case {
    std::string_view filename;
    std::string_view folder;
  };
  for (const Case c : {Case{"x.zip", "x"}, Case{"x.ZIP", "x.ZIP"}, Case{"model", "model"}, Case{".zip", ""}}) {
    SCOPED_TRACE(std::string(c.filename));
    p.model_filename = c.filename;
    const auto paths = managed_rwkv_paths("/base", p);
    ASSERT_TRUE(paths.model_extracted_dir.has_value());
    EXPECT_EQ(*paths.model_extracted_dir,
              fs::path("/base/managed-rwkv/models/rwkv7-0.4b-mlx-6bit") / std::string(c.folder));
  }
  EXPECT_FALSE(managed_rwkv_paths("/base", default_runtime_profile()).model_extracted_dir.has_value());
  EXPECT_EQ(path_with_suffix("/a/model.gguf", ".part"), fs::path("/a/model.gguf.part"));
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex_lower(bytes), "000fa5ff");
}

TEST_F(InstallTest, RuntimePackIsCompleteOnlyWithItsRegularFilesAndFolders) {
  const auto& llama = default_runtime_profile();
  const auto& lightning = *lookup_managed_rwkv_profile("linux-x64-rwkv-lightning-cuda");
  const auto lp = managed_rwkv_paths(local_dir(), llama);
  const auto gp = managed_rwkv_paths(local_dir(), lightning);
  EXPECT_FALSE(runtime_pack_complete(lp, llama));
  fs::create_directories(*lp.sidecar);  // a folder named like the sidecar
  EXPECT_FALSE(runtime_pack_complete(lp, llama));
  fs::remove(*lp.sidecar);
  test::write_file(*lp.sidecar, "x");
  EXPECT_TRUE(runtime_pack_complete(lp, llama));

  test::write_file(*gp.sidecar, "x");
  EXPECT_FALSE(runtime_pack_complete(gp, lightning));
  test::write_file(*gp.runtime_dir / "rwkv_vocab_v20230424.txt", "v");
  EXPECT_FALSE(runtime_pack_complete(gp, lightning));
  fs::create_directory_symlink(*gp.runtime_dir, *gp.lib_dir);  // a link to a folder is not a folder
  EXPECT_FALSE(runtime_pack_complete(gp, lightning));
  fs::remove(*gp.lib_dir);
  fs::create_directories(*gp.lib_dir);
  EXPECT_TRUE(runtime_pack_complete(gp, lightning));
}

TEST_F(InstallTest, RepairCleanUpDeletesTheProfilesFilesAndKeepsLogs) {
  const auto& p = default_runtime_profile();
  const auto paths = managed_rwkv_paths(local_dir(), p);
  ASSERT_TRUE(clean_managed_rwkv_install_files(paths, env_).has_value());  // never installed: fine
  for (const fs::path& f : {paths.model_file, path_with_suffix(paths.model_file, ".part"),
                            path_with_suffix(paths.model_file, ".part.broken"), paths.model_manifest, *paths.sidecar,
                            *paths.runtime_archive, paths.runtime_log}) {
    test::write_file(f, "x");
  }
  ASSERT_TRUE(clean_managed_rwkv_install_files(paths, env_).has_value());
  EXPECT_FALSE(fs::exists(paths.model_file));
  EXPECT_FALSE(fs::exists(path_with_suffix(paths.model_file, ".part")));
  EXPECT_FALSE(fs::exists(path_with_suffix(paths.model_file, ".part.broken")));
  EXPECT_FALSE(fs::exists(paths.model_manifest));
  EXPECT_FALSE(fs::exists(*paths.runtime_dir));
  EXPECT_FALSE(fs::exists(*paths.runtime_archive));
  EXPECT_TRUE(fs::exists(paths.runtime_log));
}

TEST_F(InstallTest, FolderCreationStopsAtAFileInTheWay) {
  const auto paths = managed_rwkv_paths(local_dir(), default_runtime_profile());
  test::write_file(paths.runtimes_dir, "in the way");
  auto made = ensure_managed_rwkv_dir(paths);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("无法创建 " + paths.runtimes_dir.string() + ": ")) << made.error();
  EXPECT_TRUE(fs::is_directory(paths.model_dir));  // created before it stays
}

TEST_F(InstallTest, Sha256FileStopsAtTheCancelFlagAndReportsWhatItFed) {
  const fs::path file = root_ / "f.bin";
  test::write_file(file, std::string(600'000, 'a'));
  sha256::Hasher whole;
  auto fed = sha256_file(file, whole, nullptr);
  ASSERT_TRUE(fed.has_value());
  EXPECT_EQ(*fed, 600'000u);
  EXPECT_EQ(sha256::to_hex(whole.finish()), sha256::hex_digest(std::string(600'000, 'a')));
  std::atomic<bool> cancel{true};
  sha256::Hasher stopped;
  EXPECT_EQ(sha256_file(file, stopped, &cancel).value(), 0u);
  sha256::Hasher missing;
  EXPECT_FALSE(sha256_file(root_ / "none", missing, nullptr).has_value());
}

TEST(InstallRegistryTest, StartsIdleAndAnswersCancelOnlyWhileAFlagIsThere) {
  InstallRegistry registry;
  EXPECT_EQ(json::write_text(snapshot_managed_rwkv_install_progress(registry), json::Style::Compact),
            R"({"phase":"idle","bytesDone":0,"bytesTotal":0,"sourceUrl":null,"speedBytesPerSec":0,)"
            R"("startedAt":null,"message":"尚未开始下载。","lastError":null})");
  EXPECT_FALSE(registry.stored().has_value());  // the snapshot is not stored
  auto none = request_managed_rwkv_install_cancel(registry);
  EXPECT_FALSE(none.cancelled);
  EXPECT_EQ(none.message, "当前没有正在进行的安装任务。");

  ManagedRwkvInstallProgress admitted = initial_managed_rwkv_install_progress();
  admitted.phase = ManagedRwkvInstallPhase::Preflight;
  auto lease = registry.admit(admitted);
  ASSERT_TRUE(lease.has_value());
  for (int i = 0; i < 2; ++i) {
    auto asked = request_managed_rwkv_install_cancel(registry);
    EXPECT_TRUE(asked.cancelled);
    EXPECT_EQ(asked.message, "已请求取消，当前批次完成后退出。");
  }
  EXPECT_TRUE(lease->flag()->load());
  EXPECT_EQ(registry.stored(), admitted);  // a cancel request changes no progress
  EXPECT_EQ(phase_text(ManagedRwkvInstallPhase::Verifying), "verifying");
}

TEST(InstallRegistryTest, MarksChangeOnlyTheirFields) {
  InstallRegistry registry;
  mark_managed_rwkv_install_failed(registry, "x");
  mark_managed_rwkv_install_cancelled(registry);
  EXPECT_FALSE(registry.stored().has_value());  // nothing to mark yet

  ManagedRwkvInstallProgress started = initial_managed_rwkv_install_progress();
  started.bytes_done = 7;
  registry.store(started);
  mark_managed_rwkv_install_failed(registry, "boom");
  EXPECT_EQ(registry.stored()->phase, ManagedRwkvInstallPhase::Failed);
  EXPECT_EQ(registry.stored()->message, "boom");
  EXPECT_EQ(registry.stored()->last_error, "boom");
  mark_managed_rwkv_install_cancelled(registry);
  EXPECT_EQ(registry.stored()->message, "安装已取消（可点击重试继续）。");
  EXPECT_EQ(registry.stored()->last_error, "boom");
  mark_managed_rwkv_install_done(registry, "ok", 99);
  EXPECT_EQ(registry.stored()->phase, ManagedRwkvInstallPhase::Done);
  EXPECT_EQ(registry.stored()->bytes_done, 99u);
  EXPECT_EQ(registry.stored()->bytes_total, 99u);
  EXPECT_FALSE(registry.stored()->last_error.has_value());
}

TEST(InstallRegistryTest, OneAdmissionAtATimeAndTheLeaseGivesItsFlagBack) {
  InstallRegistry registry;
  ManagedRwkvInstallProgress running = initial_managed_rwkv_install_progress();
  running.phase = ManagedRwkvInstallPhase::Downloading;
  auto first = registry.admit(running);
  ASSERT_TRUE(first.has_value());
  ManagedRwkvInstallProgress other = running;
  other.message = "second";
  auto second = registry.admit(other);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "已有安装任务在进行中。");
  EXPECT_EQ(registry.stored(), running);
  EXPECT_EQ(registry.cancel_flag(), first->flag());

  {
    ManagedRwkvInstallLease moved = std::move(*first);
    first = std::unexpected(std::string("moved"));  // the moved-from lease gives nothing back
    EXPECT_EQ(registry.cancel_flag(), moved.flag());
  }
  EXPECT_EQ(registry.cancel_flag(), nullptr);
  EXPECT_FALSE(request_managed_rwkv_install_cancel(registry).cancelled);

  // Once the installation has ended, the next one is admitted; an early release of an old lease
  // never takes the new one's flag.
  mark_managed_rwkv_install_done(registry, "ok", 1);
  auto third = registry.admit(running);
  ASSERT_TRUE(third.has_value());
  third->release();
  third->release();
  EXPECT_EQ(registry.cancel_flag(), nullptr);
  mark_managed_rwkv_install_failed(registry, "x");
  auto fourth = registry.admit(running);
  ASSERT_TRUE(fourth.has_value());
  *third = std::move(*fourth);
  EXPECT_NE(registry.cancel_flag(), nullptr);
  EXPECT_TRUE(request_managed_rwkv_install_cancel(registry).cancelled);
  EXPECT_TRUE(third->cancelled());
}

}  // namespace
}  // namespace velmora::managed_rwkv
