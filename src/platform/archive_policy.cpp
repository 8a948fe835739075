/*
 * Judges archive names and link targets as text, and keeps the running counts that an extraction
 * is held to. The text functions share two helpers, one that measures a Windows prefix and one
 * that cuts a path into components; prefixes and leading separators have to be tested before the
 * cut, because cutting drops them. Only lies_below_link asks the disk. The tally keeps declared
 * and written bytes in separate totals under the same limit, so data that outgrows its declaration
 * is still caught.
 */
#include "platform/archive_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace velmora::archives {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using Status = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string over(std::uint64_t value, std::uint64_t limit) {
  return std::to_string(value) + " > " + std::to_string(limit);
}

}  // namespace

std::string join_components(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// "\\server\share\x" gives 14: the scan stops at the separator after the share and leaves it for
// the caller to test. "C:x" gives 2 although no separator follows, and so does a lone "//".
std::size_t windows_prefix_length(std::string_view p) {
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') return 2;
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !sep(p[i])) ++i;  // server
    if (i < p.size()) ++i;
    while (i < p.size() && !sep(p[i])) ++i;  // share
    return i;
  }
  return 0;
}

// The views point into the caller's text, which must outlive them. Repeated and trailing
// separators yield nothing: "a//b\c/" gives a, b and c.
std::vector<std::string_view> split_components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && is_separator(p[i])) ++i;
    const std::size_t start = i;
    while (i < p.size() && !is_separator(p[i])) ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

std::expected<std::string, NameFault> normalise_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(NameFault::Outside);
  // Tested on the raw name, since the split would turn "/a" into a harmless looking "a".
  if (!name.empty() && is_separator(name[0])) return std::unexpected(NameFault::Outside);
  if (windows_prefix_length(name) > 0) return std::unexpected(NameFault::Outside);
  std::vector<std::string_view> kept;
  for (std::string_view c : split_components(name)) {
    // Refused even where it would stay inside, as in "a/../b", so a kept name never has to be
    // resolved.
    if (c == "..") return std::unexpected(NameFault::Outside);
    if (c == ".") continue;
    // "C:x" has already been refused as a prefix; "a/C:x" gets this far.
    if (c.find(':') != std::string_view::npos) return std::unexpected(NameFault::AlternateStream);
    kept.push_back(c);
  }
  if (kept.empty()) return std::unexpected(NameFault::Empty);
  return join_components(kept);
}

LinkTarget classify_link_target(std::string_view link_path, std::string_view target, bool from_link_folder) {
  const std::size_t prefix = windows_prefix_length(target);
  if (prefix > 0 && prefix < target.size() && is_separator(target[prefix])) return LinkTarget::Absolute;
  // A share prefix holds its own separators: "\\server\share\x" is absolute too.
  if (prefix > 2 && is_separator(target[0])) return LinkTarget::Absolute;
  // Left over here are a drive with no separator after it, such as "C:x", and a bare "//".
  if (prefix > 0) return LinkTarget::Outside;
  if (!target.empty() && is_separator(target[0])) return LinkTarget::Outside;
  // Components act as a stack. For the link "a/b/l" it starts as a, b: "../c" ends as a, c
  // (Inside), "../.." empties it (AtRoot), and a third ".." finds nothing to pop (Outside).
  std::vector<std::string_view> resolved;
  if (from_link_folder) {
    resolved = split_components(link_path);
    if (!resolved.empty()) resolved.pop_back();
  }
  for (std::string_view c : split_components(target)) {
    if (c == ".") continue;
    if (c == "..") {
      // Fails at once, even if later components would lead back in.
      if (resolved.empty()) return LinkTarget::Outside;
      resolved.pop_back();
    } else {
      resolved.push_back(c);
    }
  }
  return resolved.empty() ? LinkTarget::AtRoot : LinkTarget::Inside;
}

// Uses lstat because stat would follow the link and report its target instead. The root itself is
// not examined. `relative` must not be absolute, or "/=" would replace the root.
bool lies_below_link(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const fs::path& part : relative) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;  // missing from here on: nothing to follow
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// The count is raised before it is compared, so it stays raised after a refusal. A limit of 0
// allows none; it does not mean unlimited.
Status ExtractionTally::count_symlink() {
  if (stats_.symlink_count == kU64Max) return fail("archive symlink 数计算溢出。");
  ++stats_.symlink_count;
  if (stats_.symlink_count > limits_.max_symlink_count) {
    return fail("archive symlink 数超过安全上限（" + over(stats_.symlink_count, limits_.max_symlink_count) + "）。");
  }
  return {};
}

Status ExtractionTally::count_file() {
  if (stats_.file_count == kU64Max) return fail("archive 文件数计算溢出。");
  ++stats_.file_count;
  if (stats_.file_count > limits_.max_file_count) {
    return fail("archive 文件数超过安全上限（" + over(stats_.file_count, limits_.max_file_count) + "）。");
  }
  return {};
}

Status ExtractionTally::check_file_size(std::string_view name, std::uint64_t size) const {
  if (size > limits_.max_single_file_bytes) {
    return fail("archive 单文件超过安全上限: " + std::string(name) + " (" + over(size, limits_.max_single_file_bytes) +
                " bytes)");
  }
  return {};
}

Status ExtractionTally::add_declared_bytes(std::uint64_t size) {
  // Compared by subtraction, because the sum itself would wrap round to a small number and pass.
  if (stats_.unpacked_size_bytes > kU64Max - size) return fail("archive 解压体积计算溢出。");
  stats_.unpacked_size_bytes += size;
  stats_.largest_file_bytes = std::max(stats_.largest_file_bytes, size);
  if (stats_.unpacked_size_bytes > limits_.max_unpacked_bytes) {
    return fail("archive 解压体积超过安全上限（" + over(stats_.unpacked_size_bytes, limits_.max_unpacked_bytes) +
                " bytes）。");
  }
  return {};
}

// The file's own count is settled first: with 90 bytes so far, 20 more and an allowance of 100,
// `file_bytes` becomes 110 and the call fails before the overall total is touched.
Status ExtractionTally::add_written(std::string_view name, std::uint64_t& file_bytes, std::uint64_t n,
                                    std::uint64_t allowance) {
  if (file_bytes > kU64Max - n) return fail("archive 单文件体积计算溢出。");
  file_bytes += n;
  if (file_bytes > allowance) return fail("archive 单文件超过声明或安全上限: " + std::string(name));
  if (written_ > kU64Max - n) return fail("archive 解压体积计算溢出。");
  written_ += n;
  if (written_ > limits_.max_unpacked_bytes) {
    return fail("archive 实际解压体积超过安全上限（" + over(written_, limits_.max_unpacked_bytes) + " bytes）。");
  }
  return {};
}

}  // namespace velmora::archives
