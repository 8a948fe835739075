// install_files.h: file steps the runtime installation shares: a whole file replaced through a
// temporary sibling, a copy fed into a digest as it goes, and a staged folder moved into place.
// The file writing itself is the installers' shared one (platform/install_io.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/sha256.h"

namespace velmora::managed_rwkv {

// Replaces `target` with `bytes` through the environment's file replacement; on error the
// target is unchanged. The error is the system's text (or the full disk's).
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                            const platform::Environment& env);

// Copies `from` over `to` in 256 KiB pieces, feeding each into `hasher` when given and calling
// `on_bytes` with the total so far. Stops early (returning the bytes copied) when `cancel` is
// set before a piece. The error is the system's text.
[[nodiscard]] std::expected<std::uint64_t, std::string> copy_file_hashed(
    const std::filesystem::path& from, const std::filesystem::path& to, sha256::Hasher* hasher,
    const std::atomic<bool>* cancel, const std::function<void(std::uint64_t)>& on_bytes = {});

// The system's text for an errno value.
std::string errno_text(int err);

// The sibling a folder is unpacked into before it counts as installed: "<folder>.staging".
std::filesystem::path staging_sibling(const std::filesystem::path& folder);

// Removes `folder` with its contents when it is there (errors ignored).
void remove_folder_quietly(const std::filesystem::path& folder, const platform::Environment& env);

// What a killed installation leaves below `root_dir` (LOCAL/managed-rwkv), swept at start under
// the data folder's lock, when no installation runs: the staging siblings of runtime and model
// folders ("<folder>.staging") and the temporary siblings of install records
// ("manifest.json.tmp" of earlier versions, "manifest.json.<pid>-<n>-<hex>.tmp"). Resumable downloads (".part") stay.
// Returns the entries removed.
int sweep_interrupted_rwkv_install(const std::filesystem::path& root_dir, const platform::Environment& env);

}  // namespace velmora::managed_rwkv
