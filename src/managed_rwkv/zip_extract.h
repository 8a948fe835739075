// zip_extract.h: unpack one ZIP archive of a runtime profile into a folder, through the one
// archive extractor of both installers (platform/archive_extract.h).
//
// A top folder that every entry shares is dropped, so its contents land directly in the
// destination. An archive holding a name that could reach outside the destination (a root, a
// drive or share prefix, "..", a stream), two entries of one path, or a link is refused whole,
// before anything is written; so is one whose declared sizes or counts pass the caller's limits,
// and the bytes actually unpacked are held to them while writing, so a small archive cannot fill
// the disk. Files get mode 0644, or 0755 when the archive gives the owner the execute bit;
// setuid, setgid and sticky bits are never set. Nothing is ever written through a link.
// Synchronous; keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/archive_policy.h"
#include "platform/environment.h"

namespace velmora::managed_rwkv {

using ZipLimits = archives::ExtractionLimits;

// A runtime pack: a server program and its libraries.
ZipLimits runtime_pack_zip_limits();
// A model shipped as a ZIP archive of `model_size_bytes` (the archive's own size).
ZipLimits model_zip_limits(std::uint64_t model_size_bytes);

// Unpacks `archive` into `destination` (created with its parents, also for an empty archive).
// The first failure (open, directory, an unsafe, encrypted or unsupported entry, a checksum, a
// limit, a file write) ends it with its text; what was written before stays. A success is on
// the disk, flushed through `env`.
[[nodiscard]] std::expected<void, std::string> extract_zip_archive(
    const std::filesystem::path& archive, const std::filesystem::path& destination, const ZipLimits& limits,
    const platform::Environment& env = platform::process_environment());

}  // namespace velmora::managed_rwkv
