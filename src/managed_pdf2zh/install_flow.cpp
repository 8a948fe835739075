/*
 * Runs one installation of the engine pack as a chain of stages that pass their results on through
 * the members of Pdf2zhInstall. The sources, digest and size are settled first; the archive is
 * then fetched under a ".part" name, verified, unpacked into a staging folder, checked, moved into
 * place and recorded. What a stage creates or replaces is held by a guard, so an early return
 * undoes it when the object goes. Only commit() makes the swap final, and it has no way to fail
 * the installation. Custom packs skip the checks that rest on the profile's own numbers.
 */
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
#include "platform/worker_pools.h"
#include "platform/echo.h"
#include "platform/install_io.h"
#include "platform/install_pipeline.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kConnectLimit{20'000};
constexpr std::chrono::milliseconds kStallLimit{60'000};

// Returns the text as given, blanks around it included; the address callers trim it themselves.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || unicode::is_blank(*v)) return std::nullopt;
  return v;
}

// One or more ASCII digits after at most one "+", within u64.
std::optional<std::uint64_t> parse_u64_text(std::string_view s) {
  // "+12" gives 12, while "", "+" and "++1" give nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a last digit of 5
    // just reaches the largest value; for a 6 the bound drops to 1844674407370955160 and the text
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

constexpr install_io::VerifyWords kArchiveVerifyWords{
    .size = "无法读取组件文件大小: {cause}",
    .read = {"无法打开 pack 校验: {cause}", "读取 pack 校验失败: {cause}"},
    .wrong_size = "PDF 版面处理组件大小不匹配（预期 {expected}，实际 {found}）。",
    .wrong_digest = "PDF 版面处理组件校验失败（预期 {expected}，实际 {found}）。"};

// Gives only the error and leaves the registry alone, unlike the helper of the same name in the
// download code; prepare_fetch() therefore marks the cancel itself.
std::unexpected<std::string> cancelled() { return std::unexpected(std::string(kInstallCancelledMessage)); }

// Deletes the partial download unless disarmed.
struct PartialGuard {
  fs::path path;
  // Starts disarmed, so a run that ends before fetching, such as one that finds the pack ready,
  // deletes nothing.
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
  // May be called early and again by the destructor: the flag is cleared first, so the second call
  // does nothing.
  void end() {
    if (!armed) return;
    armed = false;
    // Write bits come back first, since unpacked read-only folders would refuse the deletion. A
    // failed removal is ignored and does not change the installation's outcome.
    clear_readonly_recursive(path);
    (void)env.remove_all(path);
  }
  ~StagingGuard() { end(); }
};

// The extraction on the blocking pool, waited for from this task.
std::expected<ArchiveExtractionStats, std::string> extract_on_blocking_pool(
    commands::AppHandle& app, const fs::path& archive, const fs::path& staging, std::string_view pack_filename,
    const ArchiveExtractionLimits& limits, const CancelFlag& cancel) {
  // A std::promise cannot be copied, so it is shared between this function and the job. The job
  // takes its own copies of the paths, name and limits; env is a bare pointer, which holds because
  // this function waits for the job.
  auto promise = std::make_shared<std::promise<std::expected<ArchiveExtractionStats, std::string>>>();
  auto future = promise->get_future();
  const bool started = app.worker_pools().spawn_blocking(
      [promise, archive, staging, name = std::string(pack_filename), limits, cancel, env = &app.environment()] {
        try {
          // An exception is carried over to the waiting side, where future.get() throws it again
          // and it becomes an error text.
          promise->set_value(extract_pdf2zh_archive(archive, staging, name, limits, *cancel, *env));
        } catch (const std::exception& e) { promise->set_exception(std::current_exception()); }
      });
  // Must return before future.get(): the promise is still held here and nobody would fulfil it, so
  // the wait would never end.
  if (!started) return std::unexpected(std::string("PDF 版面处理组件解压任务失败: the run time has shut down"));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected("PDF 版面处理组件解压任务失败: " + std::string(e.what()));
  }
}

}  // namespace

// Either the option or the environment setting makes a pack custom; blank text counts as not set.
bool is_custom_pdf2zh_pack(const Pdf2zhInstallOptions& options, const platform::Environment& env) {
  return non_blank(options.pack_url).has_value() || non_blank(env.text("VELMORA_PDF2ZH_PACK_URL")).has_value();
}

std::expected<std::vector<std::string>, std::string> resolve_pdf2zh_pack_urls(const Pdf2zhPackProfile& profile,
                                                                              const Pdf2zhInstallOptions& options,
                                                                              const platform::Environment& env) {
  // The option wins over the environment setting, and that over the profile's list. A custom
  // address is the only source, so the built-in ones do not serve as its fallback.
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
  // Every address is checked before the first is tried, so one unusable entry refuses the whole
  // list rather than surfacing halfway through the fallbacks.
  for (const std::string& source : sources) {
    if (source.starts_with("file://")) {
      // Only the check matters here; the path is worked out again when the file is copied. A local
      // archive then skips the digest demand made of custom downloads below.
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
  // A custom pack without a digest gives nothing rather than the profile's value, which belongs to
  // the built-in archive and would not match another one.
  if (candidate || is_custom_pdf2zh_pack(options, env)) return candidate;
  if (profile.sha256) return std::string(*profile.sha256);
  return std::nullopt;
}

std::optional<std::uint64_t> resolve_pdf2zh_pack_size(const Pdf2zhPackProfile& profile,
                                                      const Pdf2zhInstallOptions& options,
                                                      const platform::Environment& env) {
  std::optional<std::uint64_t> candidate = options.pack_size_bytes;
  if (!candidate) {
    // Text that is not a plain number counts as not set: "1024" gives 1024, "1 KB" gives nothing
    // and the rules below decide.
    if (auto setting = env.text("VELMORA_PDF2ZH_PACK_SIZE_BYTES")) candidate = parse_u64_text(*setting);
  }
  // As with the digest, the profile's size is used only for a pack that is not custom.
  if (candidate || is_custom_pdf2zh_pack(options, env)) return candidate;
  return profile.size_bytes;
}

std::expected<Pdf2zhInstallResult, std::string> run_pdf2zh_install(
    commands::AppHandle& app, Pdf2zhInstallRegistry& registry, const Pdf2zhPackProfile& profile,
    const Pdf2zhAppPaths& paths, const Pdf2zhInstallOptions& options, const CancelFlag& cancel) {
  // The temporary lives until run() has returned its result; its destruction then rolls back
  // whatever was not committed.
  return Pdf2zhInstall(app, registry, profile, paths, options, cancel).run();
}

// Destroyed in reverse order: the record's and the pack's rollback before the staging folder
// goes, and the partial download last.
struct Pdf2zhInstall::Guards {
  PartialGuard partial;
  StagingGuard staging;
  // Both rollbacks stay empty until place() and record() fill them, so a failure before that
  // leaves the installed pack and its record alone.
  std::optional<PackSwapGuard> swap;
  std::optional<ManifestSwapGuard> record;
};

// The guards copy partial_ and staging_ and refer to env_, so those members must be declared
// before guards_ in the class. The ".part" file lies beside the final archive, which keeps the
// later rename within one folder.
Pdf2zhInstall::Pdf2zhInstall(commands::AppHandle& app, Pdf2zhInstallRegistry& registry,
                             const Pdf2zhPackProfile& profile, const Pdf2zhAppPaths& paths,
                             const Pdf2zhInstallOptions& options, const CancelFlag& cancel)
    : app_(app),
      registry_(registry),
      profile_(profile),
      paths_(paths),
      options_(options),
      cancel_(cancel),
      env_(app.environment()),
      archive_(paths.downloads_dir / std::string(profile.pack_filename)),
      partial_(paths.downloads_dir / (std::string(profile.pack_filename) + ".part")),
      staging_(paths.root_dir / "extract-staging"),
      guards_(
          new Guards{PartialGuard{partial_, false}, StagingGuard{staging_, env_, false}, std::nullopt, std::nullopt}) {}

// Guards is a complete type only in this file, so the destructor that runs its rollbacks has to be
// defined here.
Pdf2zhInstall::~Pdf2zhInstall() = default;

std::expected<Pdf2zhInstallResult, std::string> Pdf2zhInstall::run() {
  VELMORA_TRY_ASSIGN(const Flow flow, run_stages());
  // Complete means that sources() found a ready pack and filled skipped_; an error has already
  // returned on the line above, leaving the rollback to the guards.
  if (flow == Flow::Complete) return std::move(*skipped_);
  return commit();
}

Pdf2zhInstall::Step Pdf2zhInstall::sources() {
  VELMORA_TRY(create_pdf2zh_dirs(paths_));
  // A repair goes on even when the pack is complete. Otherwise the run ends here, before any
  // download or deletion.
  if (pdf2zh_pack_complete(paths_, profile_, env_) && !options_.repair) {
    mark_pdf2zh_install_done(registry_, "PDF 版面处理已就绪。");
    emit_pdf2zh_install_progress(app_, registry_);
    const std::uint64_t size = resolve_pdf2zh_pack_size(profile_, options_, env_).value_or(0);
    skipped_ = Pdf2zhInstallResult{true, false,        Pdf2zhInstallPhase::Done,         size,
                                   size, std::nullopt, "PDF 版面处理已就绪，跳过安装。", paths_.manifest_path.string()};
    return Flow::Complete;
  }
  VELMORA_TRY_ASSIGN(sources_, resolve_pdf2zh_pack_urls(profile_, options_, env_));
  expected_digest_ = resolve_pdf2zh_pack_sha256(profile_, options_, env_);
  declared_size_ = resolve_pdf2zh_pack_size(profile_, options_, env_);
  // A declared size above the absolute cap ends the run here, before old downloads are removed or
  // a connection is opened.
  VELMORA_TRY_ASSIGN(cap_, pdf2zh_download_cap(declared_size_));
  limits_ = extraction_limits_for(profile_);
  custom_ = is_custom_pdf2zh_pack(options_, env_);
  return Flow::Continue;
}

Pdf2zhInstall::Status Pdf2zhInstall::prepare_fetch() {
  // Old downloads go before the free space is measured, so the room they took counts as free.
  install_io::remove_quietly(archive_);
  install_io::remove_quietly(partial_);
  guards_->partial.armed = true;
  // Without a declared size the whole cap is reserved for the archive: 681574400 bytes when
  // nothing is known, but 209715200 for a pack declared at that size.
  VELMORA_TRY(check_pdf2zh_disk_space(paths_, profile_, declared_size_.value_or(cap_), limits_, custom_, env_));
  if (cancel_->load()) {
    mark_pdf2zh_install_cancelled(registry_);
    emit_pdf2zh_install_progress(app_, registry_);
    return cancelled();
  }
  return {};
}

Pdf2zhInstall::Step Pdf2zhInstall::fetch() {
  VELMORA_TRY(prepare_fetch());
  Pdf2zhFetch fetch;
  fetch.sources = sources_;
  fetch.declared_size = declared_size_;
  fetch.cap = cap_;
  fetch.partial_path = partial_;
  fetch.proxy_url = options_.proxy_url;
  fetch.connect_limit = env_.wait(platform::Wait::download_connect, kConnectLimit);
  fetch.stall_limit = env_.wait(platform::Wait::download_stall, kStallLimit);
  VELMORA_TRY_ASSIGN(source_, fetch_pdf2zh_pack(app_, registry_, fetch, *cancel_));
  // The archive gets its final name only after a complete fetch. If the rename fails the guard is
  // still armed and removes the partial file.
  if (const std::error_code ec = files::rename_path(partial_, archive_)) {
    return std::unexpected("无法重命名下载文件: " + ec.message());
  }
  guards_->partial.armed = false;
  return Flow::Continue;
}

Pdf2zhInstall::Step Pdf2zhInstall::verify() {
  set_phase(Pdf2zhInstallPhase::Verifying, "正在校验 PDF 版面处理组件…");
  // The expected size and digest may both be absent; the measured ones come back either way and
  // are used from here on.
  const install_io::FileExpectation expected{.size = declared_size_, .sha256 = expected_digest_, .cancel = &*cancel_};
  auto verified = install_io::verify_file(archive_, expected);
  if (verified) {
    // Keeps the computed digest, not the expected one, so the capability check and the record
    // describe the bytes really on disk.
    digest_text_ = verified->sha256;
    archive_size_ = verified->size;
    return Flow::Continue;
  }
  using Kind = install_io::VerifyFault::Kind;
  const install_io::VerifyFault& f = verified.error();
  // An archive whose size cannot be read stays; every other failure here deletes it.
  if (f.kind != Kind::Size) install_io::remove_quietly(archive_);
  if (f.kind == Kind::Cancelled) return cancelled();
  std::string message = install_io::verify_fault_text(f, kArchiveVerifyWords, expected);
  // A mismatch is also marked as failed in the registry here; the other faults are only returned.
  if (f.kind == Kind::WrongDigest || f.kind == Kind::WrongSize) return fail_marked(std::move(message));
  return std::unexpected(std::move(message));
}

Pdf2zhInstall::Step Pdf2zhInstall::unpack() {
  set_phase(Pdf2zhInstallPhase::Extracting, "正在解压 PDF 版面处理组件…");
  if (cancel_->load()) return cancelled();
  // A run that was killed may have left files here, and they would mix with the new pack. Write
  // bits are restored first so that the removal is not refused.
  clear_readonly_recursive(staging_);
  (void)env_.remove_all(staging_);
  std::error_code ec;
  fs::create_directories(staging_, ec);
  if (ec) return std::unexpected("无法创建解压目录: " + ec.message());
  guards_->staging.armed = true;
  // Blocks this task until the pool job ends. The guard is armed by then, so a half-unpacked
  // folder is removed on failure.
  VELMORA_TRY_ASSIGN(stats_,
                     extract_on_blocking_pool(app_, archive_, staging_, profile_.pack_filename, limits_, cancel_));
  VELMORA_TRY(check_extracted());
  return Flow::Continue;
}

Pdf2zhInstall::Status Pdf2zhInstall::check_extracted() {
  // The profile's unpacked size and file count describe the built-in archive, so a custom pack is
  // not held to them. A number the profile lacks is skipped.
  if (!custom_) {
    if (profile_.unpacked_size_bytes && *profile_.unpacked_size_bytes != stats_.unpacked_size_bytes) {
      return std::unexpected("PDF 版面处理组件解压体积不匹配（预期 " + std::to_string(*profile_.unpacked_size_bytes) +
                             "，实际 " + std::to_string(stats_.unpacked_size_bytes) + "）。");
    }
    if (profile_.file_count && *profile_.file_count != stats_.file_count) {
      return std::unexpected("PDF 版面处理组件文件数不匹配（预期 " + std::to_string(*profile_.file_count) + "，实际 " +
                             std::to_string(stats_.file_count) + "）。");
    }
  }
  std::error_code ec;
  const fs::path nested = staging_ / std::string(profile_.pack_directory_name);
  // The archive may hold the pack inside its named folder or directly at the top. In the second
  // case the staging folder itself is the pack root, and place() moves it as a whole.
  pack_root_ = fs::is_directory(nested, ec) ? nested : staging_;
  if (!fs::is_regular_file(pack_root_ / std::string(profile_.entry), ec)) {
    return std::unexpected("PDF 版面处理组件结构不正确，缺少 " + std::string(profile_.entry));
  }
  if (!fs::is_regular_file(pack_root_ / "models" / std::string(kLayoutModelName), ec)) {
    return std::unexpected("PDF 版面处理组件结构不正确，缺少 models/" + std::string(kLayoutModelName));
  }
  // Comes after the entry and model checks, so an incomplete pack is reported by its missing file
  // first.
  VELMORA_TRY_ASSIGN(capabilities_,
                     check_extracted_pack_capabilities(pack_root_, profile_, custom_, digest_text_, archive_size_));
  return {};
}

Pdf2zhInstall::Step Pdf2zhInstall::place() {
  // The last look at the flag before the installed pack and its workers are touched.
  if (cancel_->load()) return cancelled();
  std::error_code ec;
  // Workers may still be running from the old folder, so they are stopped before it is moved. The
  // first stop's result is ignored, but a failed stale-worker cleanup ends the installation with
  // the old pack still in place.
  if (fs::exists(paths_.pack_dir, ec)) {
    (void)stop_pdf2zh_worker_before_install(app_);
    VELMORA_TRY_ASSIGN(const std::uint64_t stale, cleanup_stale_pdf2zh_workers(paths_.root_dir, env_));
    if (stale > 0)
      commands::log_line("[pdf2zh-install] stopped " + std::to_string(stale) + " stale PDF worker process(es)");
  }
  VELMORA_TRY_ASSIGN(PackSwapGuard swap, activate_pdf2zh_pack(pack_root_, paths_.pack_dir, env_));
  // Kept in guards_ because the swap must stay reversible after this stage returns: until
  // commit(), any error brings the previous pack back.
  guards_->swap.emplace(std::move(swap));
  // The pack has left the staging folder, so what remains is deleted now instead of when the
  // object goes.
  guards_->staging.end();
  return Flow::Continue;
}

Pdf2zhInstall::Step Pdf2zhInstall::record() {
  std::error_code ec;
  // The cache removal is skipped when the folder is absent or its status cannot be read.
  if (fs::status(paths_.pack_dir, ec).type() != fs::file_type::not_found && !ec) {
    VELMORA_TRY(remove_python_bytecode_caches(paths_.pack_dir, *cancel_, env_));
  }
  // Neither the rest of this stage nor commit() looks at the flag again, so a cancel after this
  // point no longer stops them.
  if (cancel_->load()) return cancelled();
  VELMORA_TRY_ASSIGN(
      ManifestSwapGuard record,
      write_pdf2zh_install_record(
          paths_, profile_,
          {.source_url = source_, .size_bytes = declared_size_, .sha256 = digest_text_, .custom_pack = custom_},
          capabilities_, stats_, env_));
  // Held beside the pack's guard but destroyed before it, so on a rollback the record is undone
  // first and the pack after it.
  guards_->record.emplace(std::move(record));
  return Flow::Continue;
}

Pdf2zhInstallResult Pdf2zhInstall::commit() {
  // Must come before the previous pack is deleted: an uncommitted guard would remove the new pack
  // and look for the old one to put back.
  guards_->swap->commit();
  if (const auto& previous = guards_->swap->previous()) {
    // A leftover backup is only logged, since the new pack is already in place and usable.
    if (auto removed = remove_pack_dir_with_retry(*previous, env_); !removed) {
      commands::log_line("[pdf2zh-install] installed pack is ready but old backup cleanup failed: " + removed.error());
    }
  }
  // Ends the record's swap before the registry says done, so a listener told of success finds the
  // record settled.
  finish_pdf2zh_record_swap(*guards_->record);
  mark_pdf2zh_install_done(registry_, "PDF 版面处理组件已安装。");
  emit_pdf2zh_install_progress(app_, registry_);
  const std::uint64_t size = declared_size_.value_or(0);
  return Pdf2zhInstallResult{true,
                             true,
                             Pdf2zhInstallPhase::Done,
                             size,
                             size,
                             redact_url_credentials(source_),
                             "PDF 版面处理组件已安装。",
                             paths_.manifest_path.string()};
}

// Changes only the phase and the text; the byte counts of the download stay as they were.
void Pdf2zhInstall::set_phase(Pdf2zhInstallPhase phase, std::string message) {
  set_pdf2zh_install_progress(app_, registry_, [&](Pdf2zhInstallProgress& p) {
    p.phase = phase;
    p.message = std::move(message);
  });
}

std::unexpected<std::string> Pdf2zhInstall::fail_marked(std::string message) {
  // The registry gets the message first, because the return below moves the text away.
  mark_pdf2zh_install_failed(registry_, message);
  emit_pdf2zh_install_progress(app_, registry_);
  return std::unexpected(std::move(message));
}

}  // namespace velmora::managed_pdf2zh
