// archive_policy.h: the one extraction policy of both installers' archives: which names are
// unsafe, where a link's target leads, whether a path lies below a link on disk, and the size and
// count limits with their texts. An archive may come from a Windows packer, so the names are read
// with Windows rules: "\" separates components as "/" does, "C:" and "\\server\share" prefixes
// make a path absolute, and a ":" inside a component names an alternate data stream (refused).
// Whether a made link still stays inside once the system follows it is paths::resolves_within
// (path_containment.h). Stateless but for a tally's counters; no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::archives {

enum class NameFault : std::uint8_t {
  Outside,          // a root, a prefix, a NUL or a ".." component
  AlternateStream,  // ":" in a component
  Empty,            // nothing left once "." and separators are dropped
};

// `name` as a relative path of plain components joined by "/" ("." dropped), or why not.
[[nodiscard]] std::expected<std::string, NameFault> normalise_entry_name(std::string_view name);

// The length of a drive ("C:") or share ("\\server\share", "//server/share") prefix; 0 when
// there is none.
std::size_t windows_prefix_length(std::string_view path);

// The non-empty components of `path`, split at "/" and "\".
std::vector<std::string_view> split_components(std::string_view path);
// `parts` joined by "/".
std::string join_components(const std::vector<std::string_view>& parts);

enum class LinkTarget : std::uint8_t {
  Inside,    // below the extraction folder
  AtRoot,    // the extraction folder itself
  Absolute,  // a drive or share prefix followed by a separator, or a share
  Outside,   // a leading separator, a bare prefix, or ".." past the folder
};

// Where `target`, as written, leads: from the folder that holds `link_path` (a symbolic link) or
// from the extraction folder (a hard link, `from_link_folder` false). Textual only: links
// already on disk are not followed.
LinkTarget classify_link_target(std::string_view link_path, std::string_view target, bool from_link_folder);

// Whether any existing component from `root` down to `root / relative` (that one included) is a
// symbolic link, so that writing there could land elsewhere. Looks at the disk now.
bool lies_below_link(const std::filesystem::path& root, const std::filesystem::path& relative);

struct ExtractionLimits {
  std::uint64_t max_unpacked_bytes = 0;
  std::uint64_t max_file_count = 0;  // regular files (and hard links, where an installer keeps them)
  std::uint64_t max_symlink_count = 0;
  std::uint64_t max_single_file_bytes = 0;
};

struct ExtractionStats {
  std::uint64_t unpacked_size_bytes = 0;  // declared
  std::uint64_t file_count = 0;
  std::uint64_t symlink_count = 0;
  std::uint64_t largest_file_bytes = 0;
  bool operator==(const ExtractionStats&) const = default;
};

// Counts what the entries declare and what is written against the limits; each check fails
// with its text ("archive 文件数超过安全上限（5 > 4）。" and the like). Callers call the checks
// in their own order.
class ExtractionTally {
 public:
  explicit ExtractionTally(const ExtractionLimits& limits) : limits_(limits) {}

  const ExtractionLimits& limits() const { return limits_; }
  const ExtractionStats& stats() const { return stats_; }
  std::uint64_t written_bytes() const { return written_; }

  std::expected<void, std::string> count_symlink();
  std::expected<void, std::string> count_file();
  // A file's declared size against the single-file limit; counts nothing.
  std::expected<void, std::string> check_file_size(std::string_view name, std::uint64_t size) const;
  // Adds a declared size to the total (and the largest), then checks the total.
  std::expected<void, std::string> add_declared_bytes(std::uint64_t size);
  // `n` more bytes written to entry `name`, which had `file_bytes` (updated here); the file may
  // not pass `allowance`, nor everything written the total limit.
  std::expected<void, std::string> add_written(std::string_view name, std::uint64_t& file_bytes, std::uint64_t n,
                                               std::uint64_t allowance);

 private:
  ExtractionLimits limits_;
  ExtractionStats stats_;
  std::uint64_t written_ = 0;
};

}  // namespace velmora::archives
