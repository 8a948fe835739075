#include "managed_rwkv/model_install.h"

#include <system_error>

#include "commands/app_handle.h"
#include "managed_rwkv/download_sources.h"
#include "managed_rwkv/install_files.h"
#include "commands/process_log.h"
#include "managed_rwkv/model_download.h"
#include "managed_rwkv/runtime_pack.h"
#include "managed_rwkv/zip_extract.h"
#include "platform/http_client.h"
#include "platform/json/writer.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
namespace {

using Phase = ManagedRwkvInstallPhase;
using Progress = ManagedRwkvInstallProgress;

constexpr std::string_view kCancelled = "安装已取消。";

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

class Steps {
 public:
  explicit Steps(const InstallRun& run) : run_(run) {}

  void set(const std::function<void(Progress&)>& change) const {
    set_managed_rwkv_install_progress(run_.app, run_.registry, change);
  }
  std::unexpected<std::string> cancelled() const {
    mark_managed_rwkv_install_cancelled(run_.registry);
    emit_managed_rwkv_install_progress(run_.app, run_.registry);
    return std::unexpected(std::string(kCancelled));
  }
  std::unexpected<std::string> failed(const std::string& error) const {
    mark_managed_rwkv_install_failed(run_.registry, error);
    emit_managed_rwkv_install_progress(run_.app, run_.registry);
    return std::unexpected(error);
  }
  void done(const std::string& message) const {
    mark_managed_rwkv_install_done(run_.registry, message, run_.model.size_bytes);
    emit_managed_rwkv_install_progress(run_.app, run_.registry);
  }
  ManagedRwkvInstallResult result(bool installed, std::optional<std::string> source, std::string message,
                                  std::string manifest) const {
    return ManagedRwkvInstallResult{true, installed, Phase::Done, run_.model.size_bytes, run_.model.size_bytes,
                                    std::move(source), std::move(message), std::move(manifest)};
  }

 private:
  const InstallRun& run_;
};

// The record keeps the address without its credentials or tokens; nothing reads it back.
std::string first_source_or(const InstallRun& run, std::string_view fallback) {
  return run.model.urls.empty() ? std::string(fallback) : http::redact_url_credentials(run.model.urls.front());
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace
}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ModelManifest> {
  using T = velmora::managed_rwkv::ModelManifest;
  static constexpr std::string_view name = "ManagedRwkvModelManifest";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("profileId", &T::profile_id),
      required("providerId", &T::provider_id), required("filename", &T::filename), required("sha256", &T::sha256),
      required("sizeBytes", &T::size_bytes), required("sourceUrl", &T::source_url),
      required("installedAt", &T::installed_at));
};

namespace velmora::managed_rwkv {

std::expected<std::string, std::string> write_model_manifest(const ManagedRwkvPaths& paths,
                                                             const ManagedRwkvRuntimeProfile& profile,
                                                             const ResolvedModel& model, const std::string& source) {
  ModelManifest manifest{1,
                         std::string(profile.id),
                         std::string(profile.provider_id),
                         std::string(profile.model_filename),
                         model.sha256,
                         model.size_bytes,
                         source,
                         format_utc_timestamp()};
  const std::string text = json::write_text(manifest, json::Style::Pretty);
  if (auto written = replace_file(paths.model_manifest, text); !written) {
    return std::unexpected("写入 manifest 失败: " + written.error());
  }
  return paths.model_manifest.string();
}

std::expected<ManagedRwkvInstallResult, std::string> run_managed_rwkv_install(const InstallRun& run) {
  const Steps steps(run);
  const ManagedRwkvPaths& paths = run.paths;
  const ResolvedModel& model = run.model;
  const std::atomic<bool>& cancel = *run.cancel;

  // 1. The runtime pack always comes first.
  if (run.profile.runtime_pack_id) {
    if (runtime_pack_complete(paths, run.profile)) {
      app::log_line("[rwkv-install] runtime pack already complete, skipping extraction");
    } else {
      app::log_line("[rwkv-install] runtime pack incomplete, extracting ZIP");
      if (auto pack = install_windows_runtime_pack(run); !pack) return std::unexpected(std::move(pack).error());
    }
  }

  const fs::path part = path_with_suffix(paths.model_file, ".part");
  const fs::path broken = path_with_suffix(paths.model_file, ".part.broken");

  // 2. A model already in place.
  if (model_present(paths, run.profile)) {
    std::optional<std::string> reason;
    if (run.profile.model_is_zip) {
      auto manifest = write_model_manifest(paths, run.profile, model, first_source_or(run, "existing-model"));
      if (!manifest) return std::unexpected(std::move(manifest).error());
      steps.done("模型已就绪。");
      return steps.result(false, std::nullopt, "模型已就绪（跳过下载）。", *manifest);
    }
    std::error_code ec;
    const std::uint64_t size = fs::file_size(paths.model_file, ec);
    if (ec) {
      reason = "stat 失败: " + ec.message();
    } else if (size != model.size_bytes) {
      reason = "字节数不符（预期 " + std::to_string(model.size_bytes) + "，实际 " + std::to_string(size) + "）";
    } else {
      sha256::Hasher hasher;
      auto fed = sha256_file(paths.model_file, hasher, &cancel);
      if (cancel.load()) return steps.cancelled();
      if (!fed) {
        reason = "读取失败: " + fed.error();
      } else {
        const std::string digest = sha256::to_hex(hasher.finish());
        if (digest != model.sha256) {
          reason = "SHA256 不匹配（预期 " + model.sha256 + "，实际 " + digest + "）";
        }
      }
    }
    if (!reason) {
      auto manifest = write_model_manifest(paths, run.profile, model, first_source_or(run, "existing-model"));
      if (!manifest) return std::unexpected(std::move(manifest).error());
      steps.done("模型已就绪。");
      return steps.result(false, std::nullopt, "模型已就绪（哈希匹配，跳过下载）。", *manifest);
    }
    std::error_code rename_ec;
    fs::rename(paths.model_file, broken, rename_ec);
    (void)steps.failed("现有模型文件校验失败，已重命名为 " + broken.string() + ": " + *reason);
  }

  // 3. Prepare: a rejected file goes, an interrupted download is resumed.
  remove_quietly(broken);
  ModelDownloadContext ctx;
  ctx.part_path = part;
  ctx.expected_size = model.size_bytes;
  ctx.cancel = run.cancel;
  ctx.proxy = run.proxy;
  ctx.timeouts = run.timeouts;
  ctx.app = &run.app;
  ctx.registry = &run.registry;
  if (model.local_file) {
    remove_quietly(part);
  } else if (is_regular(part)) {
    auto fed = sha256_file(part, ctx.hasher, &cancel);
    if (fed) {
      ctx.byte_counter = *fed;
    } else {
      remove_quietly(part);
      ctx.hasher = sha256::Hasher();
      ctx.byte_counter = 0;
      (void)steps.failed("无法读取既有断点文件，已删除: " + fed.error());
    }
  }

  // 4. Progress at the start.
  const std::uint64_t resumed = ctx.byte_counter;
  steps.set([&](Progress& p) {
    p.phase = Phase::Downloading;
    p.bytes_done = resumed;
    p.bytes_total = model.size_bytes;
    p.message = resumed > 0 ? "断点续传中（已恢复 " + std::to_string(resumed) + " bytes）…" : "开始下载…";
  });

  std::optional<std::string> delivered;
  if (model.local_file) {
    // A model file the user picked: copied into the .part file and checked like a download.
    const std::string source = model.local_file->string();
    steps.set([&](Progress& p) {
      p.source_url = source;
      p.message = "正在导入模型文件…";
    });
    auto copied = copy_file_hashed(*model.local_file, part, &ctx.hasher, &cancel, [&](std::uint64_t n) {
      if (n % (64ULL << 20) == 0) steps.set([n](Progress& p) { p.bytes_done = n; });
    });
    if (cancel.load()) return steps.cancelled();
    if (!copied) return steps.failed("导入模型文件失败: " + copied.error());
    ctx.byte_counter = *copied;
    if (*copied != model.size_bytes) {
      remove_quietly(part);
      return steps.failed("模型文件字节数不符（预期 " + std::to_string(model.size_bytes) + "，实际 " +
                          std::to_string(*copied) + "）: " + source);
    }
    delivered = source;
  } else {
    steps.set([](Progress& p) {
      p.source_url.reset();
      p.message = "正在选择最快下载源…";
    });
    // 5. Rank, then 6. try each source in turn.
    const std::vector<std::string> ranked = rank_download_mirrors(run.timeouts, model.size_bytes, model.urls, run.proxy);
    std::optional<std::string> last_error;
    for (const std::string& url : ranked) {
      if (cancel.load()) return steps.cancelled();
      // Shown, logged and recorded without its credentials or tokens.
      const std::string shown = http::redact_url_credentials(url);
      app::log_line("[rwkv-install] trying mirror: " + shown);
      steps.set([](Progress& p) {
        p.source_url.reset();
        p.message = "正在连接下载源…";
      });
      const MirrorOutcome out = download_model_from_mirror(ctx, url);
      if (out.kind == MirrorOutcome::Kind::Succeeded) {
        app::log_line("[rwkv-install] mirror succeeded: " + shown);
        delivered = shown;
        last_error.reset();
        break;
      }
      if (out.kind == MirrorOutcome::Kind::NextSource) {
        app::log_line("[rwkv-install] mirror failed: " + shown + " → " + out.error);
        last_error = out.error;
        ctx.hasher = sha256::Hasher();
        ctx.byte_counter = 0;
        remove_quietly(part);
        steps.set([&](Progress& p) {
          p.bytes_done = 0;
          p.message = "下载源失败，正在尝试下一个: " + out.error;
          p.last_error = out.error;
        });
        continue;
      }
      if (out.kind == MirrorOutcome::Kind::Fatal) {
        app::log_line("[rwkv-install] fatal error: " + out.error);
        return steps.failed(out.error);
      }
      app::log_line("[rwkv-install] mirror cancelled by user: " + shown);
      return steps.cancelled();
    }
    if (last_error) {
      const std::string message = "所有镜像都未能下载模型: " + *last_error;
      app::log_line("[rwkv-install] all mirrors exhausted: " + message);
      return steps.failed(message);
    }
  }

  // 7. Verify, then move into place.
  steps.set([](Progress& p) {
    p.phase = Phase::Verifying;
    p.message = "校验 SHA256…";
  });
  const std::string digest = sha256::to_hex(ctx.hasher.finish());
  if (digest != model.sha256) {
    std::error_code ec;
    fs::rename(part, broken, ec);
    return steps.failed("SHA256 不匹配（预期 " + model.sha256 + "，实际 " + digest + "），已保留为 " + broken.string() +
                        " 以便排查。");
  }
  {
    std::error_code ec;
    fs::rename(part, paths.model_file, ec);
    if (ec) return steps.failed("无法重命名 .part 到最终文件: " + ec.message());
  }

  // 8. A ZIP model is unpacked beside its staging sibling and moved into place whole.
  if (run.profile.model_is_zip) {
    steps.set([](Progress& p) { p.message = "正在解压模型文件…"; });
    if (!paths.model_extracted_dir) return std::unexpected(std::string("zip profile 缺少 model_extracted_dir（layout bug）。"));
    const fs::path staging = staging_sibling(*paths.model_extracted_dir);
    remove_folder_quietly(staging);
    if (auto unpacked = extract_zip_archive(paths.model_file, staging, model_zip_limits(model.size_bytes)); !unpacked) {
      remove_folder_quietly(staging);
      return std::unexpected("解压模型 zip 失败: " + unpacked.error());
    }
    remove_folder_quietly(*paths.model_extracted_dir);
    std::error_code ec;
    fs::rename(staging, *paths.model_extracted_dir, ec);
    if (ec) {
      remove_folder_quietly(staging);
      return std::unexpected("解压模型 zip 失败: " + ec.message());
    }
    remove_quietly(paths.model_file);
  }

  // 9. Record and finish.
  steps.set([](Progress& p) {
    p.phase = Phase::WritingManifest;
    p.message = "写入安装清单…";
  });
  const std::string source = delivered.value_or("manual-model");
  auto manifest = write_model_manifest(paths, run.profile, model, source);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  steps.done("本地 RWKV 模型已就绪。");
  // A file the person picked was imported, not downloaded.
  return steps.result(true, source, model.local_file ? "本地 RWKV 模型已导入并校验完成。" : "本地 RWKV 模型已下载并校验完成。",
                      *manifest);
}

}  // namespace velmora::managed_rwkv
