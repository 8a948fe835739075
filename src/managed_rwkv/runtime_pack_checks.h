// runtime_pack_checks.h: what an unpacked runtime pack must hold, the llama.cpp runtime's own
// device listing, and the runtime install record manifest.json. All synchronous.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "managed_rwkv/runtime_environment.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_profile.h"
#include "platform/environment.h"
#include "platform/install_io.h"

namespace velmora::managed_rwkv {

[[nodiscard]] std::expected<void, std::string> check_runtime_pack_layout(const ManagedRwkvPaths& paths,
                                                                         const ManagedRwkvRuntimeProfile& profile);

// Runs the sidecar with "--list-devices" (killed when it passes the device listing limit of
// `limits`) and passes when its output names "Vulkan". Profiles of other kinds pass unchecked.
[[nodiscard]] std::expected<void, std::string> check_llama_cpp_runtime_layout(const ManagedRwkvPaths& paths,
                                                                              const ManagedRwkvRuntimeProfile& profile,
                                                                              const DownloadTimeouts& limits,
                                                                              const platform::Environment& env);

// What the runtime folder holds, as its record counts it: every file but the record's own (and
// its temporaries), by name, with their bytes once a file.
[[nodiscard]] std::expected<install_io::FolderTally, std::string> runtime_pack_tally(
    const std::filesystem::path& runtime_dir);

// Nothing, or why the runtime folder's files are not those its record counted ("运行包文件与安装
// 记录不符…": fewer files or fewer bytes). A folder without a record passes (its layout alone decides); a record from
// before the counts has the runtime program checked for being empty.
[[nodiscard]] std::expected<void, std::string> check_runtime_pack_files(const ManagedRwkvPaths& paths);

// Also records runtime_pack_tally of the folder, which the record is written into.
[[nodiscard]] std::expected<void, std::string> write_runtime_manifest(
    const ManagedRwkvPaths& paths, const ManagedRwkvRuntimeProfile& profile, const std::string& source,
    std::uint64_t expected_size, const std::string& expected_sha256, const platform::Environment& env);

}  // namespace velmora::managed_rwkv
