// runtime_profile.h: the compiled-in catalogue of runtime profiles, their public form, and the
// resolution of a command's `profileId` to the entry it works on.
//
// The catalogue is immutable program data in one table (runtime_profile.cpp); entries are
// handed out by reference. Values this build cannot know (model addresses and digests, most
// pack digests, the Linux llama.cpp pack size) are left empty or absent there, and the install
// asks the user to supply them instead of guessing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"

namespace velmora::managed_rwkv {

enum class ManagedRwkvRuntimeKind : std::uint8_t { RwkvMobile = 0, RwkvLightning = 1, LlamaCpp = 2 };

struct ManagedRwkvRuntimeProfile {
  std::optional<std::uint64_t> runtime_pack_size_bytes;  // absent: not known or no pack
  std::string_view id;
  std::string_view provider_id;
  std::string_view platform_os;
  std::string_view platform_arch;
  std::string_view runtime_label;
  std::string_view hardware_requirement;
  std::string_view backend;
  std::string_view sidecar_binary;
  std::span<const std::string_view> runtime_pack_urls;
  std::string_view tokenizer_file;  // empty for llama.cpp profiles
  std::string_view model_id;
  std::string_view model_filename;
  std::string_view model_sha256;  // empty: not known here (see kUnknown)
  std::span<const std::string_view> model_urls;  // empty: no address known here
  std::span<const std::string_view> supported_directions;
  std::string_view model_alias;
  std::string_view health_path;
  std::string_view batch_chat_path;
  std::string_view bind_host;
  std::optional<std::string_view> runtime_warning;
  std::optional<std::string_view> runtime_pack_id;
  std::optional<std::string_view> runtime_archive_filename;
  std::optional<std::string_view> runtime_pack_sha256;  // absent: not known or no pack
  std::optional<std::string_view> runtime_lib_dir;
  std::uint64_t model_size_bytes = 0;
  bool recommended = false;
  bool enabled = true;
  bool model_is_zip = false;
  ManagedRwkvRuntimeKind kind = ManagedRwkvRuntimeKind::LlamaCpp;
};

// A catalogue text this build cannot know.
inline constexpr std::string_view kUnknown = "";

// The running platform's names.
inline constexpr std::string_view kPlatformOs = "linux";
inline constexpr std::string_view kPlatformArch = "x86_64";
// The profile of a blank `profileId`, looked up by id.
inline constexpr std::string_view kDefaultProfileId = "linux-x64-llamacpp-vulkan";

// The public form sent to the front end: no addresses, pack fields, sidecar or flags.
struct ManagedRwkvProfileInfo {
  std::string id;
  std::string provider_id;
  std::string platform_os;
  std::string platform_arch;
  std::string runtime_label;
  std::string hardware_requirement;
  bool recommended = false;
  std::optional<std::string> runtime_warning;
  std::string backend;
  std::string model_filename;
  std::uint64_t model_size_bytes = 0;
  std::string model_sha256;
  std::vector<std::string> supported_directions;
  std::string health_path;
  std::string batch_chat_path;
  std::string bind_host;
};

// Every catalogue entry, in catalogue order.
std::span<const ManagedRwkvRuntimeProfile> runtime_profiles();

// The entry whose id equals `id` byte for byte; ignores `enabled` and the platform.
const ManagedRwkvRuntimeProfile* lookup_managed_rwkv_profile(std::string_view id);

// The default profile of this platform (kDefaultProfileId).
const ManagedRwkvRuntimeProfile& default_runtime_profile();

// The profile a command works on: blank or absent gives the default; otherwise the trimmed id
// must name an enabled profile of this platform, else the unknown / disabled / not-valid text.
[[nodiscard]] std::expected<const ManagedRwkvRuntimeProfile*, std::string> resolve_managed_rwkv_profile(
    const std::optional<std::string>& profile_id);

// The enabled entries of one platform, in catalogue order.
std::vector<const ManagedRwkvRuntimeProfile*> platform_profiles(std::string_view os, std::string_view arch);

ManagedRwkvProfileInfo profile_info(const ManagedRwkvRuntimeProfile& profile);

// Compact JSON of the public form, keys in the front end's order.
std::string serialize_managed_rwkv_profile(const ManagedRwkvProfileInfo& info);

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvProfileInfo> {
  using T = velmora::managed_rwkv::ManagedRwkvProfileInfo;
  static constexpr std::string_view name = "ManagedRwkvProfileInfo";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("providerId", &T::provider_id), required("platformOs", &T::platform_os),
      required("platformArch", &T::platform_arch), required("runtimeLabel", &T::runtime_label),
      required("hardwareRequirement", &T::hardware_requirement), required("recommended", &T::recommended),
      optional("runtimeWarning", &T::runtime_warning), required("backend", &T::backend),
      required("modelFilename", &T::model_filename), required("modelSizeBytes", &T::model_size_bytes),
      required("modelSha256", &T::model_sha256), required("supportedDirections", &T::supported_directions),
      required("healthPath", &T::health_path), required("batchChatPath", &T::batch_chat_path),
      required("bindHost", &T::bind_host));
};
