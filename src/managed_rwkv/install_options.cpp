/*
 * Works out which runtime pack and model an installation uses and which size and digest they must
 * have. Sizes and digests are looked up in the options, then the environment, then the catalogue
 * profile. with_local_file_values fills gaps by measuring the picked files and stores the results
 * as options, where later lookups find them first. check_install_inputs then refuses what is still
 * unknown. Order matters: a ResolvedModel built before the gaps are filled keeps its empty digest,
 * so resolve_model has to run again on the returned options.
 */
#include "managed_rwkv/install_options.h"

#include <cstdlib>
#include <system_error>

#include "managed_rwkv/download_sources.h"
#include "platform/install_io.h"
#include "platform/http_client.h"
#include "platform/app_dirs.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
namespace {

// The trimmed text when present and not blank.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  // Blank counts as absent, so an empty text field in the options falls through to the next source
  // instead of overriding it.
  if (!text) return std::nullopt;
  const std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> env_u64(const platform::Environment& env, const char* name) {
  auto text = env.text(name);
  if (!text) return std::nullopt;
  return parse_u64_decimal(unicode::trim(*text));
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_http_address(std::string_view text) {
  const std::string lower = unicode::ascii_lower(text.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

std::optional<std::string> install_proxy_url(const InstallOptions& options) { return non_blank(options.proxy_url); }

std::optional<std::uint64_t> resolve_runtime_pack_size(const ManagedRwkvRuntimeProfile& profile,
                                                       const InstallOptions& options,
                                                       const platform::Environment& env) {
  // Presence decides, not the value: an explicit 0 is returned as given and hides the variable and
  // the catalogue.
  if (options.runtime_pack_size_bytes) return options.runtime_pack_size_bytes;
  if (auto size = env_u64(env, "VELMORA_RWKV_RUNTIME_PACK_SIZE_BYTES")) return size;
  return profile.runtime_pack_size_bytes;
}

std::optional<std::string> resolve_runtime_pack_sha256(const ManagedRwkvRuntimeProfile& profile,
                                                       const InstallOptions& options,
                                                       const platform::Environment& env) {
  if (auto digest = non_blank(options.runtime_pack_sha256)) return digest;
  if (auto digest = non_blank(env.text("VELMORA_RWKV_RUNTIME_PACK_SHA256"))) return digest;
  if (profile.runtime_pack_sha256) return std::string(*profile.runtime_pack_sha256);
  return std::nullopt;
}

std::optional<fs::path> runtime_pack_candidates(const InstallOptions& options, const platform::Environment& env) {
  // A path in the options that names no regular file does not stop the search; the variable is
  // tried next, and with neither usable the caller sees no local pack.
  for (const auto& candidate :
       {non_blank(options.runtime_pack_path), non_blank(env.text("VELMORA_RWKV_RUNTIME_PACK"))}) {
    if (candidate && regular_file_at(*candidate)) return fs::path(*candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> downloads_folder_runtime_pack(std::string_view archive_filename) {
  auto folder = app_dirs::downloads_dir();
  if (!folder) return std::nullopt;
  // Only the exact archive name matches, so a copy the browser renamed, such as one with " (1)"
  // added, is not found.
  fs::path path = *folder / std::string(archive_filename);
  if (!regular_file_at(path)) return std::nullopt;
  return path;
}

// Digest, size and source are resolved independently, so a digest from the options can go with a
// path from the environment. Unknown values are not errors here: they stay as an empty digest, a
// size of 0 or an empty address list, which the two functions below test for.
ResolvedModel resolve_model(const ManagedRwkvRuntimeProfile& profile, const InstallOptions& options,
                            const platform::Environment& env) {
  ResolvedModel model;
  if (auto digest = non_blank(options.model_sha256)) {
    model.sha256 = *digest;
  } else if (auto env_digest = non_blank(env.text("VELMORA_RWKV_MODEL_SHA256"))) {
    model.sha256 = *env_digest;
  } else {
    model.sha256 = profile.model_sha256;
  }
  if (options.model_size_bytes) {
    model.size_bytes = *options.model_size_bytes;
  } else if (auto size = env_u64(env, "VELMORA_RWKV_MODEL_SIZE_BYTES")) {
    model.size_bytes = *size;
  } else {
    model.size_bytes = profile.model_size_bytes;
  }
  // One setting serves both kinds of source. An http(s) address replaces the catalogue's list
  // entirely, and a local file leaves the list empty, so the catalogue's addresses are used only
  // when no source was given.
  std::optional<std::string> source = non_blank(options.model_path);
  if (!source) source = non_blank(env.text("VELMORA_RWKV_MODEL"));
  if (source && is_http_address(*source)) {
    model.urls.push_back(*source);
  } else if (source) {
    model.local_file = fs::path(*source);
  } else {
    for (std::string_view url : profile.model_urls) model.urls.emplace_back(url);
  }
  return model;
}

namespace {

std::expected<std::string, std::string> local_file_digest(const fs::path& path) {
  sha256::Hasher hasher;
  // No cancel flag is passed, so hashing a large file runs to its end.
  auto hashed = install_io::hash_file(path, hasher, nullptr);
  if (!hashed) {
    return std::unexpected("无法读取所选的文件 " + path.filename().string() + "：" +
                           install_io::errno_text(hashed.error().error));
  }
  return sha256::to_hex(hasher.finish());
}

std::expected<std::uint64_t, std::string> local_file_size(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected("无法读取所选的文件 " + path.filename().string() + "：" + ec.message());
  return static_cast<std::uint64_t>(size);
}

}  // namespace

std::expected<InstallOptions, std::string> with_local_file_values(const ManagedRwkvRuntimeProfile& profile,
                                                                  InstallOptions options,
                                                                  const platform::Environment& env) {
  // Only a pack picked through the options or the variable is measured. One found in the Downloads
  // folder is not, so its size and digest must be known from another source.
  if (auto pack = runtime_pack_candidates(options, env)) {
    // A known value is left alone, so the picked file is still held to it. With a catalogue digest
    // but no size, for example, only the size is read from the file.
    if (!resolve_runtime_pack_size(profile, options, env)) {
      auto size = local_file_size(*pack);
      if (!size) return std::unexpected(std::move(size).error());
      options.runtime_pack_size_bytes = *size;
    }
    if (!resolve_runtime_pack_sha256(profile, options, env)) {
      auto digest = local_file_digest(*pack);
      if (!digest) return std::unexpected(std::move(digest).error());
      options.runtime_pack_sha256 = *digest;
    }
  }
  const ResolvedModel model = resolve_model(profile, options, env);
  // A path that names no regular file is passed over without an error here; check_install_inputs
  // reports it.
  if (model.local_file && regular_file_at(*model.local_file)) {
    if (model.size_bytes == 0) {
      auto size = local_file_size(*model.local_file);
      if (!size) return std::unexpected(std::move(size).error());
      options.model_size_bytes = *size;
    }
    if (model.sha256.empty()) {
      auto digest = local_file_digest(*model.local_file);
      if (!digest) return std::unexpected(std::move(digest).error());
      options.model_sha256 = *digest;
    }
  }
  return options;
}

std::expected<void, commands::CommandError> check_install_inputs(const ManagedRwkvRuntimeProfile& profile,
                                                                 const ManagedRwkvPaths& paths,
                                                                 const InstallOptions& options,
                                                                 const ResolvedModel& model,
                                                                 const platform::Environment& env) {
  using commands::ErrorCode;
  // The pack's values matter only when the pack will be installed: the profile names one, and
  // either a repair was asked for or the installed one is incomplete. Otherwise unknown pack
  // values do not block the installation.
  const bool pack_step = profile.runtime_pack_id && (options.repair || !runtime_pack_complete(paths, profile));
  if (pack_step) {
    const bool local_pack = runtime_pack_candidates(options, env).has_value();
    if (!resolve_runtime_pack_size(profile, options, env)) {
      return std::unexpected(commands::CommandError(ErrorCode::PackSourceUnknown,
                                                    "运行包大小未知：请在安装选项 runtimePackSizeBytes 或环境变量 "
                                                    "VELMORA_RWKV_RUNTIME_PACK_SIZE_BYTES 中提供。"));
    }
    if (!resolve_runtime_pack_sha256(profile, options, env)) {
      return std::unexpected(commands::CommandError(
          ErrorCode::PackSourceUnknown,
          "运行包 SHA256 未知：请在安装选项 runtimePackSha256 或环境变量 VELMORA_RWKV_RUNTIME_PACK_SHA256 中提供。"));
    }
    const bool in_downloads =
        profile.runtime_archive_filename && downloads_folder_runtime_pack(*profile.runtime_archive_filename);
    // One source is enough: a picked file, a catalogue address or the archive in the Downloads
    // folder.
    if (!local_pack && profile.runtime_pack_urls.empty() && !in_downloads) {
      return std::unexpected(commands::CommandError(
          ErrorCode::PackSourceUnknown,
          "运行包下载地址未知：请在安装选项 runtimePackPath 或环境变量 VELMORA_RWKV_RUNTIME_PACK 中提供本地运行包。"));
    }
  }
  // The digest is required even when the model file is already there. An unknown size is not
  // refused.
  if (model.sha256.empty()) {
    return std::unexpected(commands::CommandError(
        ErrorCode::ModelSourceUnknown,
        "模型 SHA256 未知：请在安装选项 modelSha256 或环境变量 VELMORA_RWKV_MODEL_SHA256 中提供。"));
  }
  if (model.local_file && !regular_file_at(*model.local_file)) {
    // Taken as a path because it is no http address, it may still carry credentials.
    return std::unexpected(commands::CommandError(
        ErrorCode::SourceNeeded, "找不到模型文件 " + http::redact_url_credentials(model.local_file->string()) +
                                     "：请检查安装选项 modelPath 或环境变量 VELMORA_RWKV_MODEL。"));
  }
  // Outside a repair, a model already present or a partial download counts as a source, so no
  // address is demanded. A repair ignores both and needs a file or an address.
  const bool model_kept = !options.repair && model_present(paths, profile);
  const bool part_kept = !options.repair && regular_file_at(path_with_suffix(paths.model_file, ".part"));
  if (!model.local_file && model.urls.empty() && !model_kept && !part_kept) {
    return std::unexpected(commands::CommandError(
        ErrorCode::ModelSourceUnknown,
        "模型下载地址未知：请在安装选项 modelPath 或环境变量 VELMORA_RWKV_MODEL 中提供本地文件路径或 http(s) 地址。"));
  }
  return {};
}

}  // namespace velmora::managed_rwkv
