// install_extract.h: safe extraction of the engine pack archive (ZIP or tar.gz, chosen by the
// pack file name) into an empty staging folder. A preflight pass reads what the entries declare
// and applies every rule before anything is written: paths stay inside the folder, no two
// entries share a path, nothing lies below a link, links lead nowhere outside, no entry kind a
// pack never needs, and the caller's limits hold. Then the extraction pass writes the entries,
// hard links after everything else; a symbolic link always ends the extraction, since this
// system creates none. Blocking; cancellable through the installation's flag before every entry,
// every read and every deferred link. It deletes nothing, on success or failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "managed_pdf2zh/pack_paths.h"

namespace velmora::managed_pdf2zh {

struct ArchiveExtractionLimits {
  std::uint64_t max_unpacked_bytes = 0;
  std::uint64_t max_file_count = 0;  // regular files and hard links together
  std::uint64_t max_symlink_count = 0;
  std::uint64_t max_single_file_bytes = 0;
};

struct ArchiveExtractionStats {
  std::uint64_t unpacked_size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t symlink_count = 0;
  std::uint64_t largest_file_bytes = 0;
  bool operator==(const ArchiveExtractionStats&) const = default;
};

// The limits the install flow passes: tighter ones for a "linux" profile.
ArchiveExtractionLimits extraction_limits_for(const Pdf2zhPackProfile& profile);

// What a preflight pass gathers; paths are normalised ("/"-joined plain components).
struct ArchivePreflight {
  std::vector<std::string> entries;  // regular files, hard links and directories, in order
  std::set<std::string> seen_paths;
  std::set<std::string> file_paths;               // regular files and hard links
  std::map<std::string, std::string> symlinks;    // path -> target as written
  std::map<std::string, std::string> hardlinks;   // path -> target as written
  ArchiveExtractionStats stats;
};

// An entry path as a normalised relative path, or "archive 路径越界: <path>" (a prefix, a root
// or ".."), "archive 路径包含 Windows alternate stream: <path>" (":" in a name) or
// "archive 包含空路径。". "/" and "\" both separate.
std::expected<std::string, std::string> sanitize_archive_path(std::string_view entry_path);

std::expected<void, std::string> insert_unique_archive_path(ArchivePreflight& preflight, const std::string& path);
// Records a regular file (with its size) or a hard link (size 0) under the limits.
std::expected<void, std::string> check_archive_limits(ArchivePreflight& preflight, const std::string& path,
                                                      std::uint64_t size, const ArchiveExtractionLimits& limits);
std::expected<void, std::string> check_archive_link_target(const std::string& link_path, std::string_view target,
                                                           bool is_symlink);
// After the pass: nothing below a symbolic link; every hard link names a regular file or another
// hard link of the archive, as written.
std::expected<void, std::string> check_archive_link_path(const ArchivePreflight& preflight);

std::expected<ArchiveExtractionStats, std::string> extract_pdf2zh_archive(const std::filesystem::path& archive,
                                                                         const std::filesystem::path& staging,
                                                                         std::string_view pack_filename,
                                                                         const ArchiveExtractionLimits& limits,
                                                                         const std::atomic<bool>& cancel);

}  // namespace velmora::managed_pdf2zh
