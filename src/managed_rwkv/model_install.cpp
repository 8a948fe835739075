/*
 * Installs a model: first the runtime pack, then the model file, then a JSON record of what was
 * installed. A model that is already present and passes its checks ends the work early. Otherwise
 * bytes from a picked file or from ranked sources land in a .part file, and one running hasher
 * sees them as they arrive. That hasher, the byte count and the .part file describe the same bytes
 * and must be reset together. Stages hand over through members: ranked_ goes from sources() to
 * fetch(), delivered_ from fetch() to record(), and result_ holds the answer for run().
 */
#include "managed_rwkv/model_install.h"

#include <system_error>

#include "commands/app_handle.h"
#include "managed_rwkv/download_sources.h"
#include "managed_rwkv/install_files.h"
#include "commands/process_log.h"
#include "managed_rwkv/model_download.h"
#include "managed_rwkv/runtime_pack.h"
#include "managed_rwkv/zip_extract.h"
#include "platform/replace_file.h"
#include "platform/http_client.h"
#include "platform/install_io.h"
#include "platform/install_pipeline.h"
#include "platform/json/writer.h"
#include "platform/try.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
namespace {

using Phase = ManagedRwkvInstallPhase;
using Progress = ManagedRwkvInstallProgress;

// end() puts this text in place of any error when the stop was a cancel, so callers get the same
// wording wherever the cancel was noticed.
constexpr std::string_view kCancelled = "安装已取消。";

// The fields are filled by position in write_model_manifest(), so a new or moved field has to be
// changed there as well as in the traits below.
struct ModelManifest {
  std::uint32_t schema_version = 1;
  std::string profile_id;
  std::string provider_id;
  std::string filename;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string source_url;
  std::string installed_at;
};

// The record keeps the address without its credentials or tokens; nothing reads it back.
std::string first_source_or(const InstallRun& run, std::string_view fallback) {
  // Takes the first configured address, not the fastest one. It serves a model that was found in
  // place, where no download says which source it came from.
  return run.model.urls.empty() ? std::string(fallback) : http::redact_url_credentials(run.model.urls.front());
}

// Looks at the entry itself without following links, so a symbolic link under the .part name isn't
// resumed. A missing file or a failed lookup gives false rather than an exception.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace
}  // namespace velmora::managed_rwkv

// Stands outside managed_rwkv because a specialization must be declared in a namespace that
// encloses its template, and ahead of write_model_manifest() because that function instantiates
// it. The key strings are the file format and don't follow a renamed member by themselves.
template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ModelManifest> {
  using T = velmora::managed_rwkv::ModelManifest;
  static constexpr std::string_view name = "ManagedRwkvModelManifest";
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &T::schema_version), required("profileId", &T::profile_id),
                      required("providerId", &T::provider_id), required("filename", &T::filename),
                      required("sha256", &T::sha256), required("sizeBytes", &T::size_bytes),
                      required("sourceUrl", &T::source_url), required("installedAt", &T::installed_at));
};

namespace velmora::managed_rwkv {

// Records the expected hash and size from the resolved model, not values measured here, so the
// caller must have checked the model beforehand. On success it returns the path of the written
// file, which ends up in the install result.
std::expected<std::string, std::string> write_model_manifest(const ManagedRwkvPaths& paths,
                                                             const ManagedRwkvRuntimeProfile& profile,
                                                             const ResolvedModel& model, const std::string& source,
                                                             const platform::Environment& env) {
  ModelManifest manifest{1,
                         std::string(profile.id),
                         std::string(profile.provider_id),
                         std::string(profile.model_filename),
                         model.sha256,
                         model.size_bytes,
                         source,
                         format_utc_timestamp(env)};
  const std::string text = json::write_text(manifest, json::Style::Pretty);
  if (auto written = replace_file(paths.model_manifest, text, env); !written) {
    return std::unexpected("写入 manifest 失败: " + written.error());
  }
  return paths.model_manifest.string();
}

std::expected<ManagedRwkvInstallResult, std::string> run_managed_rwkv_install(const InstallRun& run) {
  return ModelInstall(run).run();
}

// The run must outlive this object, since the download context keeps pointers to its app and
// registry. run.cancel must not be null, because it's dereferenced here; the context also takes a
// shared pointer to the same flag, so hashing, copying and downloading all react to one cancel.
ModelInstall::ModelInstall(const InstallRun& run)
    : run_(run),
      paths_(run.paths),
      model_(run.model),
      cancel_(*run.cancel),
      part_(path_with_suffix(run.paths.model_file, ".part")),
      broken_(path_with_suffix(run.paths.model_file, ".part.broken")) {
  download_.part_path = part_;
  download_.expected_size = model_.size_bytes;
  download_.cancel = run.cancel;
  download_.proxy = run.proxy;
  download_.timeouts = run.timeouts;
  download_.app = &run.app;
  download_.registry = &run.registry;
}

// Errors from both halves go through end(), which settles the shown progress before the error is
// returned.
std::expected<ManagedRwkvInstallResult, std::string> ModelInstall::run() {
  // The runtime pack always comes first.
  if (auto pack = install_runtime_pack(); !pack) return end(std::move(pack).error());
  if (auto stages = run_stages(); !stages) return end(std::move(stages).error());
  // Success relies on result_ being filled, either by sources() for a model that was kept or by
  // record() after a fresh install. A new way to finish must set it too.
  return std::move(*result_);
}

// Decides whether there is anything to fetch. Flow::Complete means the present model was kept and
// result_ is already set; Flow::Continue means the .part state is ready and, unless a local file
// was picked, the sources are ranked.
ModelInstall::Step ModelInstall::sources() {
  auto kept = keep_present_model();
  if (!kept) return std::unexpected(std::move(kept).error());
  if (*kept) {
    result_ = std::move(**kept);
    return Flow::Complete;
  }
  prepare_download();
  // Bytes recovered by prepare_download(), so the progress starts at that figure and not at zero.
  const std::uint64_t resumed = download_.byte_counter;
  set([&](Progress& p) {
    p.phase = Phase::Downloading;
    p.bytes_done = resumed;
    p.bytes_total = model_.size_bytes;
    p.message = resumed > 0 ? "断点续传中（已恢复 " + std::to_string(resumed) + " bytes）…" : "开始下载…";
  });
  // A picked file needs no source, so the ranking and its network traffic are skipped.
  if (model_.local_file) return Flow::Continue;
  set([](Progress& p) {
    p.source_url.reset();
    p.message = "正在选择最快下载源…";
  });
  ranked_ = rank_download_mirrors(run_.timeouts, model_.size_bytes, model_.urls, run_.proxy);
  return Flow::Continue;
}

// Both ways leave the model in the .part file with its bytes fed to download_.hasher, so verify()
// needn't know which one ran. delivered_ stays empty when there were no sources to try.
ModelInstall::Step ModelInstall::fetch() {
  if (model_.local_file) {
    VELMORA_TRY_ASSIGN(delivered_, import_local_file());
  } else {
    VELMORA_TRY_ASSIGN(delivered_, download_from_sources());
  }
  return Flow::Continue;
}

ModelInstall::Step ModelInstall::record() {
  // A file the person picked was imported, not downloaded.
  VELMORA_TRY_ASSIGN(result_, write_record(delivered_.value_or("manual-model"), true,
                                           model_.local_file ? "本地 RWKV 模型已导入并校验完成。"
                                                             : "本地 RWKV 模型已下载并校验完成。"));
  return Flow::Continue;
}

// Skips a profile without a pack and a pack that is already complete, so a repeated install
// doesn't extract it again.
ModelInstall::Outcome<void> ModelInstall::install_runtime_pack() {
  if (!run_.profile.runtime_pack_id) return {};
  if (runtime_pack_complete(paths_, run_.profile)) {
    commands::log_line("[rwkv-install] runtime pack already complete, skipping extraction");
    return {};
  }
  commands::log_line("[rwkv-install] runtime pack incomplete, extracting ZIP");
  // The pack step publishes its own cancel; end() then finds the run ended already.
  if (auto pack = managed_rwkv::install_runtime_pack(run_); !pack)
    return std::unexpected(failed(std::move(pack).error()));
  return {};
}

// Has three results: a value means the model was kept and its record written, nullopt means it has
// to be fetched, and an error ends the installation. A file that fails its checks isn't an error;
// it's moved aside and the download goes ahead.
ModelInstall::Outcome<std::optional<ManagedRwkvInstallResult>> ModelInstall::keep_present_model() {
  if (!model_present(paths_, run_.profile)) return std::nullopt;
  const std::string source = first_source_or(run_, "existing-model");
  // unpack() deletes the archive once it's extracted, so there's no file left to compare with the
  // expected hash, and presence has to be enough.
  if (run_.profile.model_is_zip) {
    VELMORA_TRY_ASSIGN(ManagedRwkvInstallResult kept, write_record(source, false, "模型已就绪（跳过下载）。"));
    return kept;
  }
  std::optional<std::string> reason;
  std::error_code ec;
  // The size comes first because it's cheap: a file of the wrong length is rejected without
  // reading all of it.
  const std::uint64_t size = fs::file_size(paths_.model_file, ec);
  if (ec) {
    reason = "stat 失败: " + ec.message();
  } else if (size != model_.size_bytes) {
    reason = "字节数不符（预期 " + std::to_string(model_.size_bytes) + "，实际 " + std::to_string(size) + "）";
  } else {
    sha256::Hasher hasher;
    auto fed = sha256_file(paths_.model_file, hasher, &cancel_);
    // Checked before the hash result. Otherwise a read cut short by a cancel could pass for a
    // damaged file, and a good model would be renamed.
    if (cancel_.load()) return std::unexpected(cancelled());
    if (!fed) {
      reason = "读取失败: " + fed.error();
    } else if (const std::string digest = sha256::to_hex(hasher.finish()); digest != model_.sha256) {
      reason = "SHA256 不匹配（预期 " + model_.sha256 + "，实际 " + digest + "）";
    }
  }
  if (!reason) {
    VELMORA_TRY_ASSIGN(ManagedRwkvInstallResult kept,
                       write_record(source, false, "模型已就绪（哈希匹配，跳过下载）。"));
    return kept;
  }
  std::error_code rename_ec;
  rename_ec = files::rename_path(paths_.model_file, broken_);
  setback("现有模型文件校验失败，已重命名为 " + broken_.string() + ": " + *reason);
  return std::nullopt;
}

// Sets up the hasher, counter and .part file for the fetch. With no usable .part file they stay in
// their fresh state, and the download starts at byte 0.
void ModelInstall::prepare_download() {
  install_io::remove_quietly(broken_);
  if (model_.local_file) {
    // An import copies the whole file, so leftovers of an earlier download have no use and must
    // not mix with it.
    install_io::remove_quietly(part_);
    return;
  }
  if (!is_regular(part_)) return;
  // Hashing the old bytes puts the hasher where it would be had they just arrived. With 400 bytes
  // on disk the counter becomes 400, and the digest carries on from byte 401 without a second pass
  // at the end.
  auto fed = sha256_file(part_, download_.hasher, &cancel_);
  if (fed) {
    download_.byte_counter = *fed;
    return;
  }
  install_io::remove_quietly(part_);
  // The failed read may already have fed some bytes, and a hasher left like that would spoil the
  // digest of the fresh download.
  download_.hasher = sha256::Hasher();
  download_.byte_counter = 0;
  setback("无法读取既有断点文件，已删除: " + fed.error());
}

// Returns the picked path as the source text for the record. The original file is only read; later
// steps work on the copy.
ModelInstall::Outcome<std::string> ModelInstall::import_local_file() {
  // Copied into the .part file and checked like a download.
  // A text that is no http address is taken as a path, and may still hold credentials.
  std::string source = http::redact_url_credentials(model_.local_file->string());
  set([&](Progress& p) {
    p.source_url = source;
    p.message = "正在导入模型文件…";
  });
  auto copied = copy_file_hashed(*model_.local_file, part_, &download_.hasher, &cancel_, [&](std::uint64_t n) {
    // Publishes only at exact multiples of 67108864 bytes (64 MiB), such as 67108864 and
    // 134217728, which keeps a large copy from flooding the front end with progress.
    if (n % (64ULL << 20) == 0) set([n](Progress& p) { p.bytes_done = n; });
  });
  // Comes before the copy's own error so that a cancelled import is reported as cancelled, not as
  // a failed one.
  if (cancel_.load()) return std::unexpected(cancelled());
  if (!copied) return std::unexpected(failed("导入模型文件失败: " + copied.error()));
  download_.byte_counter = *copied;
  // The file may be intact but simply a different model. The copy is removed so that a later
  // download doesn't try to resume from it.
  if (*copied != model_.size_bytes) {
    install_io::remove_quietly(part_);
    return std::unexpected(failed("模型文件字节数不符（预期 " + std::to_string(model_.size_bytes) + "，实际 " +
                                  std::to_string(*copied) + "）: " + source));
  }
  return source;
}

// Supplies the callbacks and leaves the walk over the sources to fetch_from_sources(). The result
// is the address that delivered, stripped of credentials, or nullopt when the list was empty.
ModelInstall::Outcome<std::optional<std::string>> ModelInstall::download_from_sources() {
  const std::vector<std::string>& ranked = ranked_;
  using Source = install_io::SourceOutcome;
  install_io::SourceSteps steps;
  steps.cancel = &cancel_;
  // Shown, logged and recorded without its credentials or tokens.
  steps.begin = [&](std::size_t, const std::string& url) {
    commands::log_line("[rwkv-install] trying mirror: " + http::redact_url_credentials(url));
    set([](Progress& p) {
      p.source_url.reset();
      p.message = "正在连接下载源…";
    });
  };
  // Translates a mirror outcome for the walk. Fatal becomes Stop, since trying further addresses
  // can't cure a local fault, while NextSource hands its error on to the failed callback. The real
  // address is used for the request and the redacted one for the log.
  steps.attempt = [&](std::size_t, const std::string& url) -> Source {
    const std::string shown = http::redact_url_credentials(url);
    MirrorOutcome out = download_model_from_mirror(download_, url);
    switch (out.kind) {
      case MirrorOutcome::Kind::Succeeded: commands::log_line("[rwkv-install] mirror succeeded: " + shown); return {};
      case MirrorOutcome::Kind::NextSource:
        commands::log_line("[rwkv-install] mirror failed: " + shown + " → " + out.error);
        return {Source::Kind::NextSource, std::move(out.error)};
      case MirrorOutcome::Kind::Fatal:
        commands::log_line("[rwkv-install] fatal error: " + out.error);
        return {Source::Kind::Stop, std::move(out.error)};
      case MirrorOutcome::Kind::Cancelled: break;
    }
    commands::log_line("[rwkv-install] mirror cancelled by user: " + shown);
    return {Source::Kind::Cancelled, {}};
  };
  // Drops the partial bytes along with their hash and count, since the next source starts from
  // nothing. Resetting just one of the three would make the final size or digest wrong. The phase
  // isn't touched, so the installation still counts as running.
  steps.failed = [&](std::size_t, const std::string&, const std::string& error) {
    download_.hasher = sha256::Hasher();
    download_.byte_counter = 0;
    install_io::remove_quietly(part_);
    set([&](Progress& p) {
      p.bytes_done = 0;
      p.message = "下载源失败，正在尝试下一个: " + error;
      p.last_error = error;
    });
  };
  auto fetched = install_io::fetch_from_sources(ranked, steps);
  // The walk yields an index into the ranked list, so that list must not change while it runs.
  if (fetched) return http::redact_url_credentials(ranked[*fetched]);
  switch (fetched.error().kind) {
    case Source::Kind::Cancelled: return std::unexpected(cancelled());
    case Source::Kind::Stop: return std::unexpected(failed(std::move(fetched.error().error)));
    case Source::Kind::Delivered:
    case Source::Kind::NextSource: break;
  }
  if (ranked.empty()) return std::nullopt;  // no sources: a complete .part file may still pass
  const std::string message = "所有镜像都未能下载模型: " + fetched.error().error;
  commands::log_line("[rwkv-install] all mirrors exhausted: " + message);
  return std::unexpected(failed(message));
}

// Gives the .part file its final name only when the digest matches. An expected size of 0 is
// passed on as no size at all, so the commit then has no figure to compare with.
ModelInstall::Step ModelInstall::verify() {
  set([](Progress& p) {
    p.phase = Phase::Verifying;
    p.message = "校验 SHA256…";
  });
  // Finishes the hasher fed during resume, download or import, so the file isn't read again here.
  // Nothing may be added to it afterwards.
  const std::string digest = sha256::to_hex(download_.hasher.finish());
  std::error_code ec;
  if (digest != model_.sha256) {
    ec = files::rename_path(part_, broken_);
    return std::unexpected(failed("SHA256 不匹配（预期 " + model_.sha256 + "，实际 " + digest + "），已保留为 " +
                                  broken_.string() + " 以便排查。"));
  }
  // Flushed and its size checked before it takes the final name.
  if (auto placed = files::commit_written_file(
          part_, paths_.model_file, true,
          model_.size_bytes ? std::optional<std::uint64_t>(model_.size_bytes) : std::nullopt);
      !placed) {
    return std::unexpected(failed("无法重命名 .part 到最终文件: " + placed.error().cause));
  }
  return Flow::Continue;
}

// Extracts into a sibling folder and swaps it in at the end, so a bad archive costs only the
// staging folder and an earlier extracted model stays usable. Profiles whose model isn't a zip
// pass straight through.
ModelInstall::Step ModelInstall::unpack() {
  if (!run_.profile.model_is_zip) return Flow::Continue;
  set([](Progress& p) { p.message = "正在解压模型文件…"; });
  if (!paths_.model_extracted_dir)
    return std::unexpected(failed("zip profile 缺少 model_extracted_dir（layout bug）。"));
  const fs::path staging = staging_sibling(*paths_.model_extracted_dir);
  // Clears what an interrupted run may have left, so old files don't end up among the new ones.
  remove_folder_quietly(staging, run_.app.environment());
  if (auto unpacked =
          extract_zip_archive(paths_.model_file, staging, model_zip_limits(model_.size_bytes), run_.app.environment());
      !unpacked) {
    remove_folder_quietly(staging, run_.app.environment());
    return std::unexpected(failed("解压模型 zip 失败: " + unpacked.error()));
  }
  // The old folder goes only once extraction has succeeded, and it has to go before the rename so
  // the target name is free.
  remove_folder_quietly(*paths_.model_extracted_dir, run_.app.environment());
  std::error_code ec;
  ec = files::rename_path(staging, *paths_.model_extracted_dir);
  if (ec) {
    remove_folder_quietly(staging, run_.app.environment());
    return std::unexpected(failed("解压模型 zip 失败: " + ec.message()));
  }
  // Comes last, so the downloaded archive is still there if extraction or the swap fails.
  install_io::remove_quietly(paths_.model_file);
  return Flow::Continue;
}

// Writes the manifest, marks the installation done and builds the result. With installed false,
// for a model that was kept, the manifest phase isn't shown and the result carries no source,
// although the manifest still records one.
ModelInstall::Outcome<ManagedRwkvInstallResult> ModelInstall::write_record(const std::string& source, bool installed,
                                                                           std::string message) {
  if (installed) {
    set([](Progress& p) {
      p.phase = Phase::WritingManifest;
      p.message = "写入安装清单…";
    });
  }
  auto manifest = write_model_manifest(paths_, run_.profile, model_, source, run_.app.environment());
  // Returns before the done mark below, so an installation without its record isn't shown as
  // finished.
  if (!manifest) return std::unexpected(failed(std::move(manifest).error()));
  mark_managed_rwkv_install_done(run_.registry, installed ? "本地 RWKV 模型已就绪。" : "模型已就绪。",
                                 model_.size_bytes);
  // The mark call above receives only the registry and no app handle, so the new state is sent to
  // the front end separately.
  emit_managed_rwkv_install_progress(run_.app, run_.registry);
  return ManagedRwkvInstallResult{true,
                                  installed,
                                  Phase::Done,
                                  model_.size_bytes,
                                  model_.size_bytes,
                                  installed ? std::optional<std::string>(source) : std::nullopt,
                                  std::move(message),
                                  std::move(*manifest)};
}

void ModelInstall::set(const std::function<void(Progress&)>& change) const {
  set_managed_rwkv_install_progress(run_.app, run_.registry, change);
}

void ModelInstall::setback(const std::string& message) const {
  // Said, not ended: an ended phase would let a second installation in beside this one and
  // show the front end a failure while the download goes on.
  set([&](Progress& p) {
    p.message = message;
    p.last_error = message;
  });
}

// Turns a stop into the error text for the caller and closes the shown progress if it's still
// open. Writing only while a phase is in progress keeps it from overwriting an ending that a lower
// step has already published.
std::unexpected<std::string> ModelInstall::end(Stop stop) const {
  std::string error = stop.cancelled ? std::string(kCancelled) : std::move(stop.error);
  // A step below (the runtime pack's cancel) may have ended the progress already; the task is
  // its only writer meanwhile.
  if (phase_in_progress(snapshot_managed_rwkv_install_progress(run_.registry).phase)) {
    if (stop.cancelled) {
      mark_managed_rwkv_install_cancelled(run_.registry);
    } else {
      mark_managed_rwkv_install_failed(run_.registry, error);
    }
    emit_managed_rwkv_install_progress(run_.app, run_.registry);
  }
  return std::unexpected(std::move(error));
}

}  // namespace velmora::managed_rwkv
