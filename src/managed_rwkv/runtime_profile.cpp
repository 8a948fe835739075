/*
 * Holds a fixed table of six runtime profiles and answers questions about it by linear search.
 * Callers receive pointers or references into that table, never copies, so they stay valid for the
 * whole run of the program. A command's optional id passes through resolve_managed_rwkv_profile,
 * which trims it, falls back to the default, or looks it up and checks that it may run here. For
 * output, profile_info copies the public subset of an entry into owned strings, and
 * serialize_managed_rwkv_profile turns that copy into JSON. Nothing here changes after
 * compilation, so no lock is needed to read it.
 */
#include "managed_rwkv/runtime_profile.h"

#include <array>

#include "platform/echo.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {
namespace {

using Texts = std::span<const std::string_view>;

// All six profiles point their supported_directions at this one array. A profile stores only a
// span, so the array needs static storage; a temporary list inside the initialiser would leave the
// span without data. Adding a direction here therefore adds it to every profile at once, whatever
// its backend or model.
constexpr std::array<std::string_view, 2> kDirections{"en-zh", "zh-en"};
// Shared by all six entries as their model_alias, so a change here reaches the llama.cpp,
// Lightning and Mobile profiles together.
constexpr std::string_view kAlias = "rwkv-translate";

// Addresses. Only the llama.cpp release host is public knowledge; the model hubs' accounts and
// repositories, the mirror-prefix proxy and the Lightning release repositories are not known
// here, so those lists stay empty and an install asks for an address or a local file.
constexpr std::array<std::string_view, 1> kWindowsLlamaPackUrls{
    "https://github.com/ggml-org/llama.cpp/releases/download/b9775/llama-b9775-bin-win-vulkan-x64.zip"};
// The release tag b9775 stands twice in this address, and again in the Linux entry's
// runtime_pack_id and runtime_archive_filename. The last path segment equals that archive
// filename, so a move to another release has to change all of these together; the Windows pack
// follows the same pattern and also carries a pack size.
constexpr std::array<std::string_view, 1> kLinuxLlamaPackUrls{
    "https://github.com/ggml-org/llama.cpp/releases/download/b9775/llama-b9775-bin-ubuntu-vulkan-x64.zip"};

// The one catalogue table, in its fixed order (the order of every candidate list).
// Not known here, and therefore kUnknown / empty / absent below:
//   - every model's SHA-256 and download addresses;
//   - every runtime pack's SHA-256;
//   - the Linux llama.cpp pack's size (its layout is assumed to be one top folder holding
//     `llama-server` and its lib*.so files; unverified).
// A value the install needs and this table lacks must come from the install options or the
// VELMORA_RWKV_* overrides; nothing downloaded is used unverified.
constexpr std::array<ManagedRwkvRuntimeProfile, 6> kProfiles{{
    {
        .runtime_pack_size_bytes = 404232359,
        .id = "macos-arm64-mlx",
        .provider_id = "rwkv-mobile-batch-chat",
        .platform_os = "macos",
        .platform_arch = "aarch64",
        .runtime_label = "RWKV Mobile MLX",
        .hardware_requirement = "Apple Silicon",
        .backend = "mlx",
        .sidecar_binary = "rwkv-server-aarch64-apple-darwin",
        .runtime_pack_urls = {},
        .tokenizer_file = "b_rwkv_vocab_v20230424.txt",
        .model_id = "rwkv7-0.4b-mlx-6bit",
        .model_filename = "rwkv7-0.4B-g1d-translate-20260607-ctx4096-mlx-6bit.zip",
        .model_sha256 = kUnknown,
        .model_urls = {},
        .supported_directions = kDirections,
        .model_alias = kAlias,
        .health_path = "/health",
        .batch_chat_path = "/v1/batch/chat",
        .bind_host = "127.0.0.1",
        .runtime_warning = std::nullopt,
        .runtime_pack_id = std::nullopt,
        .runtime_archive_filename = std::nullopt,
        .runtime_pack_sha256 = std::nullopt,  // set in the catalogue, not known here
        .runtime_lib_dir = std::nullopt,
        .model_size_bytes = 377343557,
        .recommended = true,
        .enabled = true,
        .model_is_zip = true,
        .kind = ManagedRwkvRuntimeKind::RwkvMobile,
    },
    {
        .runtime_pack_size_bytes = std::nullopt,
        .id = "macos-arm64-webrwkv",
        .provider_id = "rwkv-mobile-batch-chat",
        .platform_os = "macos",
        .platform_arch = "aarch64",
        .runtime_label = "RWKV Mobile WebRWKV",
        .hardware_requirement = "Apple Silicon",
        .backend = "web-rwkv",
        .sidecar_binary = "rwkv-server-aarch64-apple-darwin",
        .runtime_pack_urls = {},
        .tokenizer_file = "b_rwkv_vocab_v20230424.txt",
        .model_id = "rwkv-translate-1.5b-nf4",
        .model_filename = "RWKV_v7_G1c_1.5B_Translate_ctx4096_20260118-nf4.prefab",
        .model_sha256 = kUnknown,
        .model_urls = {},
        .supported_directions = kDirections,
        .model_alias = kAlias,
        .health_path = "/health",
        .batch_chat_path = "/v1/batch/chat",
        .bind_host = "127.0.0.1",
        .runtime_warning = "已被 MLX profile 取代，仅保留用于回归排查。",
        .runtime_pack_id = std::nullopt,
        .runtime_archive_filename = std::nullopt,
        .runtime_pack_sha256 = std::nullopt,
        .runtime_lib_dir = std::nullopt,
        .model_size_bytes = 1355373863,
        .recommended = false,
        .enabled = false,
        .model_is_zip = false,
        .kind = ManagedRwkvRuntimeKind::RwkvMobile,
    },
    {
        .runtime_pack_size_bytes = 31881712,
        .id = "windows-amd64-llamacpp-vulkan",
        .provider_id = "llama-cpp-chat-completions",
        .platform_os = "windows",
        .platform_arch = "x86_64",
        .runtime_label = "llama.cpp Vulkan",
        .hardware_requirement = "Vulkan-capable GPU or integrated GPU",
        .backend = "vulkan",
        .sidecar_binary = "llama-server.exe",
        .runtime_pack_urls = kWindowsLlamaPackUrls,
        .tokenizer_file = "",
        .model_id = "rwkv7-g1d-0.4b-translate-gguf-q8",
        .model_filename = "RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf",
        .model_sha256 = kUnknown,
        .model_urls = {},
        .supported_directions = kDirections,
        .model_alias = kAlias,
        .health_path = "/v1/models",
        .batch_chat_path = "/completion",
        .bind_host = "127.0.0.1",
        .runtime_warning = std::nullopt,
        .runtime_pack_id = "llama-cpp-vulkan-b9775",
        .runtime_archive_filename = "llama-b9775-bin-win-vulkan-x64.zip",
        .runtime_pack_sha256 = std::nullopt,  // set in the catalogue, not known here
        .runtime_lib_dir = std::nullopt,
        .model_size_bytes = 501498208,
        .recommended = true,
        .enabled = true,
        .model_is_zip = false,
        .kind = ManagedRwkvRuntimeKind::LlamaCpp,
    },
    {
        .runtime_pack_size_bytes = 404846501,
        .id = "windows-amd64-rwkv-lightning-cuda",
        .provider_id = "rwkv-lightning-contents",
        .platform_os = "windows",
        .platform_arch = "x86_64",
        .runtime_label = "RWKV Lightning NVIDIA CUDA",
        .hardware_requirement = "NVIDIA GPU, SM75 or newer",
        .backend = "cuda-openai",
        .sidecar_binary = "rwkv_lighting_cuda.exe",
        .runtime_pack_urls = {},
        .tokenizer_file = "rwkv_vocab_v20230424.txt",
        .model_id = "rwkv7-0.4b-translate-windows-pth",
        .model_filename = "RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607.pth",
        .model_sha256 = kUnknown,
        .model_urls = {},
        .supported_directions = kDirections,
        .model_alias = kAlias,
        .health_path = "/v1/models",
        .batch_chat_path = "/v1/batch/completions",
        .bind_host = "[::1]",
        .runtime_warning = std::nullopt,
        .runtime_pack_id = "rwkv-lightning-cuda-sm75-msvc-v1.0.2",
        .runtime_archive_filename = "RWKV_lightning_CUDA_sm75+_Win_MSVC_V1.0.2_velmora-loopback.zip",
        .runtime_pack_sha256 = std::nullopt,  // set in the catalogue, not known here
        .runtime_lib_dir = "lib",
        .model_size_bytes = 901775740,
        .recommended = true,
        .enabled = true,
        .model_is_zip = false,
        .kind = ManagedRwkvRuntimeKind::RwkvLightning,
    },
    {
        .runtime_pack_size_bytes = 430509983,
        .id = "linux-x64-rwkv-lightning-cuda",
        .provider_id = "rwkv-lightning-contents",
        .platform_os = "linux",
        .platform_arch = "x86_64",
        .runtime_label = "RWKV Lightning NVIDIA CUDA",
        .hardware_requirement = "NVIDIA GPU, SM75 or newer",
        .backend = "cuda-openai",
        .sidecar_binary = "rwkv_lighting_cuda",
        .runtime_pack_urls = {},
        .tokenizer_file = "rwkv_vocab_v20230424.txt",
        .model_id = "rwkv7-0.4b-translate-pth",
        .model_filename = "RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607.pth",
        .model_sha256 = kUnknown,
        .model_urls = {},
        .supported_directions = kDirections,
        .model_alias = kAlias,
        .health_path = "/v1/models",
        .batch_chat_path = "/v1/batch/completions",
        .bind_host = "127.0.0.1",
        .runtime_warning = std::nullopt,
        .runtime_pack_id = "rwkv-lightning-cuda-sm75-gcc15-v1.0.3-linux-x64",
        .runtime_archive_filename = "RWKV_lightning_CUDA_sm75+_Linux_GCC15_V1.0.3.zip",
        .runtime_pack_sha256 = std::nullopt,  // set in the catalogue, not known here
        .runtime_lib_dir = "lib",
        .model_size_bytes = 901775740,
        .recommended = true,
        .enabled = true,
        .model_is_zip = false,
        .kind = ManagedRwkvRuntimeKind::RwkvLightning,
    },
    {
        .runtime_pack_size_bytes = std::nullopt,  // not known here
        .id = "linux-x64-llamacpp-vulkan",
        .provider_id = "llama-cpp-chat-completions",
        .platform_os = "linux",
        .platform_arch = "x86_64",
        .runtime_label = "llama.cpp Vulkan",
        .hardware_requirement = "Vulkan-capable GPU or CPU fallback",
        .backend = "vulkan",
        .sidecar_binary = "llama-server",
        .runtime_pack_urls = kLinuxLlamaPackUrls,
        .tokenizer_file = "",
        .model_id = "rwkv7-g1d-0.4b-translate-gguf-q8",
        .model_filename = "RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf",
        .model_sha256 = kUnknown,
        .model_urls = {},
        .supported_directions = kDirections,
        .model_alias = kAlias,
        .health_path = "/v1/models",
        .batch_chat_path = "/completion",
        .bind_host = "127.0.0.1",
        .runtime_warning = std::nullopt,
        .runtime_pack_id = "llama-cpp-vulkan-b9775-linux-x64",
        .runtime_archive_filename = "llama-b9775-bin-ubuntu-vulkan-x64.zip",
        .runtime_pack_sha256 = std::nullopt,  // not known here
        .runtime_lib_dir = std::nullopt,
        .model_size_bytes = 501498208,
        .recommended = true,
        .enabled = true,
        .model_is_zip = false,
        .kind = ManagedRwkvRuntimeKind::LlamaCpp,
    },
}};

}  // namespace

// The span covers the whole table, including the disabled macos-arm64-webrwkv entry and entries of
// other platforms, so a caller that wants only usable profiles must filter or call
// platform_profiles. Its length follows the table: a seventh entry needs the array's size raised,
// and its designated initialisers must keep the order in which the struct declares its fields.
std::span<const ManagedRwkvRuntimeProfile> runtime_profiles() { return kProfiles; }

// Returns a pointer into the static table, which the caller must not free and may keep. The id is
// taken as given: surrounding blanks or different letter case make it miss, which is why
// resolve_managed_rwkv_profile trims first.
const ManagedRwkvRuntimeProfile* lookup_managed_rwkv_profile(std::string_view id) {
  for (const ManagedRwkvRuntimeProfile& p : kProfiles) {
    // The first match wins. Ids must therefore stay unique, as a second entry with the same id
    // could never be reached through this lookup.
    if (p.id == id) return &p;
  }
  // Null is the ordinary answer for an unknown id, and callers that pass outside text have to test
  // for it.
  return nullptr;
}

// The lookup result is dereferenced without a null test. This holds because kDefaultProfileId
// names the last entry of the table; renaming or removing that entry without changing the constant
// in the header would make this a null dereference.
const ManagedRwkvRuntimeProfile& default_runtime_profile() { return *lookup_managed_rwkv_profile(kDefaultProfileId); }

// The checks run in a fixed order, and the first that fails chooses the message. With the platform
// constants linux and x86_64, "macos-arm64-webrwkv" is reported as disabled although its platform
// is wrong too, "macos-arm64-mlx" is reported as not valid for linux-x86_64, and "
// linux-x64-rwkv-lightning-cuda " is trimmed and accepted. On success the pointer is never null.
std::expected<const ManagedRwkvRuntimeProfile*, std::string> resolve_managed_rwkv_profile(
    const std::optional<std::string>& profile_id) {
  // An absent id and one made only of blanks both become an empty view, so the single test below
  // covers both.
  const std::string_view id = profile_id ? unicode::trim(*profile_id) : std::string_view();
  // The default skips the enabled and platform tests below. The entry named by kDefaultProfileId
  // must therefore itself be enabled and belong to kPlatformOs and kPlatformArch, as the Linux
  // llama.cpp entry does.
  if (id.empty()) return &default_runtime_profile();
  const ManagedRwkvRuntimeProfile* p = lookup_managed_rwkv_profile(id);
  // This test has to come before the next ones, which read through the pointer.
  if (p == nullptr) return std::unexpected("Unknown managed RWKV runtime profile: " + echo(id));
  if (!p->enabled) return std::unexpected("Managed RWKV runtime profile is disabled: " + echo(id));
  // Both parts must match. The platform names are compile-time constants from the header, compared
  // as text, so an entry has to spell them the same way: "x86_64", not the "x64" or "amd64" that
  // appear in some ids.
  if (p->platform_os != kPlatformOs || p->platform_arch != kPlatformArch) {
    return std::unexpected("Managed RWKV runtime profile " + std::string(id) + " is not valid for " +
                           std::string(kPlatformOs) + "-" + std::string(kPlatformArch) + ".");
  }
  return p;
}

// Walks the table once, so the result keeps its order. For "linux" and "x86_64" it gives the
// Lightning CUDA entry first and the llama.cpp entry second, so the first element is not the
// default profile. For "macos" and "aarch64" only the MLX entry remains, because the other one is
// disabled. A platform with no entries gives an empty vector rather than an error.
std::vector<const ManagedRwkvRuntimeProfile*> platform_profiles(std::string_view os, std::string_view arch) {
  std::vector<const ManagedRwkvRuntimeProfile*> out;
  for (const ManagedRwkvRuntimeProfile& p : kProfiles) {
    if (p.enabled && p.platform_os == os && p.platform_arch == arch) out.push_back(&p);
  }
  return out;
}

// Copies field by field into owned strings, so the result does not depend on the table. A field
// added to the public form must be filled here and also listed in its RecordTraits in the header;
// if only this place is missed, the front end receives the field's default value.
ManagedRwkvProfileInfo profile_info(const ManagedRwkvRuntimeProfile& p) {
  ManagedRwkvProfileInfo info;
  info.id = p.id;
  info.provider_id = p.provider_id;
  info.platform_os = p.platform_os;
  info.platform_arch = p.platform_arch;
  info.runtime_label = p.runtime_label;
  info.hardware_requirement = p.hardware_requirement;
  info.recommended = p.recommended;
  // An absent warning stays absent instead of turning into an empty text. In the present table
  // only the disabled WebRWKV entry carries one.
  if (p.runtime_warning) info.runtime_warning = std::string(*p.runtime_warning);
  info.backend = p.backend;
  info.model_filename = p.model_filename;
  info.model_size_bytes = p.model_size_bytes;
  info.model_sha256 = p.model_sha256;
  // The catalogue holds a span of views, so each direction is built as its own string, in the
  // order of kDirections.
  for (std::string_view d : p.supported_directions) info.supported_directions.emplace_back(d);
  info.health_path = p.health_path;
  info.batch_chat_path = p.batch_chat_path;
  info.bind_host = p.bind_host;
  return info;
}

// The keys and their order come from the RecordTraits specialisation in the header, not from the
// order of the struct's members or of the assignments in profile_info.
std::string serialize_managed_rwkv_profile(const ManagedRwkvProfileInfo& info) {
  return json::write_text(info, json::Style::Compact);
}

}  // namespace velmora::managed_rwkv
