#include "managed_pdf2zh/install_flow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include "commands/app_handle.h"
#include "commands/process_log.h"
#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/install_disk.h"
#include "managed_pdf2zh/install_download.h"
#include "managed_pdf2zh/install_extract.h"
#include "managed_pdf2zh/install_record.h"
#include "managed_pdf2zh/install_workers.h"
#include "platform/replace_file.h"
#include "platform/async_runtime.h"
#include "platform/echo.h"
#include "platform/install_io.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kConnectLimit{20'000};
constexpr std::chrono::milliseconds kStallLimit{60'000};

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || unicode::is_blank(*v)) return std::nullopt;
  return v;
}

// One or more ASCII digits after at most one "+", within u64.
std::optional<std::uint64_t> parse_u64_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void set_phase(commands::AppHandle& app, Pdf2zhInstallRegistry& registry, Pdf2zhInstallPhase phase,
               std::string message) {
  update_pdf2zh_install_progress(registry, [&](Pdf2zhInstallProgress& p) {
    p.phase = phase;
    p.message = std::move(message);
  });
  emit_pdf2zh_install_progress(app, registry);
}

std::unexpected<std::string> fail_marked(commands::AppHandle& app, Pdf2zhInstallRegistry& registry,
                                         std::string message) {
  mark_pdf2zh_install_failed(registry, message);
  emit_pdf2zh_install_progress(app, registry);
  return std::unexpected(std::move(message));
}

std::unexpected<std::string> cancelled() { return std::unexpected(std::string(kInstallCancelledMessage)); }

// Deletes the partial download unless disarmed.
struct PartialGuard {
  fs::path path;
  bool armed = false;
  ~PartialGuard() {
    if (armed) install_io::remove_quietly(path);
  }
};

// Deletes the staging folder when the extraction stage ends, whatever its outcome.
struct StagingGuard {
  fs::path path;
  const platform::Environment& env;
  bool armed = false;
  void end() {
    if (!armed) return;
    armed = false;
    clear_readonly_recursive(path);
    (void)env.remove_all(path);
  }
  ~StagingGuard() { end(); }
};

// The extraction on the blocking pool, waited for from this task.
std::expected<ArchiveExtractionStats, std::string> extract_on_blocking_pool(
    commands::AppHandle& app, const fs::path& archive, const fs::path& staging, std::string_view pack_filename,
    const ArchiveExtractionLimits& limits, const CancelFlag& cancel) {
  auto promise = std::make_shared<std::promise<std::expected<ArchiveExtractionStats, std::string>>>();
  auto future = promise->get_future();
  const bool started =
      app.runtime().spawn_blocking([promise, archive, staging, name = std::string(pack_filename), limits, cancel] {
        try {
          promise->set_value(extract_pdf2zh_archive(archive, staging, name, limits, *cancel));
        } catch (const std::exception& e) { promise->set_exception(std::current_exception()); }
      });
  if (!started) return std::unexpected(std::string("PDF 版面处理组件解压任务失败: the run time has shut down"));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected("PDF 版面处理组件解压任务失败: " + std::string(e.what()));
  }
}

}  // namespace

bool is_custom_pdf2zh_pack(const Pdf2zhInstallOptions& options, const platform::Environment& env) {
  return non_blank(options.pack_url).has_value() || non_blank(env.text("VELMORA_PDF2ZH_PACK_URL")).has_value();
}

std::expected<std::vector<std::string>, std::string> resolve_pdf2zh_pack_urls(const Pdf2zhPackProfile& profile,
                                                                              const Pdf2zhInstallOptions& options,
                                                                              const platform::Environment& env) {
  std::vector<std::string> sources;
  if (auto url = non_blank(options.pack_url)) {
    sources.emplace_back(unicode::trim(*url));
  } else if (auto setting = non_blank(env.text("VELMORA_PDF2ZH_PACK_URL"))) {
    sources.emplace_back(unicode::trim(*setting));
  } else if (!profile.sources.empty()) {
    for (std::string_view s : profile.sources) sources.emplace_back(s);
  } else {
    return std::unexpected(
        std::string("这个版本没有内置 PDF 处理组件的下载地址。请填写组件下载地址和它的 "
                    "SHA-256，或选择本地的组件压缩包（.tar.gz）。"));
  }
  for (const std::string& source : sources) {
    if (source.starts_with("file://")) {
      VELMORA_TRY(local_pdf2zh_pack_path(source));
      continue;
    }
    if (!source.starts_with("http://") && !source.starts_with("https://")) {
      return std::unexpected("PDF 版面处理组件下载地址只支持 http 或 https: " + echo(redact_url_credentials(source)));
    }
    // Nothing downloaded is used unverified: a custom address needs the digest it must match.
    if (is_custom_pdf2zh_pack(options, env) && !resolve_pdf2zh_pack_sha256(profile, options, env)) {
      return std::unexpected(std::string(
          "自定义 PDF 版面处理组件下载地址需要同时提供 SHA-256（packSha256 或 VELMORA_PDF2ZH_PACK_SHA256）。"));
    }
  }
  return sources;
}

std::optional<std::string> resolve_pdf2zh_pack_sha256(const Pdf2zhPackProfile& profile,
                                                      const Pdf2zhInstallOptions& options,
                                                      const platform::Environment& env) {
  std::optional<std::string> candidate = non_blank(options.pack_sha256);
  if (!candidate) candidate = non_blank(env.text("VELMORA_PDF2ZH_PACK_SHA256"));
  if (candidate || is_custom_pdf2zh_pack(options, env)) return candidate;
  if (profile.sha256) return std::string(*profile.sha256);
  return std::nullopt;
}

std::optional<std::uint64_t> resolve_pdf2zh_pack_size(const Pdf2zhPackProfile& profile,
                                                      const Pdf2zhInstallOptions& options,
                                                      const platform::Environment& env) {
  std::optional<std::uint64_t> candidate = options.pack_size_bytes;
  if (!candidate) {
    if (auto setting = env.text("VELMORA_PDF2ZH_PACK_SIZE_BYTES")) candidate = parse_u64_text(*setting);
  }
  if (candidate || is_custom_pdf2zh_pack(options, env)) return candidate;
  return profile.size_bytes;
}

std::expected<Pdf2zhInstallResult, std::string> run_pdf2zh_install(
    commands::AppHandle& app, Pdf2zhInstallRegistry& registry, const Pdf2zhPackProfile& profile,
    const Pdf2zhAppPaths& paths, const Pdf2zhInstallOptions& options, const CancelFlag& cancel) {
  const std::atomic<bool>& flag = *cancel;
  const platform::Environment& env = app.environment();
  // 1-2: folders, and the skip for a complete pack.
  VELMORA_TRY(create_pdf2zh_dirs(paths));
  if (pdf2zh_pack_complete(paths, profile, env) && !options.repair) {
    mark_pdf2zh_install_done(registry, "PDF 版面处理已就绪。");
    emit_pdf2zh_install_progress(app, registry);
    const std::uint64_t size = resolve_pdf2zh_pack_size(profile, options, env).value_or(0);
    return Pdf2zhInstallResult{true, false,        Pdf2zhInstallPhase::Done,         size,
                               size, std::nullopt, "PDF 版面处理已就绪，跳过安装。", paths.manifest_path.string()};
  }

  // 3-5: what to fetch and what to expect of it.
  VELMORA_TRY_ASSIGN(std::vector<std::string> sources, resolve_pdf2zh_pack_urls(profile, options, env));
  const std::optional<std::string> expected_digest = resolve_pdf2zh_pack_sha256(profile, options, env);
  const std::optional<std::uint64_t> declared_size = resolve_pdf2zh_pack_size(profile, options, env);
  VELMORA_TRY_ASSIGN(const std::uint64_t cap, pdf2zh_download_cap(declared_size));
  const ArchiveExtractionLimits limits = extraction_limits_for(profile);
  const bool custom = is_custom_pdf2zh_pack(options, env);
  const fs::path archive = paths.downloads_dir / std::string(profile.pack_filename);
  const fs::path partial = paths.downloads_dir / (std::string(profile.pack_filename) + ".part");
  const fs::path staging = paths.root_dir / "extract-staging";

  // 6-8: never reuse an earlier archive; room on the disk; checkpoint A.
  install_io::remove_quietly(archive);
  install_io::remove_quietly(partial);
  PartialGuard partial_guard{partial, true};
  VELMORA_TRY(check_pdf2zh_disk_space(paths, profile, declared_size.value_or(cap), limits, custom, env));
  if (flag.load()) {
    mark_pdf2zh_install_cancelled(registry);
    emit_pdf2zh_install_progress(app, registry);
    return cancelled();
  }

  // 9-10: fetch into the partial file, then give it the archive's name.
  Pdf2zhFetch fetch;
  fetch.sources = std::move(sources);
  fetch.declared_size = declared_size;
  fetch.cap = cap;
  fetch.partial_path = partial;
  fetch.proxy_url = options.proxy_url;
  fetch.connect_limit = env.wait(platform::Wait::download_connect, kConnectLimit);
  fetch.stall_limit = env.wait(platform::Wait::download_stall, kStallLimit);
  VELMORA_TRY_ASSIGN(const std::string source, fetch_pdf2zh_pack(app, registry, fetch, flag));
  {
    std::error_code ec;
    ec = files::rename_path(partial, archive);
    if (ec) return std::unexpected("无法重命名下载文件: " + ec.message());
    partial_guard.armed = false;
  }

  // 11-15: verify digest, then size.
  set_phase(app, registry, Pdf2zhInstallPhase::Verifying, "正在校验 PDF 版面处理组件…");
  auto verified = install_io::verify_file(archive, {.size = declared_size, .sha256 = expected_digest, .cancel = &flag});
  if (!verified) {
    using Kind = install_io::VerifyFault::Kind;
    const install_io::VerifyFault& f = verified.error();
    if (f.kind == Kind::Size) return std::unexpected("无法读取组件文件大小: " + f.message);
    install_io::remove_quietly(archive);
    switch (f.kind) {
      case Kind::Read:
        return std::unexpected((f.read.open ? "无法打开 pack 校验: " : "读取 pack 校验失败: ") +
                               install_io::errno_text(f.read.error));
      case Kind::Cancelled: return cancelled();
      case Kind::WrongDigest:
        return fail_marked(app, registry,
                           "PDF 版面处理组件校验失败（预期 " + *expected_digest + "，实际 " + f.found.sha256 + "）。");
      case Kind::WrongSize:
      case Kind::Size: break;
    }
    return fail_marked(app, registry,
                       "PDF 版面处理组件大小不匹配（预期 " + std::to_string(*declared_size) + "，实际 " +
                           std::to_string(f.found.size) + "）。");
  }
  const std::string digest_text = verified->sha256;
  const std::uint64_t archive_size = verified->size;

  // 16-18: extract into a fresh staging folder.
  set_phase(app, registry, Pdf2zhInstallPhase::Extracting, "正在解压 PDF 版面处理组件…");
  if (flag.load()) return cancelled();
  StagingGuard staging_guard{staging, env, false};
  {
    std::error_code ec;
    clear_readonly_recursive(staging);
    (void)env.remove_all(staging);
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected("无法创建解压目录: " + ec.message());
    staging_guard.armed = true;
  }
  VELMORA_TRY_ASSIGN(const ArchiveExtractionStats stats,
                     extract_on_blocking_pool(app, archive, staging, profile.pack_filename, limits, cancel));

  // 19-22: what was extracted.
  if (!custom) {
    if (profile.unpacked_size_bytes && *profile.unpacked_size_bytes != stats.unpacked_size_bytes) {
      return std::unexpected("PDF 版面处理组件解压体积不匹配（预期 " + std::to_string(*profile.unpacked_size_bytes) +
                             "，实际 " + std::to_string(stats.unpacked_size_bytes) + "）。");
    }
    if (profile.file_count && *profile.file_count != stats.file_count) {
      return std::unexpected("PDF 版面处理组件文件数不匹配（预期 " + std::to_string(*profile.file_count) + "，实际 " +
                             std::to_string(stats.file_count) + "）。");
    }
  }
  std::error_code ec;
  const fs::path nested = staging / std::string(profile.pack_directory_name);
  const fs::path pack_root = fs::is_directory(nested, ec) ? nested : staging;
  if (!fs::is_regular_file(pack_root / std::string(profile.entry), ec)) {
    return std::unexpected("PDF 版面处理组件结构不正确，缺少 " + std::string(profile.entry));
  }
  if (!fs::is_regular_file(pack_root / "models" / std::string(kLayoutModelName), ec)) {
    return std::unexpected("PDF 版面处理组件结构不正确，缺少 models/" + std::string(kLayoutModelName));
  }
  VELMORA_TRY_ASSIGN(const Pdf2zhEngineCapabilities capabilities,
                     check_extracted_pack_capabilities(pack_root, profile, custom, digest_text, archive_size));

  // 23-26: stop every worker of the old pack, then swap the packs.
  if (flag.load()) return cancelled();
  if (fs::exists(paths.pack_dir, ec)) {
    (void)stop_pdf2zh_worker_before_install(app);
    VELMORA_TRY_ASSIGN(const std::uint64_t stale, cleanup_stale_pdf2zh_workers(paths.root_dir, env));
    if (stale > 0)
      commands::log_line("[pdf2zh-install] stopped " + std::to_string(stale) + " stale PDF worker process(es)");
  }
  VELMORA_TRY_ASSIGN(PackSwapGuard swap, activate_pdf2zh_pack(pack_root, paths.pack_dir, env));
  staging_guard.end();

  // 27-29: bytecode caches, checkpoint E, the installed record.
  if (fs::status(paths.pack_dir, ec).type() != fs::file_type::not_found && !ec) {
    VELMORA_TRY(remove_python_bytecode_caches(paths.pack_dir, flag, env));
  }
  if (flag.load()) return cancelled();
  VELMORA_TRY_ASSIGN(ManifestSwapGuard record,
                     write_pdf2zh_install_record(paths, profile, source, declared_size, digest_text, custom,
                                                 capabilities, stats, env));

  // 30-32: commit; nothing can fail any more.
  swap.commit();
  if (swap.previous()) {
    if (auto removed = remove_pack_dir_with_retry(*swap.previous(), env); !removed) {
      commands::log_line("[pdf2zh-install] installed pack is ready but old backup cleanup failed: " + removed.error());
    }
  }
  finish_pdf2zh_record_swap(record);
  mark_pdf2zh_install_done(registry, "PDF 版面处理组件已安装。");
  emit_pdf2zh_install_progress(app, registry);
  const std::uint64_t size = declared_size.value_or(0);
  return Pdf2zhInstallResult{true,
                             true,
                             Pdf2zhInstallPhase::Done,
                             size,
                             size,
                             redact_url_credentials(source),
                             "PDF 版面处理组件已安装。",
                             paths.manifest_path.string()};
}

}  // namespace velmora::managed_pdf2zh
