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
#include "platform/install_io.h"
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

std::unexpected<std::string> cancel_end(const InstallRun& run) {
  mark_managed_rwkv_install_cancelled(run.registry);
  emit_managed_rwkv_install_progress(run.app, run.registry);
  return std::unexpected(std::string("安装已取消。"));
}

void set(const InstallRun& run, const std::function<void(Progress&)>& change) {
  set_managed_rwkv_install_progress(run.app, run.registry, change);
}

std::expected<void, std::string> copy_archive(const fs::path& from, const fs::path& to) {
  auto copied = install_io::copy_file(from, to, {});
  if (!copied) return std::unexpected("复制 RWKV 运行包失败: " + errno_text(copied.error().error));
  return {};
}

// One source, streamed to the archive's place; capped at the expected size.
std::expected<void, std::string> pack_download(const InstallRun& run, const std::string& url, const fs::path& archive,
                                               std::uint64_t expected_size) {
  http::StreamGetOptions get;
  get.url = url;
  get.client = download_client_options(run.timeouts, run.proxy);
  install_io::FileDownload file;
  file.path = archive;
  file.limit = expected_size;
  file.cancel = run.cancel.get();
  file.tick_every = std::chrono::milliseconds(0);
  file.on_tick = [&](std::uint64_t done, std::uint64_t) {
    set(run, [&](Progress& pr) {
      pr.phase = Phase::Downloading;
      pr.bytes_done = done;
      pr.bytes_total = expected_size;
      pr.source_url.reset();
      pr.message = "正在下载 RWKV 运行包…";
    });
  };
  std::uint64_t bytes = 0;
  auto streamed = install_io::download_to_file(get, file, bytes);
  if (streamed) return {};
  using Fault = install_io::DownloadFault::Kind;
  const install_io::DownloadFault& f = streamed.error();
  switch (f.kind) {
    case Fault::Cancelled: return std::unexpected(std::string("RWKV 运行包安装已取消。"));
    case Fault::Open: return std::unexpected("无法创建 RWKV 运行包文件: " + errno_text(f.error));
    case Fault::Write: return std::unexpected("写入 RWKV 运行包失败: " + errno_text(f.error));
    case Fault::Close: return std::unexpected("刷新 RWKV 运行包失败: " + errno_text(f.error));
    case Fault::OverLimit:
      return std::unexpected("下载 RWKV 运行包超过预期大小（预期 " + std::to_string(expected_size) + "，实际至少 " +
                             std::to_string(f.bytes) + "）");
    case Fault::Head:
    case Fault::Folder: return std::unexpected(f.message);
    case Fault::Stream: break;
  }
  const http::StreamGetError& e = f.stream;
  using Stage = http::StreamGetError::Stage;
  if (e.stage == Stage::Client && run.proxy) return std::unexpected("RWKV 运行包代理 URL 无效: " + e.message);
  if (e.stage == Stage::Client) return std::unexpected("无法创建 RWKV 运行包下载连接: " + e.message);
  if (e.stage == Stage::Status) return std::unexpected("下载 RWKV 运行包返回 HTTP " + status_with_reason(e.status));
  if (e.stage == Stage::Body) return std::unexpected("读取 RWKV 运行包下载数据失败: " + e.message);
  return std::unexpected("下载 RWKV 运行包失败: " + e.message);
}

// The old runtime folder goes, with retries while it is locked (access denied).
std::expected<void, std::string> remove_old_runtime(const fs::path& dir, const platform::Environment& env) {
  for (int n = 0;; ++n) {
    const std::error_code ec = env.remove_all(dir);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    std::error_code st;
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
  ManagedRwkvPaths out = paths;
  out.runtime_dir = dir;
  if (paths.sidecar) out.sidecar = dir / paths.sidecar->filename();
  if (paths.lib_dir) out.lib_dir = dir / paths.lib_dir->filename();
  if (paths.runtime_manifest) out.runtime_manifest = dir / "manifest.json";
  return out;
}

}  // namespace

std::string status_with_reason(std::uint16_t status) {
  static const std::pair<std::uint16_t, const char*> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::expected<void, std::string> install_windows_runtime_pack(const InstallRun& run) {
  const ManagedRwkvRuntimeProfile& profile = run.profile;
  const ManagedRwkvPaths& paths = run.paths;
  // 1. Preconditions.
  if (!profile.runtime_archive_filename || !paths.runtime_archive || !paths.runtime_dir) {
    return std::unexpected(std::string("Windows runtime profile 缺少 ZIP 文件名。"));
  }
  const auto expected_size = resolve_runtime_pack_size(profile, run.options, run.app.environment());
  if (!expected_size) return std::unexpected(std::string("Windows runtime profile 缺少 ZIP 文件大小。"));
  const auto expected_digest = resolve_runtime_pack_sha256(profile, run.options, run.app.environment());
  if (!expected_digest) return std::unexpected(std::string("Windows runtime profile 缺少 ZIP SHA256。"));
  const fs::path archive = *paths.runtime_archive;

  std::string source;
  if (auto local = runtime_pack_candidates(run.options, run.app.environment())) {
    // 2. A local archive is used whenever it exists.
    source = http::redact_url_credentials(local->string());
    set(run, [&](Progress& p) {
      p.phase = Phase::Downloading;
      p.bytes_done = 0;
      p.bytes_total = *expected_size;
      p.source_url = source;
      p.message = "正在导入 RWKV 运行包…";
    });
    if (auto copied = copy_archive(*local, archive); !copied) return copied;
  } else {
    // 3. The pack's sources, ranked.
    std::vector<std::string> urls;
    for (std::string_view url : profile.runtime_pack_urls) urls.emplace_back(url);
    const std::vector<std::string> ranked = rank_download_mirrors(run.timeouts, *expected_size, urls, run.proxy);
    std::vector<std::string> failures;
    bool delivered = false;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if (run.cancel->load()) return cancel_end(run);
      std::error_code ec;
      fs::remove(archive, ec);
      set(run, [i](Progress& p) {
        p.message = i > 0 ? "正在尝试备用地址下载 RWKV 运行包…" : "正在下载 RWKV 运行包…";
        p.last_error.reset();
      });
      auto got = pack_download(run, ranked[i], archive, *expected_size);
      // The address as shown and recorded: never its credentials or tokens.
      const std::string shown = http::redact_url_credentials(ranked[i]);
      if (got) {
        source = shown;
        delivered = true;
        break;
      }
      if (run.cancel->load()) return cancel_end(run);
      failures.push_back(shown + ": " + got.error());
    }
    if (!delivered) {
      // 4. The Downloads folder, last.
      if (auto fallback = downloads_folder_runtime_pack(*profile.runtime_archive_filename)) {
        if (auto copied = copy_archive(*fallback, archive); !copied) return copied;
        source = fallback->string();
      } else {
        std::string message = "无法下载 RWKV 运行包。";
        for (std::size_t i = 0; i < failures.size(); ++i) message += (i > 0 ? "；" : "") + failures[i];
        return std::unexpected(message);
      }
    }
  }

  // 5. Verify.
  set(run, [](Progress& p) {
    p.phase = Phase::Verifying;
    p.message = "正在校验 RWKV 运行包…";
  });
  auto verified = install_io::verify_file(
      archive, {.size = *expected_size, .sha256 = *expected_digest, .size_first = true, .cancel = run.cancel.get()});
  if (!verified) {
    using Kind = install_io::VerifyFault::Kind;
    const install_io::VerifyFault& f = verified.error();
    switch (f.kind) {
      case Kind::Size: return std::unexpected("无法读取 RWKV 运行包: " + f.message);
      case Kind::WrongSize:
        return std::unexpected("RWKV 运行包大小不匹配（预期 " + std::to_string(*expected_size) + "，实际 " +
                               std::to_string(f.found.size) + "）。");
      case Kind::Read: return std::unexpected("读取 RWKV 运行包失败: " + errno_text(f.read.error));
      case Kind::Cancelled: return cancel_end(run);
      case Kind::WrongDigest: break;
    }
    return std::unexpected("RWKV 运行包 SHA256 不匹配（预期 " + *expected_digest + "，实际 " + f.found.sha256 + "）。");
  }

  // 6-10. Unpack into the staging sibling; check and record it there; only then replace.
  set(run, [](Progress& p) {
    p.phase = Phase::Extracting;
    p.message = "正在安装 RWKV 运行包…";
  });
  const fs::path staging = staging_sibling(*paths.runtime_dir);
  remove_folder_quietly(staging, run.app.environment());
  const ManagedRwkvPaths staged = rebased(paths, staging);
  auto prepared = [&]() -> std::expected<void, std::string> {
    if (auto unpacked = extract_zip_archive(archive, staging, runtime_pack_zip_limits()); !unpacked) {
      return std::unexpected("解压 RWKV 运行包失败: " + unpacked.error());
    }
    // The sidecar must run even when the archive carries no modes.
    if (staged.sidecar) {
      struct stat st {};
      if (::lstat(staged.sidecar->c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(staged.sidecar->c_str(), 0755);
    }
    if (auto layout = check_runtime_pack_layout(staged, profile); !layout) return layout;
    if (auto devices = check_llama_cpp_runtime_layout(staged, profile, run.timeouts, run.app.environment()); !devices)
      return devices;
    return write_runtime_manifest(staged, profile, source, *expected_size, *expected_digest, run.app.environment());
  }();
  if (!prepared) {
    remove_folder_quietly(staging, run.app.environment());
    return prepared;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*paths.runtime_dir, ec))) {
    if (auto removed = remove_old_runtime(*paths.runtime_dir, run.app.environment()); !removed) {
      remove_folder_quietly(staging, run.app.environment());
      return removed;
    }
  }
  ec = files::rename_path(staging, *paths.runtime_dir);
  if (ec) {
    remove_folder_quietly(staging, run.app.environment());
    return std::unexpected("解压 RWKV 运行包失败: " + ec.message());
  }
  // 11. The archive is not needed any more.
  fs::remove(archive, ec);
  return {};
}

}  // namespace velmora::managed_rwkv
