// install_options.h: the install command's options and what an installation resolves from them,
// the environment and the catalogue: the expected sizes and digests and where the model and the
// runtime pack come from. The model has overrides of its own (`modelPath`, `modelSha256`,
// `modelSizeBytes`; VELMORA_RWKV_MODEL, _SHA256, _SIZE_BYTES), since the catalogue cannot know
// its digest or addresses here; a resolved value replaces the catalogue's everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/command_error.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_profile.h"
#include "platform/environment.h"
#include "platform/json/record.h"

namespace velmora::managed_rwkv {

struct InstallOptions {
  std::optional<std::string> profile_id;
  bool repair = false;
  std::optional<std::string> proxy_url;
  std::optional<std::string> runtime_pack_path;
  std::optional<std::string> runtime_pack_sha256;
  std::optional<std::uint64_t> runtime_pack_size_bytes;
  std::optional<std::string> model_path;
  std::optional<std::string> model_sha256;
  std::optional<std::uint64_t> model_size_bytes;
};

// The trimmed proxy, none when absent or blank.
std::optional<std::string> install_proxy_url(const InstallOptions& options);

// The pack's expected size and digest and its local archive (options, then the variables of
// `env`, then catalogue; a candidate path that names no regular file is passed over).
std::optional<std::uint64_t> resolve_runtime_pack_size(const ManagedRwkvRuntimeProfile& profile,
                                                       const InstallOptions& options, const platform::Environment& env);
std::optional<std::string> resolve_runtime_pack_sha256(const ManagedRwkvRuntimeProfile& profile,
                                                       const InstallOptions& options, const platform::Environment& env);
std::optional<std::filesystem::path> runtime_pack_candidates(const InstallOptions& options,
                                                             const platform::Environment& env);
// The archive in the user's Downloads folder, when it is a regular file there.
std::optional<std::filesystem::path> downloads_folder_runtime_pack(std::string_view archive_filename);

// The model as this installation expects it.
struct ResolvedModel {
  std::string sha256;       // empty: not known
  std::uint64_t size_bytes = 0;
  std::vector<std::string> urls;                   // in the order to rank
  std::optional<std::filesystem::path> local_file;  // a local file to import instead
};

ResolvedModel resolve_model(const ManagedRwkvRuntimeProfile& profile, const InstallOptions& options,
                            const platform::Environment& env);

// A local file the person picked is its own reference: where neither the options, the
// variables nor the catalogue know the runtime pack's or the model's size or digest, they are
// read from the picked file and set in the options (nothing downloaded is ever taken this
// way). Fails only when a picked file cannot be read.
[[nodiscard]] std::expected<InstallOptions, std::string> with_local_file_values(
    const ManagedRwkvRuntimeProfile& profile, InstallOptions options, const platform::Environment& env);

// Refuses, before anything is touched, an installation that needs a value this build does not
// know; the text names the option and the variable that supply it. A runtime pack or a model
// with no size, digest or address known is pack-source-unknown or model-source-unknown; a
// local model file that is not there, source-needed.
[[nodiscard]] std::expected<void, commands::CommandError> check_install_inputs(const ManagedRwkvRuntimeProfile& profile,
                                                                               const ManagedRwkvPaths& paths,
                                                                               const InstallOptions& options,
                                                                               const ResolvedModel& model,
                                                                               const platform::Environment& env);

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::InstallOptions> {
  using T = velmora::managed_rwkv::InstallOptions;
  static constexpr std::string_view name = "InstallOptions";
  static constexpr auto fields = std::make_tuple(
      optional_defaulted("profileId", &T::profile_id), defaulted("repair", &T::repair),
      optional_defaulted("proxyUrl", &T::proxy_url), optional_defaulted("runtimePackPath", &T::runtime_pack_path),
      optional_defaulted("runtimePackSha256", &T::runtime_pack_sha256),
      optional_defaulted("runtimePackSizeBytes", &T::runtime_pack_size_bytes),
      optional_defaulted("modelPath", &T::model_path), optional_defaulted("modelSha256", &T::model_sha256),
      optional_defaulted("modelSizeBytes", &T::model_size_bytes));
};
