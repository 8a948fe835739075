// zip_extract.h: unpack one ZIP archive into a folder, safely.
//
// A top folder that every entry shares is dropped, so its contents land directly in the
// destination. Entries whose names could reach outside the destination (a leading "/" or "\",
// "..", a drive prefix) are skipped. Files get mode 0644, or 0755 when the archive gives the
// owner the execute bit; setuid, setgid and sticky bits are never set. Symbolic links are made in
// a last pass, only when their target stays inside the destination; other links (hard links,
// escaping targets) are skipped like unsafe names. Nothing is ever written through a link.
// Synchronous; keeps no state.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmora::managed_rwkv {

// Unpacks `archive` into `destination` (created with its parents, also for an empty archive).
// The first failure (open, directory, an encrypted or unsupported entry, a checksum, a file
// write) ends it with its text; what was written before stays.
[[nodiscard]] std::expected<void, std::string> extract_zip_archive(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& destination);

}  // namespace velmora::managed_rwkv
