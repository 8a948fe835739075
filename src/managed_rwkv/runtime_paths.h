// runtime_paths.h: where a runtime profile's files live under the local data folder, whether
// its runtime pack is complete on disk, and the start-up removal of retired model files.
// Nothing here keeps state; the paths are recomputed on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "managed_rwkv/runtime_profile.h"

namespace velmora::app {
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
std::expected<ManagedRwkvPaths, std::string> resolve_managed_rwkv_paths(const app::AppHandle& app,
                                                                        const ManagedRwkvRuntimeProfile& profile);

// Whether the profile's runtime pack is usable on disk. Links are not followed: a link to a
// folder counts as neither a file nor a folder.
bool runtime_pack_complete(const ManagedRwkvPaths& paths, const ManagedRwkvRuntimeProfile& profile);

// Whether the profile's model is on disk: the extraction folder for a ZIP model, else the model
// file as a regular file (a folder of that name does not count).
bool model_present(const ManagedRwkvPaths& paths, const ManagedRwkvRuntimeProfile& profile);

// Removes the retired files and folders of the legacy table under the local data folder and
// reports each on standard error with the tag "[rwkv-migrate]". Never fails; returns the bytes
// reclaimed. `local_dir` is the folder, or the shell's error when it cannot be resolved.
std::uint64_t run_legacy_rwkv_migrations(const std::expected<std::filesystem::path, std::string>& local_dir);
std::uint64_t run_legacy_rwkv_migrations(const app::AppHandle& app);

}  // namespace velmora::managed_rwkv
