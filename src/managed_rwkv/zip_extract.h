// zip_extract.h: unpack one ZIP archive into a folder, safely.
//
// A top folder that every entry shares is dropped, so its contents land directly in the
// destination. Entries whose names could reach outside the destination (a leading "/" or "\",
// "..", a drive prefix) are skipped. Files get mode 0644, or 0755 when the archive gives the
// owner the execute bit; setuid, setgid and sticky bits are never set. Symbolic links are made in
// a last pass, only when their target stays inside the destination; other links (hard links,
// escaping targets, also through a chain of links) are skipped like unsafe names. Nothing is
// ever written through a link. The sizes and counts the entries declare are checked against the
// caller's limits before anything is written, and the bytes actually unpacked while writing, so
// a small archive cannot fill the disk. Synchronous; keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/archive_policy.h"

namespace velmora::managed_rwkv {

using ZipLimits = archives::ExtractionLimits;

// A runtime pack: a server program and its libraries.
ZipLimits runtime_pack_zip_limits();
// A model shipped as a ZIP archive of `model_size_bytes` (the archive's own size).
ZipLimits model_zip_limits(std::uint64_t model_size_bytes);

// Unpacks `archive` into `destination` (created with its parents, also for an empty archive).
// The first failure (open, directory, an encrypted or unsupported entry, a checksum, a limit, a
// file write) ends it with its text; what was written before stays.
[[nodiscard]] std::expected<void, std::string> extract_zip_archive(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& destination,
                                                                   const ZipLimits& limits);

}  // namespace velmora::managed_rwkv
