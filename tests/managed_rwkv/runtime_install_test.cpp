// The install command end to end: a stand-in runtime pack and model from local files and from
// the download-host stand-in, refusals, digest mismatches, cancel in each phase, resume, and a
// second install while one runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "install_fixture.h"
#include "managed_rwkv/runtime_install.h"
#include "managed_rwkv/install_files.h"
#include "managed_rwkv/model_install.h"
#include "managed_rwkv/runtime_pack.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_registry.h"
#include "platform/json/reader.h"
#include "shared/wait_for.h"

namespace velmora::managed_rwkv {
namespace {

using peers::DownloadFileScript;
using test::InstallTest;
namespace fs = std::filesystem;
using Phase = ManagedRwkvInstallPhase;

// Far smaller than a real model, so the tests pass it as the model size in their options and do
// not rely on the size in the catalogue.
constexpr std::uint64_t kModelSize = 300'000;

class InstallCommandTest : public InstallTest {
 protected:
  // The base set-up runs first because root_, server_ and the local folder used below come from
  // it.
  void SetUp() override {
    InstallTest::SetUp();
    // The file name matters: it is the archive name the manifest records, and the one looked for
    // in the Downloads folder.
    pack_ = root_ / "llama-b9775-bin-ubuntu-vulkan-x64.zip";
    test::write_zip(pack_, test::stand_in_pack_entries());
    // Serves generated bytes and returns their digest, so the options can state the right one
    // without reading the file.
    model_sha_ = server_->add_generated_file("model.gguf", kModelSize);
    paths_ = managed_rwkv_paths(local_dir(), default_runtime_profile());
  }

  // The pack's digest and size are read from the file at the moment of the call. A test that
  // rewrites pack_ must do so before it calls this, or the install ends on a mismatch and not on
  // what the test is about.
  InstallOptions options() const {
    InstallOptions o;
    o.runtime_pack_path = pack_.string();
    o.runtime_pack_sha256 = test::file_sha256(pack_);
    o.runtime_pack_size_bytes = fs::file_size(pack_);
    o.model_path = server_->url("model.gguf");
    o.model_sha256 = model_sha_;
    o.model_size_bytes = kModelSize;
    return o;
  }

  // Runs the command on the shell's own registries. The hooks let a test count or replace the
  // stopping of a runtime and the sweep for stale processes.
  std::expected<ManagedRwkvInstallResult, commands::CommandError> install(const std::optional<InstallOptions>& o,
                                                                          const RuntimeLifecycleHooks& hooks) {
    return install_managed_rwkv_runtime(*shell_, install_registry(),
                                        shell_->states().get(managed_rwkv::kRuntimeRegistryState), o, hooks);
  }
  std::expected<ManagedRwkvInstallResult, commands::CommandError> install(const std::optional<InstallOptions>& o) {
    return install(o, default_runtime_lifecycle_hooks());
  }

  ManagedRwkvInstallProgress progress() { return snapshot_managed_rwkv_install_progress(install_registry()); }

  // Waits until the running install reports at least `bytes` of the file in work.
  void wait_for_download(std::uint64_t bytes) {
    // A failed wait returns from this helper only, and the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(velmora::test::wait_until(
        [&] {
          // One snapshot serves both conditions, so phase and byte count belong to the same
          // moment.
          const auto p = progress();
          return p.phase == Phase::Downloading && p.bytes_done >= bytes;
        },
        std::chrono::seconds(30), "the download to start"));
  }

  fs::path pack_;
  std::string model_sha_;
  ManagedRwkvPaths paths_;
};

TEST_F(InstallCommandTest, InstallsTheLocalPackAndTheServedModelThenKeepsThem) {
  auto result = install(options());
  ASSERT_TRUE(result.has_value()) << result.error();
  // The whole result is compared as text, which fixes the key names and their order along with the
  // values. The byte counts are those of the model, the last file installed.
  EXPECT_EQ(json::write_text(*result, json::Style::Compact),
            R"({"ready":true,"installed":true,"phase":"done","bytesDone":300000,"bytesTotal":300000,"sourceUrl":")" +
                server_->url("model.gguf") + R"(","message":"本地 RWKV 模型已下载并校验完成。","manifestPath":")" +
                paths_.model_manifest.string() + R"("})");
  // The pack: unpacked without its top folder, the sidecar runnable, recorded, archive gone.
  EXPECT_TRUE(runtime_pack_complete(paths_, default_runtime_profile()));
  struct stat st {};
  ASSERT_EQ(::stat(paths_.sidecar->c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so 0755 means that none of those three is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::exists(*paths_.runtime_dir / "libggml-vulkan.so"));
  EXPECT_FALSE(fs::exists(*paths_.runtime_archive));
  // Unpacking goes through a sibling folder with this suffix, and none may be left after a
  // success.
  EXPECT_FALSE(fs::exists(fs::path(paths_.runtime_dir->string() + ".staging")));
  auto runtime_manifest = json::parse(test::read_file(*paths_.runtime_manifest));
  ASSERT_TRUE(runtime_manifest.has_value());
  EXPECT_EQ(runtime_manifest->find("archiveFilename")->as_string(), "llama-b9775-bin-ubuntu-vulkan-x64.zip");
  EXPECT_EQ(runtime_manifest->find("source")->as_string(), pack_.string());
  EXPECT_EQ(runtime_manifest->find("sha256")->as_string(), test::file_sha256(pack_));
  const std::string runtime_text = test::read_file(*paths_.runtime_manifest);
  // Parsing does not tell in what order the keys were written, so the raw text is searched to show
  // that schemaVersion precedes installedAt.
  EXPECT_LT(runtime_text.find("\"schemaVersion\""), runtime_text.find("\"installedAt\""));
  EXPECT_FALSE(runtime_text.ends_with("\n"));
  // The model: in place, recorded with the resolved digest and size.
  EXPECT_EQ(test::file_sha256(paths_.model_file), model_sha_);
  EXPECT_FALSE(fs::exists(path_with_suffix(paths_.model_file, ".part")));
  auto model_manifest = json::parse(test::read_file(paths_.model_manifest));
  ASSERT_TRUE(model_manifest.has_value());
  EXPECT_EQ(model_manifest->find("sha256")->as_string(), model_sha_);
  EXPECT_EQ(model_manifest->find("sizeBytes")->as_number().u, kModelSize);
  EXPECT_EQ(model_manifest->find("profileId")->as_string(), "linux-x64-llamacpp-vulkan");
  // Progress: admitted, worked, done; the flag is gone.
  const auto phases = event_phases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "preflight");
  EXPECT_EQ(phases.back(), "done");
  EXPECT_EQ(progress().message, "本地 RWKV 模型已就绪。");
  // With the install over there is nothing to cancel, and the request says so instead of marking a
  // later run.
  EXPECT_FALSE(request_managed_rwkv_install_cancel(install_registry()).cancelled);

  // A second install keeps both: the pack is complete and the model's digest matches.
  const std::uint64_t sent = server_->body_bytes_sent("model.gguf");
  auto again = install(options());
  ASSERT_TRUE(again.has_value()) << again.error();
  // False means that nothing new was put in place, although the call succeeded. There is no source
  // URL for the same reason.
  EXPECT_FALSE(again->installed);
  EXPECT_FALSE(again->source_url.has_value());
  EXPECT_EQ(again->message, "模型已就绪（哈希匹配，跳过下载）。");
  EXPECT_EQ(server_->body_bytes_sent("model.gguf"), sent);
}

TEST_F(InstallCommandTest, AModelThatIsALinkIsNoModelForTheInstallAsForTheStatus) {
  const fs::path elsewhere = root_ / "elsewhere.gguf";
  // The target holds the very bytes the server offers, so its digest would pass. Only the fact
  // that the path is a link can make the install download the model.
  test::write_file(elsewhere, peers::generated_bytes(0, kModelSize));
  fs::create_directories(paths_.model_file.parent_path());
  fs::create_symlink(elsewhere, paths_.model_file);
  EXPECT_FALSE(model_present(paths_, default_runtime_profile()));

  auto result = install(options());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->installed);  // downloaded, not taken through the link
  // symlink_status looks at the entry itself. A plain is_regular_file on the path would follow a
  // link and accept it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(paths_.model_file)));
  EXPECT_TRUE(model_present(paths_, default_runtime_profile()));
  EXPECT_EQ(test::file_sha256(elsewhere), model_sha_);  // the link's target is left alone
}

TEST_F(InstallCommandTest, InstallsFromLocalFilesOnly) {
  const fs::path model = root_ / "picked.gguf";
  // The same bytes the server would send, so the digest and size in options() fit this file too.
  test::write_file(model, peers::generated_bytes(0, kModelSize));
  InstallOptions o = options();
  o.model_path = model.string();
  auto result = install(o);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->source_url, model.string());
  EXPECT_EQ(test::file_sha256(paths_.model_file), model_sha_);
  EXPECT_TRUE(fs::exists(model));  // the user's file is copied, not moved
  // With both the pack and the model given as local paths, the server is not asked for anything.
  EXPECT_TRUE(server_->requests().empty());
}

// Picked files need no typed size or digest: they are read from the files themselves. A typed
// value still holds the file to it, so a wrong one is still caught.
TEST_F(InstallCommandTest, PickedLocalFilesSupplyTheirOwnSizeAndDigest) {
  const fs::path model = root_ / "picked.gguf";
  test::write_file(model, peers::generated_bytes(0, kModelSize));
  InstallOptions o;
  // Neither digest is given, and no size for the pack. The install has to take them from the
  // files.
  o.runtime_pack_path = pack_.string();
  o.model_path = model.string();
  // The catalogue knows the real model's size; the stand-in model is smaller.
  o.model_size_bytes = kModelSize;
  auto result = install(o);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(test::file_sha256(paths_.model_file), model_sha_);
  EXPECT_TRUE(server_->requests().empty());

  InstallOptions wrong;
  // Without repair the complete pack from the first install would be kept, and the wrong digest
  // below would not come into play.
  wrong.repair = true;
  wrong.runtime_pack_path = pack_.string();
  // Has the length of a SHA-256 in hex, so it is refused for not matching and not for its form.
  wrong.runtime_pack_sha256 = std::string(64, 'a');
  wrong.model_path = model.string();
  wrong.model_size_bytes = kModelSize;
  auto refused = install(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("SHA256 不匹配"), std::string::npos) << refused.error();
}

TEST_F(InstallCommandTest, TheEnvironmentSuppliesWhatTheCatalogueCannotKnow) {
  const InstallOptions o = options();
  env_.set("VELMORA_RWKV_RUNTIME_PACK", o.runtime_pack_path->c_str());
  env_.set("VELMORA_RWKV_RUNTIME_PACK_SHA256", o.runtime_pack_sha256->c_str());
  // The blanks and the plus sign are deliberate: the size is still read as a number when it is
  // padded like this.
  env_.set("VELMORA_RWKV_RUNTIME_PACK_SIZE_BYTES", (" +" + std::to_string(*o.runtime_pack_size_bytes) + " ").c_str());
  env_.set("VELMORA_RWKV_MODEL", o.model_path->c_str());
  env_.set("VELMORA_RWKV_MODEL_SHA256", o.model_sha256->c_str());
  env_.set("VELMORA_RWKV_MODEL_SIZE_BYTES", std::to_string(kModelSize).c_str());
  // No options at all, so each value has to come from the environment.
  auto result = install(std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->installed);
}

// A model file the person picked is imported: the end says so, not that it was downloaded.
TEST_F(InstallCommandTest, AModelFromALocalFileIsSaidToBeImported) {
  const fs::path local = root_ / "picked.gguf";
  // The content differs from the served model, so digest and size are taken from this file further
  // down.
  test::write_file(local, std::string(4096, 'm'));
  InstallOptions o = options();
  o.model_path = local.string();
  o.model_sha256 = test::file_sha256(local);
  o.model_size_bytes = fs::file_size(local);
  auto result = install(o);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(result->message, "本地 RWKV 模型已导入并校验完成。");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(InstallCommandTest, RefusesBeforeTouchingAnythingWhenAValueIsMissing) {
  // The place where the install would put its model. A file of the user's is written there to show
  // that a refusal leaves it alone.
  const fs::path user_model = paths_.model_file;
  struct Case {
    std::string name;
    // Applied to a full set of valid options, so a row fails for the one thing it changes.
    std::function<void(InstallOptions&)> change;
    commands::CommandError error;  // a text alone: the generic code
  };
  using commands::ErrorCode;
  const Case cases[] = {
      {"no model digest",
       [](InstallOptions& o) { o.model_sha256.reset(); },
       {ErrorCode::ModelSourceUnknown,
        "模型 SHA256 未知：请在安装选项 modelSha256 或环境变量 VELMORA_RWKV_MODEL_SHA256 中提供。"}},
      {"no pack size and no local pack",
       [](InstallOptions& o) {
         // The local pack has to go as well. While it is there its size can be read from the file,
         // and the missing option would not be an error.
         o.runtime_pack_path.reset();
         o.runtime_pack_size_bytes.reset();
       },
       {ErrorCode::PackSourceUnknown,
        "运行包大小未知：请在安装选项 runtimePackSizeBytes 或环境变量 VELMORA_RWKV_RUNTIME_PACK_SIZE_BYTES 中提供。"}},
      {"no pack digest (blank counts as none) and no local pack",
       [](InstallOptions& o) {
         o.runtime_pack_path.reset();
         // Blanks count as no value, so the error says the digest is unknown and not that it
         // differs.
         o.runtime_pack_sha256 = "   ";
       },
       {ErrorCode::PackSourceUnknown,
        "运行包 SHA256 未知：请在安装选项 runtimePackSha256 或环境变量 VELMORA_RWKV_RUNTIME_PACK_SHA256 中提供。"}},
      {"a model file that is not there",
       [this](InstallOptions& o) { o.model_path = (root_ / "nope.gguf").string(); },
       {ErrorCode::SourceNeeded, "找不到模型文件 " + (root_ / "nope.gguf").string() +
                                     "：请检查安装选项 modelPath 或环境变量 VELMORA_RWKV_MODEL。"}},
      {"an unknown profile", [](InstallOptions& o) { o.profile_id = "Linux-x64-llamacpp-vulkan"; },
       "Unknown managed RWKV runtime profile: Linux-x64-llamacpp-vulkan"},
      {"a foreign profile", [](InstallOptions& o) { o.profile_id = "windows-amd64-llamacpp-vulkan"; },
       "Managed RWKV runtime profile windows-amd64-llamacpp-vulkan is not valid for linux-x86_64."},
      {"a CUDA profile on a machine without nvidia-smi",
       [](InstallOptions& o) { o.profile_id = "linux-x64-rwkv-lightning-cuda"; },
       "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。"},
  };
  // A model of the user's that the existing-model check would otherwise rename.
  test::write_file(user_model, "the user's own model");
  int stops = 0;
  RuntimeLifecycleHooks hooks = default_runtime_lifecycle_hooks();
  // Counts the calls in place of stopping anything. It has to stay at zero, because the refusals
  // come before the runtime is touched.
  hooks.stop_registered = [&](ManagedRwkvRuntimeRegistry&, const ManagedRwkvRuntimeProfile&) { ++stops; };
  // No nvidia-smi on PATH, whatever this machine has.
  struct PathGuard {
    // Copied into a string before PATH is changed, since the pointer from getenv may not survive a
    // setenv. The destructor puts the value back even when an assertion leaves the test early.
    std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
  } path_guard;
  // An empty folder as the whole PATH means that no nvidia-smi can be found there.
  fs::create_directories(root_ / "empty-bin");
  ::setenv("PATH", (root_ / "empty-bin").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOptions o = options();
    c.change(o);
    auto result = install(o, hooks);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(events().empty());
  // Nothing stored and no events: these installs were refused before they were admitted, so no
  // progress exists that a front end could show.
  EXPECT_FALSE(install_registry().stored().has_value());
  EXPECT_EQ(test::read_file(user_model), "the user's own model");
  // Shows that the check of an existing model, which sets a file that fails it aside under this
  // name, did not run.
  EXPECT_FALSE(fs::exists(path_with_suffix(user_model, ".part.broken")));
}

TEST_F(InstallCommandTest, StopsTheRuntimeOnlyWhenItsPackIsToBeReplaced) {
  int stops = 0;
  int sweeps = 0;
  RuntimeLifecycleHooks hooks = default_runtime_lifecycle_hooks();
  // The hook replaces the real stop, so no runtime has to be running to see when one would be
  // stopped.
  hooks.stop_registered = [&](ManagedRwkvRuntimeRegistry&, const ManagedRwkvRuntimeProfile&) { ++stops; };
  hooks.cleanup_stale = [&](const ManagedRwkvRuntimeProfile&, const std::optional<fs::path>& sidecar,
                            const std::optional<fs::path>&,
                            const fs::path& model) -> std::expected<std::size_t, std::string> {
    ++sweeps;
    // The sweep must be given the paths of this installation, since stale processes are recognised
    // by them.
    EXPECT_EQ(sidecar, paths_.sidecar);
    EXPECT_EQ(model, paths_.model_file);
    return 0;
  };
  ASSERT_TRUE(install(options(), hooks).has_value());  // pack missing: stopped
  EXPECT_EQ(stops, 1);
  ASSERT_TRUE(install(options(), hooks).has_value());  // pack complete: left alone
  EXPECT_EQ(stops, 1);
  InstallOptions repair = options();
  // Repair counts as replacing the pack even when it is complete, so the runtime is stopped and
  // the sweep runs again.
  repair.repair = true;
  ASSERT_TRUE(install(repair, hooks).has_value());  // repair: stopped, everything again
  EXPECT_EQ(stops, 2);
  // Two sweeps for two stops: the install that kept its pack did neither.
  EXPECT_EQ(sweeps, 2);
  // From here the sweep fails, to show that its error ends the install and is passed on word for
  // word.
  hooks.cleanup_stale = [](const ManagedRwkvRuntimeProfile&, const std::optional<fs::path>&,
                           const std::optional<fs::path>&, const fs::path&) -> std::expected<std::size_t, std::string> {
    return std::unexpected(std::string("stale sweep failed"));
  };
  auto failed = install(repair, hooks);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "stale sweep failed");
  EXPECT_EQ(progress().phase, Phase::Done);  // refused before admission: the last outcome stays
}

TEST_F(InstallCommandTest, AWrongDigestLeavesTheFileAsPartBrokenUntilTheNextDownload) {
  InstallOptions o = options();
  o.model_sha256 = std::string(64, '0');
  auto result = install(o);
  ASSERT_FALSE(result.has_value());
  const fs::path broken = path_with_suffix(paths_.model_file, ".part.broken");
  // The message gives the expected digest, the actual one and the path of the kept file, so the
  // mismatch can be looked into without a log.
  EXPECT_EQ(result.error(), "SHA256 不匹配（预期 " + std::string(64, '0') + "，实际 " + model_sha_ + "），已保留为 " +
                                broken.string() + " 以便排查。");
  EXPECT_TRUE(fs::exists(broken));
  EXPECT_FALSE(fs::exists(paths_.model_file));
  EXPECT_EQ(progress().phase, Phase::Failed);
  // The progress keeps the same text the command returned, so a front end that reads only the
  // progress shows the same reason.
  EXPECT_EQ(progress().last_error, result.error().message);
  // An install with the right digest succeeds after the failure and clears the file that was set
  // aside.
  ASSERT_TRUE(install(options()).has_value());
  EXPECT_FALSE(fs::exists(broken));
}

TEST_F(InstallCommandTest, APresentModelOneByteShortIsSetAsideAndDownloadedAgain) {
  ASSERT_TRUE(install(options()).has_value());
  std::string model = test::read_file(paths_.model_file);
  // Leaves 299999 of 300000 bytes, the smallest shortfall there is. The size check reports it with
  // both numbers.
  model.pop_back();
  test::write_file(paths_.model_file, model);
  auto result = install(options());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->installed);
  // Said while the installation goes on: its phase stays in progress, so no second installation
  // is let in beside it and the front end does not show a failure.
  std::optional<std::string> set_aside_phase;
  // If no event has this text the optional stays empty and the comparison after the loop fails, so
  // a missing message is caught as well as a wrong phase.
  for (const json::Value& e : events()) {
    if (e.find("message")->as_string() == "现有模型文件校验失败，已重命名为 " +
                                              path_with_suffix(paths_.model_file, ".part.broken").string() +
                                              ": 字节数不符（预期 300000，实际 299999）") {
      set_aside_phase = e.find("phase")->as_string();
    }
  }
  EXPECT_EQ(set_aside_phase, "preflight");
  EXPECT_EQ(test::file_sha256(paths_.model_file), model_sha_);
}

TEST_F(InstallCommandTest, ACancelledDownloadResumesWithoutFetchingItAgain) {
  // At 1,500,000 bytes a second the download takes about two seconds. The wait for 300,000 bytes
  // is over after about a fifth of one, which leaves time to cancel in the middle.
  const std::uint64_t size = 3'000'000;
  // Replaces the 300,000 byte file under the same name, so digest and size in the options have to
  // follow.
  model_sha_ = server_->add_generated_file("model.gguf", size);
  server_->script("model.gguf", DownloadFileScript{.bytes_per_second = 1'500'000});
  InstallOptions o = options();
  o.model_size_bytes = size;
  // The install blocks until it ends, so it runs on another thread. The lambda holds o by
  // reference, and o must not change or go away before get() returns.
  auto running = std::async(std::launch::async, [&] { return install(o); });
  wait_for_download(300'000);
  // This only sets the request. The install notices it by itself, and get() below waits until it
  // has ended.
  EXPECT_TRUE(request_managed_rwkv_install_cancel(install_registry()).cancelled);
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "安装已取消。");
  EXPECT_EQ(progress().phase, Phase::Cancelled);
  EXPECT_EQ(progress().message, "安装已取消（可点击重试继续）。");
  const fs::path part = path_with_suffix(paths_.model_file, ".part");
  ASSERT_TRUE(fs::exists(part));
  // How much of the file survived the cancel. The resumed run has to start from exactly this
  // count.
  const std::uint64_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  const std::vector<std::string> phases = event_phases();
  EXPECT_EQ(phases.back(), "cancelled");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "cancelled"), 1);  // published once

  // A program killed mid-download leaves the same: a .part file. The next install resumes it.
  server_->script("model.gguf", {});
  const std::uint64_t sent_before = server_->body_bytes_sent("model.gguf");
  auto resumed = install(o);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  const std::uint64_t fetched_again = server_->body_bytes_sent("model.gguf") - sent_before;
  EXPECT_LE(fetched_again, size - kept + (1u << 20));
  EXPECT_EQ(test::file_sha256(paths_.model_file), model_sha_);
  bool announced = false;
  for (const json::Value& e : events()) {
    // The text carries the exact number of bytes kept, so it shows that the run went on from the
    // .part file and did not start over.
    announced |= e.find("message")->as_string() == "断点续传中（已恢复 " + std::to_string(kept) + " bytes）…";
  }
  EXPECT_TRUE(announced);
}

TEST_F(InstallCommandTest, ASecondInstallWhileOneRunsChangesNothing) {
  server_->add_generated_file("model.gguf", 2'000'000);
  // Computed from the size alone, as generated content is the same for the same length.
  model_sha_ = peers::generated_sha256(2'000'000);
  server_->script("model.gguf", DownloadFileScript{.bytes_per_second = 1'000'000});
  InstallOptions o = options();
  o.model_sha256 = model_sha_;
  o.model_size_bytes = 2'000'000;
  auto running = std::async(std::launch::async, [&] { return install(o); });
  wait_for_download(100'000);
  // Kept to show below that the refused install did not replace the progress of the running one.
  const auto before = progress();
  // The flag through which the running install is cancelled. If the second call put a new one in
  // its place, a cancel would no longer reach the first.
  const auto flag = install_registry().cancel_flag();
  int stops = 0;
  RuntimeLifecycleHooks hooks = default_runtime_lifecycle_hooks();
  hooks.stop_registered = [&](ManagedRwkvRuntimeRegistry&, const ManagedRwkvRuntimeProfile&) { ++stops; };
  InstallOptions repair = o;
  repair.repair = true;  // would stop the runtime and delete files if it got that far
  auto second = install(repair, hooks);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "已有安装任务在进行中。");
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(install_registry().cancel_flag(), flag);
  EXPECT_EQ(progress().started_at, before.started_at);
  // Ends the slow download early, and that it can still be cancelled shows the running install was
  // not disturbed. get() then waits for its thread while o and the fixture still exist.
  EXPECT_TRUE(request_managed_rwkv_install_cancel(install_registry()).cancelled);
  EXPECT_FALSE(running.get().has_value());
}

TEST_F(InstallCommandTest, APackThatFailsItsChecksNeverCountsAsInstalled) {
  struct Case {
    std::string name;
    std::vector<test::ZipEntry> entries;
    // Tells the two rows apart: the first pack lacks its sidecar, while the second is complete but
    // finds no Vulkan device.
    bool no_vulkan;
    std::string error;
  };
  const Case cases[] = {
      {"no sidecar",
       {{.name = "llama-b9775/libggml.so", .content = "x"}},
       false,
       "RWKV 运行包结构不正确，缺少 llama-server。"},
      {"no Vulkan device", test::stand_in_pack_entries(), true,
       "未检测到 llama.cpp Vulkan 设备。请更新显卡驱动，或改用外部 API；NVIDIA 用户建议使用 RWKV Lightning。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before options() is called, so digest and size fit the new archive and the install
    // gets as far as the check the row is about.
    test::write_zip(pack_, c.entries);
    // Set for this one install and removed straight after it, before an assertion can leave the
    // loop, so it does not reach other rows or tests.
    if (c.no_vulkan) ::setenv("VELMORA_TEST_NO_VULKAN", "1", 1);
    auto result = install(options());
    ::unsetenv("VELMORA_TEST_NO_VULKAN");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(runtime_pack_complete(paths_, default_runtime_profile()));
    // The checks fail before the folder takes its final name, so neither it nor the staging folder
    // is left to be taken for an installed runtime.
    EXPECT_FALSE(fs::exists(*paths_.runtime_dir));
    EXPECT_FALSE(fs::exists(fs::path(paths_.runtime_dir->string() + ".staging")));
    EXPECT_TRUE(fs::exists(*paths_.runtime_archive));  // kept for inspection
    EXPECT_EQ(progress().phase, Phase::Failed);
    EXPECT_EQ(progress().message, c.error);
    EXPECT_FALSE(fs::exists(paths_.model_file));  // the model comes after the pack
  }
}

TEST_F(InstallCommandTest, ASmallPackThatUnpacksPastTheLimitIsRefused) {
  std::vector<test::ZipEntry> entries = test::stand_in_pack_entries();
  // One MiB of a single repeated byte, which packs small. What matters is the size declared for it
  // in the next step.
  entries.push_back({.name = "llama-b9775/blob", .content = std::string(1 << 20, '\0')});
  test::write_zip(pack_, entries);
  // Changes the size stated in the archive to 3,000,000,000 bytes. options() is called afterwards,
  // so the digest of the changed file still fits and the refusal comes from unpacking.
  test::write_file(pack_, test::with_declared_size(test::read_file(pack_), "llama-b9775/blob", 3'000'000'000u));
  auto result = install(options());
  // The error quotes 3000000000, the declared size, and not the 1,048,576 bytes really stored. It
  // is above the limit of 1,073,741,824 bytes for one file.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "解压 RWKV 运行包失败: archive 单文件超过安全上限: llama-b9775/blob (3000000000 > "
            "1073741824 bytes)");
  EXPECT_FALSE(runtime_pack_complete(paths_, default_runtime_profile()));
  EXPECT_EQ(progress().phase, Phase::Failed);
}

TEST_F(InstallCommandTest, ASidecarStoredWithoutModesIsStillMadeRunnable) {
  // The entries carry mode 0, so the 0755 found below can only have been set by the install.
  test::write_zip(pack_, test::stand_in_pack_entries(0));
  ASSERT_TRUE(install(options()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(paths_.sidecar->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(InstallCommandTest, AFolderErrorEndsTheInstallAsFailedWithTwoEvents) {
  // A plain file under the name of a folder the install needs, so creating that folder fails after
  // the install has been admitted.
  test::write_file(rwkv_dir() / "downloads", "a file in the way");
  InstallOptions o = options();
  auto result = install(o);
  ASSERT_FALSE(result.has_value());
  // Only the start is compared, because the reason given by the system follows the colon.
  EXPECT_TRUE(result.error().message.starts_with("无法创建 " + (rwkv_dir() / "downloads").string() + ": "))
      << result.error();
  // One event for the admission and one for the end, with nothing published in between or twice.
  EXPECT_EQ(event_phases(), (std::vector<std::string>{"preflight", "failed"}));
  EXPECT_EQ(progress().last_error, result.error().message);
}

// However an installation ends short of success, its end is published once: by the step that
// ended it, or by the command for the steps before the installation proper.
TEST_F(InstallCommandTest, AnEndIsPublishedOnce) {
  struct Case {
    std::string name;
    // Takes the valid options and returns them with one fault. The rows cover an end in the pack
    // step, in the model's digest check and in its download.
    std::function<InstallOptions(InstallOptions)> options;
    std::string end;
  };
  const Case cases[] = {
      {"a pack that fails its layout check",
       [&](InstallOptions o) {
         // The same file name in another folder, so the good pack_ stays as it is for the rows
         // that follow.
         const fs::path broken = root_ / "broken" / pack_.filename();
         fs::create_directories(broken.parent_path());
         test::write_zip(broken, {{.name = "llama-b9775/libggml.so", .content = "x"}});
         o.runtime_pack_path = broken.string();
         o.runtime_pack_sha256 = test::file_sha256(broken);
         o.runtime_pack_size_bytes = fs::file_size(broken);
         return o;
       },
       "failed"},
      {"a digest mismatch",
       [](InstallOptions o) {
         o.model_sha256 = std::string(64, '0');
         return o;
       },
       "failed"},
      {"every source failing",
       [&](InstallOptions o) {
         // A name the server was not given, so the only source for the model fails.
         o.model_path = server_->url("missing.gguf");
         return o;
       },
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up over the rows of the table. This count marks where the present row begins.
    const std::size_t before = events().size();
    ASSERT_FALSE(install(c.options(options())).has_value());
    std::vector<std::string> phases = event_phases();
    // Drops the phases of earlier rows, or their "failed" would be counted with this one.
    phases.erase(phases.begin(), phases.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::count(phases.begin(), phases.end(), c.end), 1);
    EXPECT_EQ(phases.back(), c.end);
  }
}

// The pack step on its own, with a profile whose pack sources are the stand-in's.
class PackSourcesTest : public InstallCommandTest {
 protected:
  // Runs just the pack step, without the command around it. What the step works on is kept in
  // members, so it lives on after the call.
  std::expected<void, std::string> run_pack(const std::vector<std::string>& urls, InstallOptions o,
                                            std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    urls_.assign(urls.begin(), urls.end());
    // Works on a copy, so the shared default profile keeps its own sources.
    profile_ = default_runtime_profile();
    // The views point into the strings of urls_, which have just been replaced. They are dropped
    // and built anew before the profile is given them.
    views_.clear();
    for (const std::string& u : urls_) views_.push_back(u);
    profile_.runtime_pack_urls = views_;
    // A caller that passes no flag gets a fresh one that is not set, so the run is not cancelled.
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    cancel_ = cancel;
    resolved_ = resolve_model(profile_, o, shell_->environment());
    options_ = o;
    // The command would have stored a progress and made the folder by now. Here both are done by
    // hand, because the pack step runs alone.
    install_registry().store(initial_managed_rwkv_install_progress());
    EXPECT_TRUE(ensure_managed_rwkv_dir(paths_).has_value());
    return install_runtime_pack(InstallRun{*shell_, install_registry(), profile_, paths_, options_, resolved_, cancel_,
                                           std::nullopt, quick_timeouts()});
  }
  InstallOptions served_pack_options() {
    InstallOptions o = options();
    // Without a local path the step has to go to the URLs. Digest and size are still those of
    // pack_, so a served copy of it passes.
    o.runtime_pack_path.reset();
    return o;
  }
  std::vector<std::string> urls_;
  std::vector<std::string_view> views_;
  ManagedRwkvRuntimeProfile profile_;
  InstallOptions options_;
  ResolvedModel resolved_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

TEST_F(PackSourcesTest, TriesEachSourceThenTheDownloadsFolderAndListsEveryFailure) {
  server_->add_file("pack.zip", test::read_file(pack_));
  server_->add_file("broken.zip", "x");
  server_->script("broken.zip", DownloadFileScript{.status = 500});
  const std::string missing = server_->url("missing.zip"), broken = server_->url("broken.zip");
  auto failed = run_pack({missing, broken}, served_pack_options());
  ASSERT_FALSE(failed.has_value());
  // The sources are listed in the order they were tried, each with its own reason, and joined by a
  // full-width semicolon.
  EXPECT_EQ(failed.error(), "无法下载 RWKV 运行包。" + missing + ": 下载 RWKV 运行包返回 HTTP 404 Not Found；" +
                                broken + ": 下载 RWKV 运行包返回 HTTP 500 Internal Server Error");

  const fs::path downloads = root_ / "Downloads" / "llama-b9775-bin-ubuntu-vulkan-x64.zip";
  test::write_file(downloads, test::read_file(pack_));
  // The one URL fails, so the step turns to the Downloads folder. The manifest then names that
  // file as the source.
  ASSERT_TRUE(run_pack({missing}, served_pack_options()).has_value());
  EXPECT_EQ(json::parse(test::read_file(*paths_.runtime_manifest))->find("source")->as_string(), downloads.string());
  // Taken away so that the next run cannot fall back on it and has to succeed through its second
  // URL.
  fs::remove(downloads);

  // Clears the pack of the run before, so the manifest read next belongs to the new run.
  remove_folder_quietly(*paths_.runtime_dir, env_);
  ASSERT_TRUE(run_pack({missing, server_->url("pack.zip")}, served_pack_options()).has_value());
  EXPECT_EQ(json::parse(test::read_file(*paths_.runtime_manifest))->find("source")->as_string(),
            server_->url("pack.zip"));
  bool second_message = false;
  for (const json::Value& e : events()) {
    second_message |= e.find("message")->as_string() == "正在尝试备用地址下载 RWKV 运行包…";
  }
  EXPECT_TRUE(second_message);
}

TEST_F(PackSourcesTest, ASizeOrDigestMismatchEndsWithoutADownloadAndKeepsTheArchive) {
  struct Case {
    std::string name;
    std::function<void(InstallOptions&)> change;
    commands::CommandError error;  // a text alone: the generic code
  };
  using commands::ErrorCode;
  const std::uint64_t size = fs::file_size(pack_);
  const std::string digest = test::file_sha256(pack_);
  // The same digest value in capitals. Digests are compared as text, so it does not match.
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"size", [](InstallOptions& o) { o.runtime_pack_size_bytes = 123; },
       "RWKV 运行包大小不匹配（预期 123，实际 " + std::to_string(size) + "）。"},
      {"digest in upper case never matches", [&](InstallOptions& o) { o.runtime_pack_sha256 = upper; },
       "RWKV 运行包 SHA256 不匹配（预期 " + upper + "，实际 " + digest + "）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOptions o = options();
    c.change(o);
    // The URL is there to be left alone. A local pack that fails its check ends the step and does
    // not send it on to a download.
    auto result = run_pack({server_->url("never-asked.zip")}, o);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(fs::exists(*paths_.runtime_archive));
  }
  for (const auto& r : server_->requests()) EXPECT_NE(r.target, "/files/never-asked.zip");
}

TEST_F(PackSourcesTest, CancelEndsEachPhaseAsCancelled) {
  server_->add_file("pack.zip", test::read_file(pack_));
  // At the speed set below it takes about three seconds to send, long enough for the cancel to
  // arrive in the middle.
  server_->add_generated_file("slow.zip", 3'000'000);
  server_->script("slow.zip", DownloadFileScript{.bytes_per_second = 1'000'000});
  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>()> run;
  };
  const Case cases[] = {
      {"before the first source",
       [&] {
         // Already set when the step begins, so it ends as cancelled although its one source would
         // have worked.
         auto flag = std::make_shared<std::atomic<bool>>(true);
         return run_pack({server_->url("pack.zip")}, served_pack_options(), flag);
       }},
      {"while the pack downloads",
       [&] {
         auto flag = std::make_shared<std::atomic<bool>>(false);
         // Sets the flag from a second thread once the server has sent its first bytes, as the
         // step itself blocks this one. The flag is captured by value, so the thread shares
         // ownership of it.
         std::thread later([&, flag] {
           EXPECT_TRUE(velmora::test::wait_until([&] { return server_->body_bytes_sent("slow.zip") > 0; },
                                                 std::chrono::seconds(30), "the pack's first bytes"));
           flag->store(true);
         });
         InstallOptions o = served_pack_options();
         // The size in the options is that of pack_. The slow file needs its own, so that the run
         // ends by the cancel and not by a wrong size.
         o.runtime_pack_size_bytes = 3'000'000;
         auto r = run_pack({server_->url("slow.zip")}, o, flag);
         // Joined on the way out because destroying a thread that is still joinable ends the
         // program.
         later.join();
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "安装已取消。");
    // The phase is set by the pack step itself, as no command runs around it here.
    EXPECT_EQ(progress().phase, Phase::Cancelled);
  }
  // And while the model downloads, through the whole install: see the resume test.
}

}  // namespace
}  // namespace velmora::managed_rwkv
