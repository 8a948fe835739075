// runtime_profile.h: the compiled-in runtime profiles and the default one of this platform.
// Only the Linux llama.cpp row is here so far: start-up and onboarding need its model and
// pack names and sizes. The catalogue is immutable; entries are handed out by reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::managed_rwkv {

enum class ManagedRwkvRuntimeKind : std::uint8_t { RwkvMobile = 0, RwkvLightning = 1, LlamaCpp = 2 };

struct ManagedRwkvRuntimeProfile {
  std::optional<std::uint64_t> runtime_pack_size_bytes;  // unknown for the Linux llama.cpp pack
  std::string_view id;
  std::string_view platform_os;
  std::string_view platform_arch;
  std::string_view sidecar_binary;
  std::string_view tokenizer_file;  // empty for llama.cpp profiles
  std::string_view model_id;
  std::string_view model_filename;
  std::optional<std::string_view> runtime_pack_id;
  std::optional<std::string_view> runtime_archive_filename;
  std::optional<std::string_view> runtime_lib_dir;
  std::uint64_t model_size_bytes = 0;
  bool enabled = true;
  bool model_is_zip = false;
  ManagedRwkvRuntimeKind kind = ManagedRwkvRuntimeKind::LlamaCpp;
};

inline constexpr std::string_view kPlatformOs = "linux";
inline constexpr std::string_view kPlatformArch = "x86_64";

// The profile used when a command names none, and by the onboarding decision.
const ManagedRwkvRuntimeProfile& default_runtime_profile();

// Every profile of this platform's catalogue rows, in catalogue order.
std::span<const ManagedRwkvRuntimeProfile> runtime_profiles();

}  // namespace velmora::managed_rwkv
