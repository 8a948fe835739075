#include "managed_rwkv/runtime_profile.h"

#include <array>

namespace velmora::managed_rwkv {
namespace {

// The Linux llama.cpp runtime pack's archive size is not known here, so it counts as 0 in sums.
constexpr std::array<ManagedRwkvRuntimeProfile, 1> kProfiles{{
    {
        .runtime_pack_size_bytes = std::nullopt,
        .id = "linux-x64-llamacpp-vulkan",
        .platform_os = "linux",
        .platform_arch = "x86_64",
        .sidecar_binary = "llama-server",
        .tokenizer_file = "",
        .model_id = "rwkv7-g1d-0.4b-translate-gguf-q8",
        .model_filename = "RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf",
        .runtime_pack_id = "llama-cpp-vulkan-b9775-linux-x64",
        .runtime_archive_filename = "llama-b9775-bin-ubuntu-vulkan-x64.zip",
        .runtime_lib_dir = std::nullopt,
        .model_size_bytes = 501498208,
        .enabled = true,
        .model_is_zip = false,
        .kind = ManagedRwkvRuntimeKind::LlamaCpp,
    },
}};

}  // namespace

const ManagedRwkvRuntimeProfile& default_runtime_profile() { return kProfiles[0]; }

std::span<const ManagedRwkvRuntimeProfile> runtime_profiles() { return kProfiles; }

}  // namespace velmora::managed_rwkv
