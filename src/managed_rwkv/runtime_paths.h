// runtime_paths.h: where a runtime profile's files live under the local data folder, whether
// its runtime pack is complete on disk, the start-up removal of retired model files, the repair
// clean-up, and the small file helpers of the downloads (digest of a file, hex, suffixes, the
// UTC time text of the install records). Nothing here keeps state.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <string>

#include "managed_rwkv/runtime_profile.h"
#include "platform/environment.h"
#include "platform/sha256.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_rwkv {

struct ManagedRwkvPaths {
  std::filesystem::path root_dir;
  std::filesystem::path models_dir;
  std::filesystem::path runtimes_dir;
  std::filesystem::path downloads_dir;
  std::filesystem::path model_dir;
  std::filesystem::path model_file;
  std::filesystem::path model_manifest;
  std::filesystem::path runtime_state_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path runtime_log;
  std::optional<std::filesystem::path> runtime_dir;
  std::optional<std::filesystem::path> runtime_archive;
  std::optional<std::filesystem::path> sidecar;
  std::optional<std::filesystem::path> lib_dir;
  std::optional<std::filesystem::path> runtime_manifest;
  std::optional<std::filesystem::path> model_extracted_dir;
};

// Pure path arithmetic under `base` (the local data folder); touches no file.
ManagedRwkvPaths managed_rwkv_paths(const std::filesystem::path& base, const ManagedRwkvRuntimeProfile& profile);

// The paths under the application's local data folder, or
// "无法解析 Velmora 应用本地数据目录: " + the shell's error.
std::expected<ManagedRwkvPaths, std::string> resolve_managed_rwkv_paths(const commands::AppHandle& app,
                                                                        const ManagedRwkvRuntimeProfile& profile);

// Whether the profile's runtime pack is usable on disk. Links are not followed: a link to a
// folder counts as neither a file nor a folder.
bool runtime_pack_complete(const ManagedRwkvPaths& paths, const ManagedRwkvRuntimeProfile& profile);

// Whether the profile's model is on disk: the extraction folder for a ZIP model, else the model
// file as a regular file (a folder of that name does not count).
bool model_present(const ManagedRwkvPaths& paths, const ManagedRwkvRuntimeProfile& profile);

// Sizes of the regular files below `dir`, summed (saturating); links are neither counted nor
// followed, folders that cannot be listed add nothing.
std::uint64_t folder_size(const std::filesystem::path& dir);

// Removes the retired files and folders of the legacy table under the local data folder and
// reports each on standard error with the tag "[rwkv-migrate]". Never fails; returns the bytes
// reclaimed. `local_dir` is the folder, or the shell's error when it cannot be resolved.
std::uint64_t run_legacy_rwkv_migrations(const std::expected<std::filesystem::path, std::string>& local_dir,
                                         const platform::Environment& env);
std::uint64_t run_legacy_rwkv_migrations(const commands::AppHandle& app);

// Creates model_dir, runtimes_dir, downloads_dir, runtime_state_dir and logs_dir (with parents),
// in that order; stops at the first failure with "无法创建 {folder}: {cause}".
[[nodiscard]] std::expected<void, std::string> ensure_managed_rwkv_dir(const ManagedRwkvPaths& paths);

// The repair clean-up: the model file, its .part and .part.broken siblings, the model record,
// the extracted model folder, the runtime folder and the pack archive. Stops at the first
// failure with its text; what was deleted before stays deleted. Logs and other profiles' files
// are left alone.
[[nodiscard]] std::expected<void, std::string> clean_managed_rwkv_install_files(const ManagedRwkvPaths& paths,
                                                                                const platform::Environment& env);

// Feeds the file into `hasher` in 256 KiB pieces, testing `cancel` before each read; the bytes
// fed (also when the flag stopped it early), or the open or read error's text.
[[nodiscard]] std::expected<std::uint64_t, std::string> sha256_file(const std::filesystem::path& path,
                                                                    sha256::Hasher& hasher,
                                                                    const std::atomic<bool>* cancel);

// Each byte as two lower-case hex digits.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);

// The path's text with `suffix` appended to its last component.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// `env`'s current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (a clock before 1970 gives the epoch).
std::string format_utc_timestamp(const platform::Environment& env);

}  // namespace velmora::managed_rwkv
