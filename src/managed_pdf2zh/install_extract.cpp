#include "managed_pdf2zh/install_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "managed_pdf2zh/install_registry.h"
#include "platform/archive_reader.h"
#include "platform/install_io.h"
#include "platform/try.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

using archives::EntryType;

constexpr std::uint64_t kMaxMetadataBytes = 1048576;
// What a read the cancel flag broke says; the passes report the cancellation itself instead
// wherever they see the flag first.
constexpr std::string_view kCancelledRead = "PDF component extraction cancelled";
// The pack may come from a Windows packer: "\" separates, drives, shares and streams count.
constexpr archives::EntryNameRules kNameRules{};

using Status = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string cancelled() { return std::string(kInstallCancelledMessage); }

// What a preflight pass gathers; paths are normalised ("/"-joined plain components).
struct ArchivePreflight {
  explicit ArchivePreflight(const ArchiveExtractionLimits& limits) : tally(limits) {}
  std::vector<std::string> entries;  // regular files, hard links and directories, in order
  std::set<std::string> seen_paths;
  std::set<std::string> file_paths;              // regular files and hard links
  std::map<std::string, std::string> symlinks;   // path -> target as written
  std::map<std::string, std::string> hardlinks;  // path -> target as written
  archives::ExtractionTally tally;
};

// An entry path as a normalised relative path, or "archive 路径越界: <path>" (a prefix, a root
// or ".."), "archive 路径包含 Windows alternate stream: <path>" (":" in a name) or
// "archive 包含空路径。".
std::expected<std::string, std::string> sanitize_archive_path(std::string_view entry_path) {
  auto path = archives::normalise_entry_name(entry_path, kNameRules);
  if (path) return std::move(*path);
  switch (path.error()) {
    case archives::NameFault::Outside: return fail("archive 路径越界: " + std::string(entry_path));
    case archives::NameFault::AlternateStream:
      return fail("archive 路径包含 Windows alternate stream: " + std::string(entry_path));
    case archives::NameFault::Empty: break;
  }
  return fail(std::string("archive 包含空路径。"));
}

// The ZIP reader's own test on the raw name, before normalisation: no root, no prefix, and no
// ".." that climbs above the top.
bool zip_name_enclosed(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return false;
  if (archives::windows_prefix_length(raw) > 0 || (!raw.empty() && (raw[0] == '/' || raw[0] == '\\'))) return false;
  long depth = 0;
  for (std::string_view c : archives::split_components(raw, kNameRules)) {
    if (c == ".") continue;
    if (c == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// A hard link's target as written, for the lookup: "." in the middle dropped, a leading "."
// and every ".." kept, so "./a" and "x/../a" never match "a".
std::string target_as_written(std::string_view target) {
  std::vector<std::string_view> parts = archives::split_components(target, kNameRules);
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." && i > 0) continue;
    kept.push_back(parts[i]);
  }
  return archives::join_components(kept);
}

Status insert_unique_archive_path(ArchivePreflight& preflight, const std::string& path) {
  if (!preflight.seen_paths.insert(path).second) return fail("archive 包含重复路径: " + path);
  return {};
}

// Records a regular file (with its size) or a hard link (size 0) under the limits.
Status check_archive_limits(ArchivePreflight& pre, const std::string& path, std::uint64_t size) {
  VELMORA_TRY(insert_unique_archive_path(pre, path));
  VELMORA_TRY(pre.tally.check_file_size(path, size));
  VELMORA_TRY(pre.tally.add_declared_bytes(size));
  VELMORA_TRY(pre.tally.count_file());
  pre.file_paths.insert(path);
  pre.entries.push_back(path);
  return {};
}

Status check_archive_link_target(const std::string& link_path, std::string_view target, bool is_symlink) {
  switch (archives::classify_link_target(link_path, target, is_symlink, kNameRules)) {
    case archives::LinkTarget::Absolute:
      return fail("archive link 使用绝对目标: " + link_path + " -> " + std::string(target));
    case archives::LinkTarget::Outside: return fail("archive link 目标越界: " + std::string(target));
    case archives::LinkTarget::Inside:
    case archives::LinkTarget::AtRoot: break;
  }
  return {};
}

// After the pass: nothing below a symbolic link; every hard link names a regular file or another
// hard link of the archive, as written.
Status check_archive_link_path(const ArchivePreflight& pre) {
  if (!pre.symlinks.empty()) {
    for (const std::string& path : pre.entries) {
      for (std::size_t pos = path.rfind('/'); pos != std::string::npos && pos > 0; pos = path.rfind('/', pos - 1)) {
        if (pre.symlinks.contains(path.substr(0, pos))) return fail("archive 路径经过 symlink，拒绝解压: " + path);
      }
    }
  }
  for (const auto& [link, target] : pre.hardlinks) {
    const std::string key = target_as_written(target);
    const bool trusted = !pre.symlinks.contains(key) && (pre.file_paths.contains(key) || pre.hardlinks.contains(key));
    if (!trusted) return fail("archive hardlink 目标不是受信任的普通文件: " + link + " -> " + target);
  }
  return {};
}

Status create_archive_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("无法创建 archive 目录 " + parent.string() + ": " + ec.message());
  return {};
}

// Copies the current entry's data into a new file (never one that exists; 0755 when the entry
// had an execute bit, else 0644), bounded by its declared size and the limits.
std::expected<std::uint64_t, std::string> copy_entry(archives::ArchiveReader& reader, const fs::path& dest,
                                                     const std::string& path, std::uint64_t declared, bool executable,
                                                     archives::ExtractionTally& extracted,
                                                     const std::atomic<bool>& cancel) {
  VELMORA_TRY(create_archive_dir(dest));
  const install_io::EntryFile entry{.target = dest,
                                    .name = path,
                                    .mode = executable ? 0755u : 0644u,
                                    .exclusive = true,
                                    .allowance = std::min(declared, extracted.limits().max_single_file_bytes),
                                    .cancel = &cancel};
  auto written = install_io::write_entry_file(reader, entry, extracted);
  if (written) return *written;
  using Kind = install_io::EntryFault::Kind;
  switch (written.error().kind) {
    case Kind::Create: return fail("无法创建 archive 文件 " + dest.string() + ": " + written.error().cause);
    case Kind::Read: return fail("读取 archive 文件 " + path + " 失败: " + written.error().cause);
    case Kind::Limit: return fail(std::move(written).error().cause);
    case Kind::Cancelled: return fail(cancelled());
    case Kind::Write: break;
  }
  return fail("写入 archive 文件 " + path + " 失败: " + written.error().cause);
}

std::string size_mismatch(std::string_view kind, const std::string& path, std::uint64_t declared,
                          std::uint64_t written) {
  return std::string(kind) + " 文件大小不匹配: " + path + "（声明 " + std::to_string(declared) + "，实际 " +
         std::to_string(written) + "）。";
}

// ---- ZIP ----------------------------------------------------------------------------------

// libarchive does not recognise a ZIP archive without entries (only its end record): such an
// archive extracts nothing.
bool is_empty_zip(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size < 22 || size > 22 + 65535) return false;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  if (bytes.compare(0, 4, "PK\x05\x06") != 0) return false;
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  return u16(8) == 0 && u16(10) == 0 && 22 + u16(20) == size;
}

std::expected<archives::ArchiveReader, std::string> open_zip(const fs::path& path, const std::atomic<bool>& cancel) {
  if (::access(path.c_str(), R_OK) != 0) return fail("无法打开 ZIP: " + std::string(std::strerror(errno)));
  auto reader =
      archives::ArchiveReader::open_zip(path, archives::ZipReading::CentralDirectory, &cancel, kCancelledRead);
  if (!reader) return fail("无法读取 ZIP: " + reader.error());
  return reader;
}

struct ZipEntryInfo {
  std::string raw;
  std::string path;  // normalised
  std::uint64_t size = 0;
  bool symlink = false;
  bool executable = false;
};

// The cancel check, the next entry, the enclosed-name test and the normalised path: what both
// passes do before they look at an entry. The first header failure reads as a directory failure.
std::expected<std::optional<ZipEntryInfo>, std::string> next_checked_zip_entry(archives::ArchiveReader& reader,
                                                                               bool first,
                                                                               const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(cancelled());
  auto next = reader.next();
  if (!next) return fail((first ? "无法读取 ZIP: " : "无法读取 ZIP 目录项: ") + next.error());
  if (!*next) return std::optional<ZipEntryInfo>();
  const archives::Entry& e = **next;
  if (e.encrypted) return fail("无法读取 ZIP 目录项: encrypted entry");
  if (!e.name_decoded) return fail("无法读取 ZIP 目录项: entry name cannot be decoded");
  ZipEntryInfo info;
  info.raw = e.name;
  info.size = e.size.value_or(0);
  // libarchive reports a link only for entries a Unix host marked 0xA000; others never count.
  info.symlink = e.type == EntryType::Symlink;
  info.executable = (e.mode & 0111) != 0;
  if (!zip_name_enclosed(info.raw)) return fail("ZIP 包含越界路径: " + info.raw);
  VELMORA_TRY_ASSIGN(info.path, sanitize_archive_path(info.raw));
  return std::optional<ZipEntryInfo>(std::move(info));
}

bool zip_is_directory(const std::string& raw) { return !raw.empty() && (raw.back() == '/' || raw.back() == '\\'); }

std::expected<ArchiveExtractionStats, std::string> extract_zip(const fs::path& archive_path, const fs::path& staging,
                                                               const ArchiveExtractionLimits& limits,
                                                               const std::atomic<bool>& cancel) {
  ArchivePreflight pre(limits);
  if (is_empty_zip(archive_path)) return pre.tally.stats();
  {
    VELMORA_TRY_ASSIGN(archives::ArchiveReader zip, open_zip(archive_path, cancel));
    for (bool first = true;; first = false) {
      VELMORA_TRY_ASSIGN(const std::optional<ZipEntryInfo> entry, next_checked_zip_entry(zip, first, cancel));
      if (!entry) break;
      const std::string& path = entry->path;
      if (entry->symlink) return fail("ZIP 包含不允许的 symlink: " + path);
      if (zip_is_directory(entry->raw)) {
        VELMORA_TRY(insert_unique_archive_path(pre, path));
        pre.entries.push_back(path);
      } else {
        VELMORA_TRY(check_archive_limits(pre, path, entry->size));
      }
    }
  }
  VELMORA_TRY(check_archive_link_path(pre));

  VELMORA_TRY_ASSIGN(archives::ArchiveReader zip, open_zip(archive_path, cancel));
  archives::ExtractionTally extracted(limits);
  for (bool first = true;; first = false) {
    VELMORA_TRY_ASSIGN(const std::optional<ZipEntryInfo> entry, next_checked_zip_entry(zip, first, cancel));
    if (!entry) break;
    const std::string& path = entry->path;
    const fs::path dest = staging / path;
    if (zip_is_directory(entry->raw)) {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) return fail("无法创建 ZIP 目录 " + dest.string() + ": " + ec.message());
      continue;
    }
    VELMORA_TRY_ASSIGN(const std::uint64_t written,
                       copy_entry(zip, dest, path, entry->size, entry->executable, extracted, cancel));
    if (written != entry->size) return fail(size_mismatch("ZIP", path, entry->size, written));
  }
  if (extracted.written_bytes() != pre.tally.stats().unpacked_size_bytes) {
    return fail("ZIP 实际解压体积与预检结果不一致。");
  }
  return pre.tally.stats();
}

// ---- tar.gz -------------------------------------------------------------------------------

std::expected<archives::ArchiveReader, std::string> open_tar(const fs::path& path, const std::atomic<bool>& cancel) {
  auto reader = archives::ArchiveReader::open_tar_gz(path, &cancel, kCancelledRead);
  if (!reader) return fail("无法打开 tar.gz: " + reader.error());
  return reader;
}

// The next entry as the passes see it: the cancel check first, so that a read the flag broke
// reports the cancellation.
std::expected<std::optional<archives::Entry>, std::string> next_tar_entry(archives::ArchiveReader& reader,
                                                                          const std::atomic<bool>& cancel) {
  auto entry = reader.next();
  if (cancel.load()) return fail(cancelled());
  if (!entry) return fail("无法读取 tar.gz 目录项: " + entry.error());
  return entry;
}

std::uint64_t tar_size(const archives::Entry& e) { return e.size.value_or(0); }

std::expected<std::string, std::string> tar_entry_path(const archives::Entry& e) {
  if (!e.name_valid_utf8) return fail(std::string("tar.gz 路径无法解析: path is not valid UTF-8"));
  return sanitize_archive_path(e.name);
}

Status tar_link_no_data(const archives::Entry& e, const std::string& path) {
  if (tar_size(e) != 0) {
    return fail("tar.gz 目录或链接条目包含异常数据: " + path + " (" + std::to_string(tar_size(e)) + " bytes)");
  }
  return {};
}

std::expected<ArchivePreflight, std::string> tar_preflight(const fs::path& archive_path,
                                                           const ArchiveExtractionLimits& limits,
                                                           const std::atomic<bool>& cancel) {
  VELMORA_TRY_ASSIGN(archives::ArchiveReader reader, open_tar(archive_path, cancel));
  ArchivePreflight pre(limits);
  for (;;) {
    VELMORA_TRY_ASSIGN(const std::optional<archives::Entry> entry, next_tar_entry(reader, cancel));
    if (!entry) break;
    const archives::Entry& e = *entry;
    if (e.type == EntryType::Metadata) {
      if (tar_size(e) > kMaxMetadataBytes) {
        return fail("tar.gz metadata 超过安全上限（" + std::to_string(tar_size(e)) + " > " +
                    std::to_string(kMaxMetadataBytes) + " bytes）。");
      }
      continue;
    }
    VELMORA_TRY_ASSIGN(const std::string path, tar_entry_path(e));
    switch (e.type) {
      case EntryType::File: VELMORA_TRY(check_archive_limits(pre, path, tar_size(e))); break;
      case EntryType::Directory:
        VELMORA_TRY(tar_link_no_data(e, path));
        VELMORA_TRY(insert_unique_archive_path(pre, path));
        pre.entries.push_back(path);
        break;
      case EntryType::HardLink:
        VELMORA_TRY(tar_link_no_data(e, path));
        if (!e.link) return fail("tar.gz hardlink 缺少目标: " + path);
        VELMORA_TRY(check_archive_limits(pre, path, 0));
        VELMORA_TRY(check_archive_link_target(path, *e.link, false));
        pre.hardlinks.emplace(path, *e.link);
        break;
      case EntryType::Symlink:
        VELMORA_TRY(tar_link_no_data(e, path));
        if (!e.link) return fail("tar.gz symlink 缺少目标: " + path);
        VELMORA_TRY(insert_unique_archive_path(pre, path));
        VELMORA_TRY(pre.tally.count_symlink());
        VELMORA_TRY(check_archive_link_target(path, *e.link, true));
        pre.symlinks.emplace(path, *e.link);
        break;
      case EntryType::Other:
        return fail("tar.gz 包含不允许的目录项类型 " + std::to_string(static_cast<unsigned char>(e.tar_type)) + ": " +
                    path);
      case EntryType::Metadata: break;
    }
  }
  VELMORA_TRY(check_archive_link_path(pre));
  return pre;
}

std::expected<ArchiveExtractionStats, std::string> extract_tar_gz(const fs::path& archive_path, const fs::path& staging,
                                                                  const ArchiveExtractionLimits& limits,
                                                                  const std::atomic<bool>& cancel) {
  VELMORA_TRY_ASSIGN(const ArchivePreflight pre, tar_preflight(archive_path, limits, cancel));

  VELMORA_TRY_ASSIGN(archives::ArchiveReader reader, open_tar(archive_path, cancel));
  archives::ExtractionTally extracted(limits);
  std::vector<std::pair<std::string, std::string>> deferred_hard;
  std::vector<std::pair<std::string, std::string>> deferred_sym;
  for (;;) {
    VELMORA_TRY_ASSIGN(const std::optional<archives::Entry> entry, next_tar_entry(reader, cancel));
    if (!entry) break;
    const archives::Entry& e = *entry;
    if (e.type == EntryType::Metadata) continue;
    VELMORA_TRY_ASSIGN(const std::string path, tar_entry_path(e));
    const fs::path dest = staging / path;
    switch (e.type) {
      case EntryType::File: {
        VELMORA_TRY_ASSIGN(const std::uint64_t written,
                           copy_entry(reader, dest, path, tar_size(e), (e.mode & 0111) != 0, extracted, cancel));
        if (written != tar_size(e)) return fail(size_mismatch("tar.gz", path, tar_size(e), written));
        break;
      }
      case EntryType::Directory: {
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) return fail("无法创建 tar.gz 目录 " + dest.string() + ": " + ec.message());
        break;
      }
      case EntryType::HardLink: {
        auto it = pre.hardlinks.find(path);
        if (it == pre.hardlinks.end()) return fail(std::string("tar.gz hardlink 与预检结果不一致。"));
        deferred_hard.emplace_back(path, it->second);
        break;
      }
      case EntryType::Symlink: {
        auto it = pre.symlinks.find(path);
        if (it == pre.symlinks.end()) return fail(std::string("tar.gz symlink 与预检结果不一致。"));
        deferred_sym.emplace_back(path, it->second);
        break;
      }
      case EntryType::Other:
      case EntryType::Metadata: break;
    }
  }
  if (extracted.written_bytes() != pre.tally.stats().unpacked_size_bytes) {
    return fail("tar.gz 实际解压体积与预检结果不一致。");
  }

  // Hard links: a link to a link waits for a later sweep; a sweep that makes none is a cycle.
  std::vector<std::pair<std::string, std::string>> pending = std::move(deferred_hard);
  while (!pending.empty()) {
    std::vector<std::pair<std::string, std::string>> left;
    for (auto& [link, target] : pending) {
      if (cancel.load()) return fail(cancelled());
      const fs::path source = staging / target_as_written(target);
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
        left.emplace_back(std::move(link), std::move(target));
        continue;
      }
      const fs::path dest = staging / link;
      VELMORA_TRY(create_archive_dir(dest));
      fs::create_hard_link(source, dest, ec);
      if (ec)
        return fail("无法创建 archive hardlink " + dest.string() + " -> " + source.string() + ": " + ec.message());
    }
    if (left.size() == pending.size()) return fail(std::string("archive hardlink 目标链无法解析。"));
    pending = std::move(left);
  }

  for (const auto& [link, target] : deferred_sym) {
    if (cancel.load()) return fail(cancelled());
    const fs::path dest = staging / link;
    VELMORA_TRY(create_archive_dir(dest));
    return fail("当前平台不允许 PDF 组件 archive symlink: " + dest.string());
  }
  return pre.tally.stats();
}

}  // namespace

ArchiveExtractionLimits extraction_limits_for(const Pdf2zhPackProfile& profile) {
  if (profile.platform_os == "linux") return {1555956170, 24809, 2048, 268435456};
  return {3221225472, 50000, 2048, 536870912};
}

std::expected<ArchiveExtractionStats, std::string> extract_pdf2zh_archive(const fs::path& archive_path,
                                                                          const fs::path& staging,
                                                                          std::string_view pack_filename,
                                                                          const ArchiveExtractionLimits& limits,
                                                                          const std::atomic<bool>& cancel) {
  const archives::Utf8LocaleScope utf8;
  if (pack_filename.ends_with(".zip")) return extract_zip(archive_path, staging, limits, cancel);
  if (pack_filename.ends_with(".tar.gz") || pack_filename.ends_with(".tgz")) {
    return extract_tar_gz(archive_path, staging, limits, cancel);
  }
  return fail("不支持的 PDF 组件 archive 格式: " + std::string(pack_filename));
}

}  // namespace velmora::managed_pdf2zh
