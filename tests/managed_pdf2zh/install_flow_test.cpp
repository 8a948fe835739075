// The engine pack installation end to end with the development pack: from a local archive and
// from the download host stand-in, then ready; the refusals that leave the disk as it was; a
// cancel in every phase with the previous pack restored byte for byte; a full disk via the seam.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "app/headless_shell.h"
#include "install_test_support.h"
#include "managed_pdf2zh/install_commands.h"
#include "managed_pdf2zh/install_disk.h"
#include "managed_pdf2zh/install_flow.h"
#include "managed_pdf2zh/pack_paths.h"
#include "managed_pdf2zh/status.h"
#include "managed_pdf2zh/worker_state.h"
#include "peers/download_server/download_server.h"
#include "platform/process.h"
#include "shared/build_programs.h"
#include "shared/wait_for.h"

namespace velmora::managed_pdf2zh {
namespace {

using namespace testing_support;

constexpr auto& dev_pack = velmora::test::engine_dev_pack;

std::string dev_pack_digest() {
  std::string text = read_file(fs::path(dev_pack().string() + ".sha256"));
  return text.substr(0, 64);
}

// Every file below `dir` with its bytes (links and folders by name), for byte-for-byte checks.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    out[rel] = it->is_regular_file() ? read_file(it->path()) : std::string("<dir>");
  }
  return out;
}

class InstallFlowTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char* v : {"VELMORA_PDF2ZH_PACK_URL", "VELMORA_PDF2ZH_PACK_SHA256", "VELMORA_PDF2ZH_PACK_SIZE_BYTES",
                          "VELMORA_PDF2ZH_BIN", "VELMORA_DOCLAYOUT_MODEL"}) {
      env_.unset(v);
    }
    shell_ = std::make_unique<app::HeadlessShell>([this](std::string_view event, const json::Value& payload) {
      if (event == kWorkerStatusEvent) {
        std::lock_guard lock(mutex_);
        worker_states_.push_back(payload.as_object().at("state").as_string());
        return;
      }
      if (event != kInstallProgressEvent) return;
      std::function<void(const json::Value&)> hook;
      {
        std::lock_guard lock(mutex_);
        phases_.push_back(payload.as_object().at("phase").as_string());
        payloads_.push_back(json::to_string(payload));
        hook = hook_;
      }
      if (hook) hook(payload);
    });
    shell_->use_environment(env_);
    // No background worker start after an installation unless a test asks for one.
    shell_->states().get(managed_pdf2zh::kWorkerState).stop_requested = true;
    paths_ = pdf2zh_app_paths(local_, platform_pack_profile());
  }
  void TearDown() override {
    shell_.reset();
    TempHome::TearDown();
  }

  Pdf2zhInstallRegistry& registry() { return shell_->states().get(managed_pdf2zh::kPdf2zhInstallRegistryState); }

  std::expected<Pdf2zhInstallResult, std::string> install(Pdf2zhInstallOptions options) {
    {
      std::lock_guard lock(mutex_);
      phases_.clear();
      payloads_.clear();
    }
    return install_pdf2zh_pack(*shell_, registry(), std::move(options));
  }
  std::expected<Pdf2zhInstallResult, std::string> install_local(const fs::path& archive) {
    Pdf2zhInstallOptions o;
    o.repair = true;
    o.pack_url = "file://" + archive.string();
    return install(o);
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex_);
    return phases_;
  }
  std::string all_payloads() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& p : payloads_) out += p + "\n";
    return out;
  }
  void on_progress(std::function<void(const json::Value&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  bool nothing_left_behind() const {
    std::error_code ec;
    bool kept = false;
    for (const auto& e : fs::directory_iterator(paths_.pack_dir.parent_path(), ec)) {
      kept = kept || e.path().filename().string().starts_with(".linux-x64.previous-");
    }
    return !fs::exists(paths_.root_dir / "extract-staging") &&
           !fs::exists(paths_.downloads_dir / "velmora-pdf2zh-linux-x64.tar.gz.part") && !kept;
  }

  std::unique_ptr<app::HeadlessShell> shell_;
  Pdf2zhAppPaths paths_;
  std::mutex mutex_;
  std::vector<std::string> phases_;
  std::vector<std::string> payloads_;
  std::vector<std::string> worker_states_;
  std::function<void(const json::Value&)> hook_;
};

TEST_F(InstallFlowTest, DevelopmentPackFromALocalArchiveIsReady) {
  auto result = install_local(dev_pack());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ready && result->installed);
  EXPECT_EQ(result->message, "PDF 版面处理组件已安装。");
  EXPECT_EQ(result->source_url, "file://" + dev_pack().string());
  EXPECT_EQ(result->manifest_path, paths_.manifest_path.string());
  EXPECT_EQ(phases(),
            (std::vector<std::string>{"preflight", "downloading", "downloading", "verifying", "extracting", "done"}));
  EXPECT_TRUE(nothing_left_behind());

  auto ready = resolve_pdf2zh_paths(*shell_);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready) << ready->message;
  EXPECT_EQ(ready->message, "PDF 版面处理可用。");
  EXPECT_TRUE(validate_pdf2zh_install_record(paths_, platform_pack_profile(), env_));
  const std::string record = read_file(paths_.manifest_path);
  EXPECT_NE(record.find("\"sha256\": \"" + dev_pack_digest() + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"customPack\": true"), std::string::npos);
  EXPECT_EQ(build_pdf2zh_status(*ready).message, "PDF 版面处理已就绪。");

  // The pack's own interpreter and entry program run.
  process::SpawnOptions entry;
  entry.program = paths_.pack_dir / "bin" / "pdf2zh";
  auto ran = process::run_captured(entry, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->status && ran->status->success()) << ran->err;
  EXPECT_NE(ran->out.find("velmora-dev-engine-1"), std::string::npos) << ran->out;

  // A complete pack and no repair: nothing happens but "done".
  Pdf2zhInstallOptions again;
  again.pack_url = "file://" + dev_pack().string();
  auto skipped = install(again);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_FALSE(skipped->installed);
  EXPECT_EQ(skipped->message, "PDF 版面处理已就绪，跳过安装。");
  EXPECT_EQ(phases(), (std::vector<std::string>{"preflight", "done"}));
}

TEST_F(InstallFlowTest, DevelopmentPackFromTheDownloadHostThenTheWorkerStarts) {
  auto server = peers::DownloadServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->add_file("pack.tar.gz", read_file(dev_pack()));
  std::string url = (*server)->redirect_url("pack.tar.gz", 1);
  url.insert(url.find("127.0.0.1"), "user:s3cret@");
  env_.set("VELMORA_PDF2ZH_PACK_URL", url.c_str());
  env_.set("VELMORA_PDF2ZH_PACK_SHA256", dev_pack_digest().c_str());
  env_.set("VELMORA_PDF2ZH_PACK_SIZE_BYTES", std::to_string(fs::file_size(dev_pack())).c_str());
  shell_->states().get(managed_pdf2zh::kWorkerState).stop_requested = false;

  auto result = install(Pdf2zhInstallOptions{});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->installed);
  EXPECT_EQ(result->bytes_done, fs::file_size(dev_pack()));
  EXPECT_EQ(result->source_url->find("s3cret"), std::string::npos);
  EXPECT_NE(result->source_url->find("***@127.0.0.1"), std::string::npos);
  EXPECT_EQ(all_payloads().find("s3cret"), std::string::npos);
  EXPECT_EQ(read_file(paths_.manifest_path).find("s3cret"), std::string::npos);
  auto ready = resolve_pdf2zh_paths(*shell_);
  ASSERT_TRUE(ready && ready->ready) << (ready ? ready->message : ready.error());

  // The post-install prewarm starts the engine worker from the new pack in the background.
  std::string state;
  EXPECT_TRUE(velmora::test::wait_until(
      [&] {
        state = get_pdf2zh_worker_status(shell_->states().get(managed_pdf2zh::kWorkerState)).state;
        // The status event comes after the state turns: wait for it too, so it is not taken
        // for one of the repair's below.
        std::lock_guard lock(mutex_);
        const bool said = !worker_states_.empty() && worker_states_.back() == state;
        return (state == "ready" || state == "failed") && said;
      },
      std::chrono::seconds(60), "the prewarmed worker"));
  EXPECT_EQ(state, "ready")
      << get_pdf2zh_worker_status(shell_->states().get(managed_pdf2zh::kWorkerState)).message.value_or("");
  env_.unset("VELMORA_PDF2ZH_PACK_URL");

  // A repair while that worker runs stops it before the pack is replaced.
  {
    std::lock_guard lock(mutex_);
    worker_states_.clear();
  }
  shell_->states().get(managed_pdf2zh::kWorkerState).stop_requested = true;  // no second prewarm
  ASSERT_TRUE(install_local(dev_pack()));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(worker_states_, std::vector<std::string>{"idle"});
}

TEST_F(InstallFlowTest, RefusalsLeaveThePackAsItWas) {
  ASSERT_TRUE(install_local(dev_pack()));
  const auto before = tree(paths_.pack_dir);
  auto server = peers::DownloadServer::start();
  ASSERT_TRUE(server);
  const std::string bytes = read_file(dev_pack());
  (*server)->add_file("pack", bytes);
  (*server)->add_file("stall", bytes);
  peers::DownloadFileScript stalled;
  stalled.stall_after = 100;
  (*server)->script("stall", stalled);
  (*server)->add_file("nolength", bytes);
  peers::DownloadFileScript no_length;
  no_length.omit_get_length = true;
  (*server)->script("nolength", no_length);
  env_.shorten(platform::Wait::download_connect, std::chrono::milliseconds(5000))
      .shorten(platform::Wait::download_stall, std::chrono::milliseconds(300));

  auto opts = [&](std::string url, std::optional<std::string> sha, std::optional<std::uint64_t> size = std::nullopt) {
    Pdf2zhInstallOptions o;
    o.repair = true;
    o.pack_url = std::move(url);
    o.pack_sha256 = std::move(sha);
    o.pack_size_bytes = size;
    return o;
  };
  const std::string digest = dev_pack_digest();
  const std::uint64_t small = bytes.size() - 70000;
  const fs::path fifo = root_ / "pack.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Pdf2zhInstallOptions options;
    std::string message;
    const char* final_phase;
  };
  const std::vector<Case> cases = {
      {"http without digest", opts((*server)->url("pack"), std::nullopt),
       "自定义 PDF 版面处理组件下载地址需要同时提供 SHA-256（packSha256 或 VELMORA_PDF2ZH_PACK_SHA256）。", "failed"},
      {"not http", opts("ftp://127.0.0.1/pack", digest),
       "PDF 版面处理组件下载地址只支持 http 或 https: ftp://127.0.0.1/pack", "failed"},
      {"digest in capitals", opts((*server)->url("pack"), upper),
       "PDF 版面处理组件校验失败（预期 " + upper + "，实际 " + digest + "）。", "failed"},
      {"size differs", opts((*server)->url("pack"), digest, bytes.size() - 1),
       "PDF 版面处理组件大小不匹配（预期 " + std::to_string(bytes.size() - 1) + "，实际 " +
           std::to_string(bytes.size()) + "）。",
       "failed"},
      {"missing file", opts((*server)->url("nothing"), digest), "下载 PDF 版面处理组件返回 HTTP 404", "failed"},
      {"stalled body", opts((*server)->url("stall"), digest), "读取 pack 下载流失败: 下载停滞超过 0 秒", "failed"},
      {"missing local archive", opts("file://" + (root_ / "none.tar.gz").string(), std::nullopt),
       "无法读取本地 PDF 版面处理组件: 文件或文件夹不存在", "failed"},
      {"a FIFO, which would block the open for good", opts("file://" + fifo.string(), std::nullopt),
       "无法读取本地 PDF 版面处理组件: not a regular file", "failed"},
      {"a device that never ends", opts("file:///dev/zero", std::nullopt),
       "无法读取本地 PDF 版面处理组件: not a regular file", "failed"},
      {"a folder", opts("file://" + root_.string(), std::nullopt), "无法读取本地 PDF 版面处理组件: not a regular file",
       "failed"},
      {"declared size above the cap", opts((*server)->url("pack"), digest, 681574401),
       "PDF 版面处理组件声明大小超过安全上限（681574401 > 681574400 bytes）。", "failed"},
      // The cap is the declared size and 64 KiB: these archives are larger.
      {"a reply without its length that runs past the cap", opts((*server)->url("nolength"), digest, small),
       "PDF 版面处理组件下载超过安全上限（", "failed"},
      {"a local archive above the cap", opts("file://" + dev_pack().string(), std::nullopt, small),
       "本地 PDF 版面处理组件超过安全上限（" + std::to_string(bytes.size()) + " > " + std::to_string(small + 65536) +
           " bytes）。",
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install(c.options);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
    const Pdf2zhInstallProgress last = snapshot_pdf2zh_install_progress(registry());
    EXPECT_EQ(phase_text(last.phase), c.final_phase);
    EXPECT_EQ(last.last_error, result.error());
    EXPECT_EQ(tree(paths_.pack_dir), before);
    EXPECT_TRUE(nothing_left_behind());
    // A mismatched archive is deleted; refusals before the fetch leave the earlier one alone.
    if (c.message.find("不匹配") != std::string::npos || c.message.find("校验失败") != std::string::npos) {
      EXPECT_FALSE(fs::exists(paths_.downloads_dir / "velmora-pdf2zh-linux-x64.tar.gz"));
    }
  }
}

TEST_F(InstallFlowTest, FullDiskThroughTheSeam) {
  const std::uint64_t size = fs::file_size(dev_pack());
  const std::uint64_t required = size + 1555956170ull + 268435456ull;  // custom pack: the limit
  env_.free_space_is([&](const fs::path&) -> std::expected<std::uint64_t, std::string> { return required - 1; });
  Pdf2zhInstallOptions o;
  o.pack_url = "file://" + dev_pack().string();
  o.pack_size_bytes = size;
  auto result = install(o);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "PDF 版面处理组件安装空间不足：需要至少 " + std::to_string(required) +
                                " bytes 可用空间，当前为 " + std::to_string(required - 1) +
                                " bytes（现有 pack 0 bytes 会保留到新 pack 完整安装）。");
  EXPECT_FALSE(fs::exists(paths_.pack_dir));

  env_.free_space_is([&](const fs::path&) -> std::expected<std::uint64_t, std::string> { return required; });
  EXPECT_TRUE(install(o));
}

TEST_F(InstallFlowTest, CancelInEveryPhaseRestoresThePreviousPack) {
  ASSERT_TRUE(install_local(dev_pack()));
  // A previous pack that differs from the new one in every way a restore could get wrong.
  write_file(paths_.pack_dir / "local-note.txt", "kept");
  write_file(paths_.pack_dir / "lib" / "__pycache__" / "x.pyc", "bytecode");
  const auto before = tree(paths_.pack_dir);
  const std::string record_before = read_file(paths_.manifest_path);

  for (const char* phase : {"preflight", "downloading", "verifying", "extracting"}) {
    SCOPED_TRACE(phase);
    on_progress([&, phase](const json::Value& payload) {
      if (payload.as_object().at("phase").as_string() == phase) (void)request_pdf2zh_install_cancel(registry());
    });
    auto result = install_local(dev_pack());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "PDF 版面处理组件安装已取消。");
    const Pdf2zhInstallProgress last = snapshot_pdf2zh_install_progress(registry());
    EXPECT_EQ(last.phase, Pdf2zhInstallPhase::Cancelled);
    EXPECT_EQ(last.message, "PDF 版面处理组件安装已取消。");
    EXPECT_EQ(last.speed_bytes_per_sec, 0u);
    EXPECT_EQ(tree(paths_.pack_dir), before);
    EXPECT_EQ(read_file(paths_.manifest_path), record_before);
    EXPECT_TRUE(nothing_left_behind());
    EXPECT_FALSE(request_pdf2zh_install_cancel(registry()).cancelled);
  }
  on_progress({});
}

TEST_F(InstallFlowTest, OneInstallationAtATime) {
  std::optional<std::expected<Pdf2zhInstallResult, std::string>> second;
  on_progress([&](const json::Value& payload) {
    if (!second && payload.as_object().at("phase").as_string() == "preflight") {
      second = install_pdf2zh_pack(*shell_, registry(), std::nullopt);
    }
  });
  auto first = install_local(dev_pack());
  on_progress({});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), "已有 PDF 版面处理组件安装任务在进行中。");
  EXPECT_EQ(phases().back(), "done");
}

TEST_F(InstallFlowTest, ProgressBeforeAnyInstallAndCancelWithNothingRunning) {
  EXPECT_EQ(
      json::write_text(snapshot_pdf2zh_install_progress(registry()), json::Style::Compact),
      R"({"phase":"idle","bytesDone":0,"bytesTotal":0,"sourceUrl":null,"speedBytesPerSec":0,"startedAt":null,"message":"尚未开始安装 PDF 版面处理组件。","lastError":null})");
  const Pdf2zhInstallCancelResult none = request_pdf2zh_install_cancel(registry());
  EXPECT_FALSE(none.cancelled);
  EXPECT_EQ(none.message, "当前没有正在进行的 PDF 版面处理组件安装任务。");
}

}  // namespace
}  // namespace velmora::managed_pdf2zh

namespace velmora::managed_pdf2zh {
namespace {

// A power cut just after the record is written keeps what was flushed before it; a pack whose
// files were lost (as one unpacked without flushes was) is damaged, never ready, and is
// installed again without being asked for a repair.
TEST_F(InstallFlowTest, APowerCutAfterTheRecordKeepsEveryFileAndADamagedPackIsOfferedTheRepair) {
  std::mutex flushes_mutex;
  std::set<std::pair<dev_t, ino_t>> flushed;
  std::optional<std::set<std::pair<dev_t, ino_t>>> durable_at_record;
  env_.flush_to_disk_with([&](int fd, const fs::path& path) -> std::expected<void, int> {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      std::lock_guard lock(flushes_mutex);
      flushed.emplace(st.st_dev, st.st_ino);
    }
    return platform::process_environment().flush_to_disk(fd, path);
  });
  env_.replace_file_with([&](const fs::path& target, const std::function<void(const files::PieceSink&)>& produce,
                             const files::ReplaceOptions& options) {
    if (target == paths_.manifest_path) {
      std::lock_guard lock(flushes_mutex);
      durable_at_record = flushed;
    }
    return platform::process_environment().replace_file_pieces(target, produce, options);
  });
  auto result = install_local(dev_pack());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(durable_at_record);

  // The crash state: every file not flushed when the record was written loses its bytes.
  std::vector<fs::path> files;
  std::size_t lost = 0;
  for (const auto& entry : fs::recursive_directory_iterator(paths_.pack_dir)) {
    if (!entry.is_regular_file() || entry.path() == paths_.manifest_path) continue;
    files.push_back(entry.path());
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    if (!durable_at_record->contains({st.st_dev, st.st_ino})) ++lost;
  }
  EXPECT_GT(files.size(), 20u);
  EXPECT_EQ(lost, 0u);
  env_.flush_to_disk_with({});
  env_.replace_file_with({});

  // The state an install without flushes left: every unpacked file empty under a sound record.
  for (const fs::path& file : files) fs::resize_file(file, 0);
  const auto status = [&] { return build_pdf2zh_status(resolve_pdf2zh_paths(*shell_).value()); };
  Pdf2zhStatus damaged = status();
  EXPECT_EQ(damaged.state, "not-installed");
  EXPECT_TRUE(damaged.message.starts_with("PDF 版面处理组件已损坏：组件文件与安装记录不符（记录 ")) << damaged.message;
  EXPECT_TRUE(damaged.message.ends_with("。请在设置中重新安装 PDF 组件以修复。")) << damaged.message;
  EXPECT_FALSE(damaged.install_plan->ready);

  // A record from before the counts: the empty programs still tell.
  std::string record = read_file(paths_.manifest_path);
  const std::size_t counts = record.find(",\n  \"installedFileCount\"");
  ASSERT_NE(counts, std::string::npos) << record;
  write_file(paths_.manifest_path, record.substr(0, counts) + "\n}");
  EXPECT_TRUE(validate_pdf2zh_install_record(paths_, platform_pack_profile(), env_));
  EXPECT_EQ(status().message,
            "PDF 版面处理组件已损坏：组件文件 bin/pdf2zh 是空文件。请在设置中重新安装 PDF 组件以修复。");

  // The ordinary install (no repair asked) puts the pack back.
  Pdf2zhInstallOptions again;
  again.pack_url = "file://" + dev_pack().string();
  auto repaired = install(again);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_TRUE(repaired->installed);
  EXPECT_EQ(status().message, "PDF 版面处理已就绪。");
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
