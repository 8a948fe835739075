/*
 * Brings a runtime pack archive to the disk, checks it and puts its unpacked folder in place of
 * the old one. The stages hand state on through members: sources() fixes the archive path, the
 * staging folder and the expected size and digest, fetch() fills the archive and notes where it
 * came from, and verify() tests it. unpack() then builds, checks and records a whole folder in
 * staging, and place() swaps it in. The old runtime folder is therefore left alone by these stages
 * until the new one has passed its checks. A cancel noticed here is published here, while other
 * failures are only returned.
 */
#include "managed_rwkv/runtime_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "managed_rwkv/download_sources.h"
#include "platform/replace_file.h"
#include "platform/http_status.h"
#include "platform/install_io.h"
#include "platform/install_pipeline.h"
#include "platform/try.h"
#include "platform/stream_download.h"
#include "managed_rwkv/install_files.h"
#include "commands/process_log.h"
#include "managed_rwkv/runtime_pack_checks.h"
#include "managed_rwkv/zip_extract.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
namespace {

using Phase = ManagedRwkvInstallPhase;
using Progress = ManagedRwkvInstallProgress;

// Texts for download_fault_text; the braces are filled from the fault and the values passed with
// it, such as the expected size for {limit}.
constexpr install_io::DownloadWords kPackDownloadWords{
    .client = {"RWKV 运行包代理 URL 无效: {cause}", "无法创建 RWKV 运行包下载连接: {cause}"},
    .transfer = {"下载 RWKV 运行包失败: {cause}", "下载 RWKV 运行包返回 HTTP {reason}",
                 "读取 RWKV 运行包下载数据失败: {cause}", "下载 RWKV 运行包失败: {cause}"},
    .file = {"{cause}", "无法创建 RWKV 运行包文件: {cause}", "写入 RWKV 运行包失败: {cause}",
             "刷新 RWKV 运行包失败: {cause}"},
    .over_limit = "下载 RWKV 运行包超过预期大小（预期 {limit}，实际至少 {bytes}）"};

constexpr install_io::CopyWords kPackCopyWords = install_io::CopyWords::all("复制 RWKV 运行包失败: {cause}");

constexpr install_io::VerifyWords kPackVerifyWords{
    .size = "无法读取 RWKV 运行包: {cause}",
    .read = {"读取 RWKV 运行包失败: {cause}", "读取 RWKV 运行包失败: {cause}"},
    .wrong_size = "RWKV 运行包大小不匹配（预期 {expected}，实际 {found}）。",
    .wrong_digest = "RWKV 运行包 SHA256 不匹配（预期 {expected}，实际 {found}）。"};

// The old runtime folder goes, with retries while it is locked (access denied).
std::expected<void, std::string> remove_old_runtime(const fs::path& dir, const platform::Environment& env) {
  // At most 21 attempts: n runs from 0 to 20 and a wait of 250 ms follows each of the first 20, so
  // a folder that stays locked delays the error by about 5 seconds. Errors other than access
  // denied are returned at once.
  for (int n = 0;; ++n) {
    const std::error_code ec = env.remove_all(dir);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    std::error_code st;
    // An error does not count when nothing is left at the path, which is the state the caller
    // needs.
    if (!fs::exists(fs::symlink_status(dir, st))) return {};
    const bool denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    if (n >= 20 || !denied) return std::unexpected("无法清理旧 RWKV 运行包 " + dir.string() + ": " + ec.message());
    commands::log_line("[rwkv-install] runtime directory still locked; retrying delete (" + std::to_string(n + 1) +
                       "/20)");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The layout with its runtime folder moved to `dir`.
ManagedRwkvPaths rebased(const ManagedRwkvPaths& paths, const fs::path& dir) {
  // Only the last name of the sidecar and library paths is kept, so both are expected directly
  // inside the runtime folder: /a/rt/lib moved to /a/new becomes /a/new/lib. Paths that are absent
  // stay absent, and those outside the runtime folder, such as the archive, are unchanged.
  ManagedRwkvPaths out = paths;
  out.runtime_dir = dir;
  if (paths.sidecar) out.sidecar = dir / paths.sidecar->filename();
  if (paths.lib_dir) out.lib_dir = dir / paths.lib_dir->filename();
  if (paths.runtime_manifest) out.runtime_manifest = dir / "manifest.json";
  return out;
}

}  // namespace

std::expected<void, std::string> install_runtime_pack(const InstallRun& run) { return RuntimePackInstall(run).run(); }

std::expected<void, std::string> RuntimePackInstall::run() {
  VELMORA_TRY(run_stages());
  return {};
}

RuntimePackInstall::Step RuntimePackInstall::sources() {
  const ManagedRwkvRuntimeProfile& profile = run_.profile;
  // Later stages dereference these optionals without another test, so a profile lacking one of
  // them must stop here.
  if (!profile.runtime_archive_filename || !run_.paths.runtime_archive || !run_.paths.runtime_dir) {
    return std::unexpected(std::string("Windows runtime profile 缺少 ZIP 文件名。"));
  }
  // Both the size and the digest are required before anything is fetched, since the size caps the
  // download and verify() needs the two to accept the archive.
  const auto size = resolve_runtime_pack_size(profile, run_.options, run_.app.environment());
  if (!size) return std::unexpected(std::string("Windows runtime profile 缺少 ZIP 文件大小。"));
  const auto digest = resolve_runtime_pack_sha256(profile, run_.options, run_.app.environment());
  if (!digest) return std::unexpected(std::string("Windows runtime profile 缺少 ZIP SHA256。"));
  archive_ = *run_.paths.runtime_archive;
  // A sibling of the final folder, so that place() can finish with a rename instead of a copy.
  staging_ = staging_sibling(*run_.paths.runtime_dir);
  expected_size_ = *size;
  expected_digest_ = *digest;
  return Flow::Continue;
}

RuntimePackInstall::Step RuntimePackInstall::fetch() {
  // A local archive is used whenever it exists.
  if (auto local = runtime_pack_candidates(run_.options, run_.app.environment()))
    return import_local(*local, Import::Named);
  // A cancelled download returns from this line with its error, so the Downloads folder is not
  // searched after a cancel. False means that no source delivered.
  VELMORA_TRY_ASSIGN(const bool delivered, download_from_sources());
  if (delivered) return Flow::Continue;
  if (auto fallback = downloads_folder_runtime_pack(*run_.profile.runtime_archive_filename)) {
    return import_local(*fallback, Import::Fallback);
  }
  std::string message = "无法下载 RWKV 运行包。";
  // The separator goes before each entry but the first: failures A and B read "A；B" after the
  // opening sentence, and an empty list leaves that sentence alone.
  for (std::size_t i = 0; i < failures_.size(); ++i) message += (i > 0 ? "；" : "") + failures_[i];
  return std::unexpected(message);
}

RuntimePackInstall::Step RuntimePackInstall::import_local(const fs::path& local, Import kind) {
  // A text that is no http address is taken as a path, and may still hold credentials.
  source_ = kind == Import::Named ? http::redact_url_credentials(local.string()) : local.string();
  // The fallback kind publishes nothing of its own, so the progress of the failed downloads stays
  // visible during the copy.
  if (kind == Import::Named) {
    set([&](Progress& p) {
      p.phase = Phase::Downloading;
      p.bytes_done = 0;
      p.bytes_total = expected_size_;
      p.source_url = source_;
      p.message = "正在导入 RWKV 运行包…";
    });
  }
  // Copied to the archive's place so that verify() puts a local file through the same size and
  // digest test as a download. It is this copy that place() deletes at the end.
  auto copied = install_io::copy_file(local, archive_, {});
  if (!copied) return std::unexpected(install_io::copy_fault_text(copied.error(), kPackCopyWords, UINT64_MAX));
  return Flow::Continue;
}

std::expected<bool, std::string> RuntimePackInstall::download_from_sources() {
  std::vector<std::string> urls;
  for (std::string_view url : run_.profile.runtime_pack_urls) urls.emplace_back(url);
  const std::vector<std::string> ranked = rank_download_mirrors(run_.timeouts, expected_size_, urls, run_.proxy);
  install_io::SourceSteps steps;
  steps.cancel = run_.cancel.get();
  // Each source starts from an empty place: the partial archive of the one before is removed and
  // its error cleared from the progress. Index 0 is announced as the normal download, later ones
  // as a fallback address.
  steps.begin = [&](std::size_t i, const std::string&) {
    install_io::remove_quietly(archive_);
    set([i](Progress& p) {
      p.message = i > 0 ? "正在尝试备用地址下载 RWKV 运行包…" : "正在下载 RWKV 运行包…";
      p.last_error.reset();
    });
  };
  // Every error is handed on as NextSource, even that of a cancelled transfer. The Cancelled end
  // tested below comes from steps.cancel, not from here.
  steps.attempt = [&](std::size_t, const std::string& url) {
    auto got = download_one(url);
    if (got) return install_io::SourceOutcome{};
    return install_io::SourceOutcome{install_io::SourceOutcome::Kind::NextSource, std::move(got).error()};
  };
  // The address as shown and recorded: never its credentials or tokens.
  steps.failed = [&](std::size_t, const std::string& url, const std::string& error) {
    failures_.push_back(http::redact_url_credentials(url) + ": " + error);
  };
  auto fetched = install_io::fetch_from_sources(ranked, steps);
  if (fetched) {
    // The index counts in the ranked order, which can differ from the order in the profile.
    source_ = http::redact_url_credentials(ranked[*fetched]);
    return true;
  }
  if (fetched.error().kind == install_io::SourceOutcome::Kind::Cancelled) return cancel_end();
  return false;
}

// One source, streamed to the archive's place; capped at the expected size.
std::expected<void, std::string> RuntimePackInstall::download_one(const std::string& url) {
  http::StreamGetOptions get;
  get.url = url;
  get.client = download_client_options(run_.timeouts, run_.proxy);
  install_io::FileDownload file;
  file.path = archive_;
  file.limit = expected_size_;
  file.cancel = run_.cancel.get();
  file.tick_every = std::chrono::milliseconds(0);
  file.on_tick = [&](std::uint64_t done, std::uint64_t) {
    set([&](Progress& pr) {
      pr.phase = Phase::Downloading;
      pr.bytes_done = done;
      pr.bytes_total = expected_size_;
      pr.source_url.reset();
      pr.message = "正在下载 RWKV 运行包…";
    });
  };
  std::uint64_t bytes = 0;
  auto streamed = install_io::download_to_file(get, file, bytes);
  if (streamed) return {};
  if (streamed.error().kind == install_io::DownloadFault::Kind::Cancelled) {
    return std::unexpected(std::string("RWKV 运行包安装已取消。"));
  }
  return std::unexpected(install_io::download_fault_text(
      streamed.error(), kPackDownloadWords,
      {.source = url, .proxy = run_.proxy ? std::string_view(*run_.proxy) : "", .limit = expected_size_}));
}

RuntimePackInstall::Step RuntimePackInstall::verify() {
  set([](Progress& p) {
    p.phase = Phase::Verifying;
    p.message = "正在校验 RWKV 运行包…";
  });
  // The download limit bounds the size only from above. The exact size and the digest are demanded
  // here, for downloads and local copies alike.
  const install_io::FileExpectation expected{
      .size = expected_size_, .sha256 = expected_digest_, .size_first = true, .cancel = run_.cancel.get()};
  auto verified = install_io::verify_file(archive_, expected);
  if (verified) return Flow::Continue;
  if (verified.error().kind == install_io::VerifyFault::Kind::Cancelled) return cancel_end();
  return std::unexpected(install_io::verify_fault_text(verified.error(), kPackVerifyWords, expected));
}

RuntimePackInstall::Step RuntimePackInstall::unpack() {
  set([](Progress& p) {
    p.phase = Phase::Extracting;
    p.message = "正在安装 RWKV 运行包…";
  });
  // Files left in staging by an interrupted run would otherwise mix with the new ones and be moved
  // into place with them.
  remove_folder_quietly(staging_, run_.app.environment());
  // The unpacking, the checks and the record sit in one call so that a failure in any of them
  // clears staging at this single point.
  if (auto prepared = unpack_and_record(); !prepared) {
    remove_folder_quietly(staging_, run_.app.environment());
    return std::unexpected(std::move(prepared).error());
  }
  return Flow::Continue;
}

std::expected<void, std::string> RuntimePackInstall::unpack_and_record() {
  // The checks and the manifest use these paths, so they look at the unpacked folder and not at
  // the runtime still in place.
  const ManagedRwkvPaths staged = rebased(run_.paths, staging_);
  if (auto unpacked = extract_zip_archive(archive_, staging_, runtime_pack_zip_limits(), run_.app.environment());
      !unpacked) {
    return std::unexpected("解压 RWKV 运行包失败: " + unpacked.error());
  }
  // The sidecar must run even when the archive carries no modes.
  if (staged.sidecar) {
    struct stat st {};
    // lstat with the regular file test keeps chmod from following a link out of the folder. Only
    // the permission bits are compared: 0644 is changed to 0755, while a file already at 0755 is
    // neither changed nor flushed.
    if (::lstat(staged.sidecar->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0755) {
      ::chmod(staged.sidecar->c_str(), 0755);
      // The mode on the disk with the files, before the record says installed.
      (void)install_io::flush_file(*staged.sidecar, run_.app.environment());
    }
  }
  // Both checks come before the manifest is written, so a folder that fails them never holds a
  // record of an installed pack.
  VELMORA_TRY(check_runtime_pack_layout(staged, run_.profile));
  VELMORA_TRY(check_llama_cpp_runtime_layout(staged, run_.profile, run_.timeouts, run_.app.environment()));
  return write_runtime_manifest(staged, run_.profile, source_, expected_size_, expected_digest_,
                                run_.app.environment());
}

RuntimePackInstall::Step RuntimePackInstall::place() {
  const fs::path& runtime_dir = *run_.paths.runtime_dir;
  std::error_code ec;
  // symlink_status looks at the path itself, so a link whose target is missing still counts as
  // present and is removed.
  if (fs::exists(fs::symlink_status(runtime_dir, ec))) {
    if (auto removed = remove_old_runtime(runtime_dir, run_.app.environment()); !removed) {
      remove_folder_quietly(staging_, run_.app.environment());
      return std::unexpected(std::move(removed).error());
    }
  }
  // The old folder has to be gone by now, because a rename onto a folder that is not empty fails.
  ec = files::rename_path(staging_, runtime_dir);
  if (ec) {
    remove_folder_quietly(staging_, run_.app.environment());
    return std::unexpected("解压 RWKV 运行包失败: " + ec.message());
  }
  // The archive is not needed any more.
  install_io::remove_quietly(archive_);
  return Flow::Continue;
}

void RuntimePackInstall::set(const std::function<void(Progress&)>& change) const {
  set_managed_rwkv_install_progress(run_.app, run_.registry, change);
}

std::unexpected<std::string> RuntimePackInstall::cancel_end() const {
  // Marked before it is emitted, so the event carries the cancelled phase. The caller then finds
  // the phase already ended and does not turn the cancel into a failure.
  mark_managed_rwkv_install_cancelled(run_.registry);
  emit_managed_rwkv_install_progress(run_.app, run_.registry);
  return std::unexpected(std::string("安装已取消。"));
}

}  // namespace velmora::managed_rwkv
