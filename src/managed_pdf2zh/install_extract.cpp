#include "managed_pdf2zh/install_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/install_tar_reader.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxMetadataBytes = 1048576;
constexpr std::size_t kCopyBuffer = 65536;

using Status = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive ("C:") or a share ("\\server\share", "//server/share") at the start.
std::size_t prefix_length(std::string_view p) {
  if (p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') return 2;
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !is_separator(p[i])) ++i;  // server
    if (i < p.size()) ++i;
    while (i < p.size() && !is_separator(p[i])) ++i;  // share
    return i;
  }
  return 0;
}

std::vector<std::string_view> split_components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && is_separator(p[i])) ++i;
    std::size_t start = i;
    while (i < p.size() && !is_separator(p[i])) ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string cancelled() { return std::string(kInstallCancelledMessage); }

// The ZIP reader's own test on the raw name, before normalisation.
bool zip_name_enclosed(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return false;
  if (prefix_length(raw) > 0 || (!raw.empty() && is_separator(raw[0]))) return false;
  long depth = 0;
  for (std::string_view c : split_components(raw)) {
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
  std::vector<std::string_view> parts = split_components(target);
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." && i > 0) continue;
    kept.push_back(parts[i]);
  }
  return join(kept, kept.size());
}

Status create_archive_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("无法创建 archive 目录 " + parent.string() + ": " + ec.message());
  return {};
}

// A new file, never one that exists; 0755 when the entry had an execute bit, else 0644.
std::expected<int, std::string> create_archive_file(const fs::path& path, bool executable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return fail("无法创建 archive 文件 " + path.string() + ": " + std::strerror(errno));
  return fd;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies one entry's data, bounded by its declared size and the limits. `read` fills a buffer
// and returns the count, 0 at the end of the entry, or the reader's error text.
template <class Read>
std::expected<std::uint64_t, std::string> copy_entry(const fs::path& dest, const std::string& path, std::uint64_t declared,
                                                     bool executable, const ArchiveExtractionLimits& limits,
                                                     std::uint64_t& extracted_total, const std::atomic<bool>& cancel,
                                                     Read&& read) {
  if (auto ok = create_archive_dir(dest); !ok) return std::unexpected(std::move(ok).error());
  auto fd = create_archive_file(dest, executable);
  if (!fd) return std::unexpected(std::move(fd).error());
  Fd file{*fd};
  const std::uint64_t allowance = std::min(declared, limits.max_single_file_bytes);
  std::uint64_t written = 0;
  static thread_local std::array<std::uint8_t, kCopyBuffer> buffer;
  for (;;) {
    if (cancel.load()) return fail(cancelled());
    auto n = read(buffer.data(), buffer.size());
    if (!n) return fail("读取 archive 文件 " + path + " 失败: " + n.error());
    if (*n == 0) break;
    if (written > kU64Max - *n) return fail("archive 单文件体积计算溢出。");
    written += *n;
    if (written > allowance) return fail("archive 单文件超过声明或安全上限: " + path);
    if (extracted_total > kU64Max - *n) return fail("archive 解压体积计算溢出。");
    extracted_total += *n;
    if (extracted_total > limits.max_unpacked_bytes) {
      return fail("archive 实际解压体积超过安全上限（" + std::to_string(extracted_total) + " > " +
                  std::to_string(limits.max_unpacked_bytes) + " bytes）。");
    }
    const std::uint8_t* p = buffer.data();
    std::size_t left = *n;
    while (left > 0) {
      ssize_t w = ::write(file.fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("写入 archive 文件 " + path + " 失败: " + std::strerror(w < 0 ? errno : ENOSPC));
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return fail("写入 archive 文件 " + path + " 失败: " + std::strerror(errno));
  }
  file.fd = -1;
  return written;
}

std::string size_mismatch(std::string_view kind, const std::string& path, std::uint64_t declared,
                          std::uint64_t written) {
  return std::string(kind) + " 文件大小不匹配: " + path + "（声明 " + std::to_string(declared) + "，实际 " +
         std::to_string(written) + "）。";
}

// ---- ZIP, through libarchive --------------------------------------------------------------

struct ZipArchive {
  archive* a = nullptr;
  ~ZipArchive() {
    if (a != nullptr) archive_read_free(a);
  }
};

std::string archive_error(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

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

std::expected<std::unique_ptr<ZipArchive>, std::string> open_zip(const fs::path& path) {
  if (::access(path.c_str(), R_OK) != 0) return fail("无法打开 ZIP: " + std::string(std::strerror(errno)));
  auto z = std::make_unique<ZipArchive>();
  z->a = archive_read_new();
  archive_read_support_format_zip_seekable(z->a);
  if (archive_read_open_filename(z->a, path.c_str(), 65536) != ARCHIVE_OK) {
    return fail("无法读取 ZIP: " + archive_error(z->a));
  }
  return z;
}

struct ZipEntryInfo {
  std::string raw;
  std::string path;  // normalised
  std::uint64_t size = 0;
  bool symlink = false;
  bool executable = false;
};

// The next entry, none at the end; the first header failure reads as a directory failure.
std::expected<std::optional<ZipEntryInfo>, std::string> next_zip_entry(archive* a, bool first) {
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<ZipEntryInfo>();
  if (rc < ARCHIVE_WARN) {
    return fail((first ? "无法读取 ZIP: " : "无法读取 ZIP 目录项: ") + archive_error(a));
  }
  if (archive_entry_is_encrypted(e)) return fail("无法读取 ZIP 目录项: encrypted entry");
  ZipEntryInfo info;
  const char* name = archive_entry_pathname_utf8(e);
  if (name == nullptr) name = archive_entry_pathname(e);
  if (name == nullptr) return fail("无法读取 ZIP 目录项: entry name cannot be decoded");
  info.raw = name;
  info.size = archive_entry_size(e) > 0 ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
  // libarchive reports a link only for entries a Unix host marked 0xA000; others never count.
  info.symlink = archive_entry_filetype(e) == AE_IFLNK;
  info.executable = (archive_entry_perm(e) & 0111) != 0;
  return std::optional<ZipEntryInfo>(std::move(info));
}

// The cancel check, the next entry, the enclosed-name test and the normalised path: what both
// passes do before they look at an entry.
std::expected<std::optional<ZipEntryInfo>, std::string> next_checked_zip_entry(archive* a, bool first,
                                                                               const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(cancelled());
  auto entry = next_zip_entry(a, first);
  if (!entry || !*entry) return entry;
  ZipEntryInfo& info = **entry;
  if (!zip_name_enclosed(info.raw)) return fail("ZIP 包含越界路径: " + info.raw);
  auto path = sanitize_archive_path(info.raw);
  if (!path) return std::unexpected(std::move(path).error());
  info.path = std::move(*path);
  return entry;
}

bool zip_is_directory(const std::string& raw) { return !raw.empty() && is_separator(raw.back()); }

std::expected<ArchiveExtractionStats, std::string> extract_zip(const fs::path& archive_path, const fs::path& staging,
                                                              const ArchiveExtractionLimits& limits,
                                                              const std::atomic<bool>& cancel) {
  ArchivePreflight pre;
  if (is_empty_zip(archive_path)) return pre.stats;
  {
    auto zip = open_zip(archive_path);
    if (!zip) return std::unexpected(std::move(zip).error());
    for (bool first = true;; first = false) {
      auto entry = next_checked_zip_entry((*zip)->a, first, cancel);
      if (!entry) return std::unexpected(std::move(entry).error());
      if (!*entry) break;
      const ZipEntryInfo& info = **entry;
      const std::string* path = &info.path;
      if (info.symlink) return fail("ZIP 包含不允许的 symlink: " + *path);
      if (zip_is_directory(info.raw)) {
        if (auto ok = insert_unique_archive_path(pre, *path); !ok) return std::unexpected(std::move(ok).error());
        pre.entries.push_back(*path);
      } else if (auto ok = check_archive_limits(pre, *path, info.size, limits); !ok) {
        return std::unexpected(std::move(ok).error());
      }
    }
  }
  if (auto ok = check_archive_link_path(pre); !ok) return std::unexpected(std::move(ok).error());

  auto zip = open_zip(archive_path);
  if (!zip) return std::unexpected(std::move(zip).error());
  std::uint64_t extracted = 0;
  for (bool first = true;; first = false) {
    auto entry = next_checked_zip_entry((*zip)->a, first, cancel);
    if (!entry) return std::unexpected(std::move(entry).error());
    if (!*entry) break;
    const ZipEntryInfo& info = **entry;
    const std::string* path = &info.path;
    const fs::path dest = staging / *path;
    if (zip_is_directory(info.raw)) {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) return fail("无法创建 ZIP 目录 " + dest.string() + ": " + ec.message());
      continue;
    }
    archive* a = (*zip)->a;
    auto written = copy_entry(dest, *path, info.size, info.executable, limits, extracted, cancel,
                              [a](std::uint8_t* data, std::size_t size) -> std::expected<std::size_t, std::string> {
                                la_ssize_t n = archive_read_data(a, data, size);
                                if (n < 0) return std::unexpected(archive_error(a));
                                return static_cast<std::size_t>(n);
                              });
    if (!written) return std::unexpected(std::move(written).error());
    if (*written != info.size) return fail(size_mismatch("ZIP", *path, info.size, *written));
  }
  if (extracted != pre.stats.unpacked_size_bytes) return fail("ZIP 实际解压体积与预检结果不一致。");
  return pre.stats;
}

// ---- tar.gz, through our own reader -------------------------------------------------------

enum class TarKind { File, HardLink, SymLink, Directory, Metadata, Refused };

TarKind tar_kind(char type) {
  switch (type) {
    case '0':
    case '\0': return TarKind::File;
    case '1': return TarKind::HardLink;
    case '2': return TarKind::SymLink;
    case '5': return TarKind::Directory;
    case 'L':
    case 'K':
    case 'g':
    case 'x': return TarKind::Metadata;
    default: return TarKind::Refused;
  }
}

std::expected<TarReader, std::string> open_tar(const fs::path& path, const std::atomic<bool>& cancel) {
  auto stream = GzipStream::open(path, &cancel);
  if (!stream) return fail("无法打开 tar.gz: " + stream.error());
  return TarReader(std::move(*stream));
}

// The next entry as the passes see it: the cancel check first, so that a read the flag broke
// reports the cancellation.
std::expected<std::optional<TarEntry>, std::string> next_tar_entry(TarReader& reader, const std::atomic<bool>& cancel) {
  auto entry = reader.next();
  if (cancel.load()) return fail(cancelled());
  if (!entry) return fail("无法读取 tar.gz 目录项: " + entry.error());
  return entry;
}

std::expected<std::string, std::string> tar_entry_path(const TarEntry& e) {
  if (!e.path_valid_utf8) return fail(std::string("tar.gz 路径无法解析: path is not valid UTF-8"));
  return sanitize_archive_path(e.path);
}

Status tar_link_no_data(const TarEntry& e, const std::string& path) {
  if (e.size != 0) return fail("tar.gz 目录或链接条目包含异常数据: " + path + " (" + std::to_string(e.size) + " bytes)");
  return {};
}

std::expected<ArchivePreflight, std::string> tar_preflight(const fs::path& archive_path,
                                                           const ArchiveExtractionLimits& limits,
                                                           const std::atomic<bool>& cancel) {
  auto reader = open_tar(archive_path, cancel);
  if (!reader) return std::unexpected(std::move(reader).error());
  ArchivePreflight pre;
  for (;;) {
    auto entry = next_tar_entry(*reader, cancel);
    if (!entry) return std::unexpected(std::move(entry).error());
    if (!*entry) break;
    const TarEntry& e = **entry;
    const TarKind kind = tar_kind(e.type);
    if (kind == TarKind::Metadata) {
      if (e.size > kMaxMetadataBytes) {
        return fail("tar.gz metadata 超过安全上限（" + std::to_string(e.size) + " > " + std::to_string(kMaxMetadataBytes) +
                    " bytes）。");
      }
      continue;
    }
    auto path = tar_entry_path(e);
    if (!path) return std::unexpected(std::move(path).error());
    switch (kind) {
      case TarKind::File:
        if (auto ok = check_archive_limits(pre, *path, e.size, limits); !ok) return std::unexpected(std::move(ok).error());
        break;
      case TarKind::Directory:
        if (auto ok = tar_link_no_data(e, *path); !ok) return std::unexpected(std::move(ok).error());
        if (auto ok = insert_unique_archive_path(pre, *path); !ok) return std::unexpected(std::move(ok).error());
        pre.entries.push_back(*path);
        break;
      case TarKind::HardLink:
        if (auto ok = tar_link_no_data(e, *path); !ok) return std::unexpected(std::move(ok).error());
        if (!e.link) return fail("tar.gz hardlink 缺少目标: " + *path);
        if (auto ok = check_archive_limits(pre, *path, 0, limits); !ok) return std::unexpected(std::move(ok).error());
        if (auto ok = check_archive_link_target(*path, *e.link, false); !ok) return std::unexpected(std::move(ok).error());
        pre.hardlinks.emplace(*path, *e.link);
        break;
      case TarKind::SymLink: {
        if (auto ok = tar_link_no_data(e, *path); !ok) return std::unexpected(std::move(ok).error());
        if (!e.link) return fail("tar.gz symlink 缺少目标: " + *path);
        if (auto ok = insert_unique_archive_path(pre, *path); !ok) return std::unexpected(std::move(ok).error());
        if (pre.stats.symlink_count == kU64Max) return fail("archive symlink 数计算溢出。");
        ++pre.stats.symlink_count;
        if (pre.stats.symlink_count > limits.max_symlink_count) {
          return fail("archive symlink 数超过安全上限（" + std::to_string(pre.stats.symlink_count) + " > " +
                      std::to_string(limits.max_symlink_count) + "）。");
        }
        if (auto ok = check_archive_link_target(*path, *e.link, true); !ok) return std::unexpected(std::move(ok).error());
        pre.symlinks.emplace(*path, *e.link);
        break;
      }
      case TarKind::Refused:
        return fail("tar.gz 包含不允许的目录项类型 " + std::to_string(static_cast<unsigned char>(e.type)) + ": " + *path);
      case TarKind::Metadata: break;
    }
  }
  if (auto ok = check_archive_link_path(pre); !ok) return std::unexpected(std::move(ok).error());
  return pre;
}

std::expected<ArchiveExtractionStats, std::string> extract_tar_gz(const fs::path& archive_path, const fs::path& staging,
                                                                 const ArchiveExtractionLimits& limits,
                                                                 const std::atomic<bool>& cancel) {
  auto pre = tar_preflight(archive_path, limits, cancel);
  if (!pre) return std::unexpected(std::move(pre).error());

  auto reader = open_tar(archive_path, cancel);
  if (!reader) return std::unexpected(std::move(reader).error());
  std::uint64_t extracted = 0;
  std::vector<std::pair<std::string, std::string>> deferred_hard;
  std::vector<std::pair<std::string, std::string>> deferred_sym;
  for (;;) {
    auto entry = next_tar_entry(*reader, cancel);
    if (!entry) return std::unexpected(std::move(entry).error());
    if (!*entry) break;
    const TarEntry& e = **entry;
    const TarKind kind = tar_kind(e.type);
    if (kind == TarKind::Metadata) continue;
    auto path = tar_entry_path(e);
    if (!path) return std::unexpected(std::move(path).error());
    const fs::path dest = staging / *path;
    switch (kind) {
      case TarKind::File: {
        auto written = copy_entry(dest, *path, e.size, (e.mode & 0111) != 0, limits, extracted, cancel,
                                  [&](std::uint8_t* data, std::size_t size) { return reader->read_data(data, size); });
        if (!written) return std::unexpected(std::move(written).error());
        if (*written != e.size) return fail(size_mismatch("tar.gz", *path, e.size, *written));
        break;
      }
      case TarKind::Directory: {
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) return fail("无法创建 tar.gz 目录 " + dest.string() + ": " + ec.message());
        break;
      }
      case TarKind::HardLink: {
        auto it = pre->hardlinks.find(*path);
        if (it == pre->hardlinks.end()) return fail(std::string("tar.gz hardlink 与预检结果不一致。"));
        deferred_hard.emplace_back(*path, it->second);
        break;
      }
      case TarKind::SymLink: {
        auto it = pre->symlinks.find(*path);
        if (it == pre->symlinks.end()) return fail(std::string("tar.gz symlink 与预检结果不一致。"));
        deferred_sym.emplace_back(*path, it->second);
        break;
      }
      case TarKind::Refused:
      case TarKind::Metadata: break;
    }
  }
  if (extracted != pre->stats.unpacked_size_bytes) return fail("tar.gz 实际解压体积与预检结果不一致。");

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
      if (auto ok = create_archive_dir(dest); !ok) return std::unexpected(std::move(ok).error());
      fs::create_hard_link(source, dest, ec);
      if (ec) return fail("无法创建 archive hardlink " + dest.string() + " -> " + source.string() + ": " + ec.message());
    }
    if (left.size() == pending.size()) return fail(std::string("archive hardlink 目标链无法解析。"));
    pending = std::move(left);
  }

  for (const auto& [link, target] : deferred_sym) {
    if (cancel.load()) return fail(cancelled());
    const fs::path dest = staging / link;
    if (auto ok = create_archive_dir(dest); !ok) return std::unexpected(std::move(ok).error());
    return fail("当前平台不允许 PDF 组件 archive symlink: " + dest.string());
  }
  return pre->stats;
}

// libarchive decodes entry names through the thread's character type: make it UTF-8 for the
// extraction's thread only, and put the caller's back afterwards.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale_ != static_cast<locale_t>(0)) previous_ = ::uselocale(locale_);
  }
  ~Utf8LocaleScope() {
    if (locale_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }

 private:
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

ArchiveExtractionLimits extraction_limits_for(const Pdf2zhPackProfile& profile) {
  if (profile.platform_os == "linux") return {1555956170, 24809, 2048, 268435456};
  return {3221225472, 50000, 2048, 536870912};
}

std::expected<std::string, std::string> sanitize_archive_path(std::string_view entry_path) {
  const std::string shown(entry_path);
  if (prefix_length(entry_path) > 0 || (!entry_path.empty() && is_separator(entry_path[0])) ||
      entry_path.find('\0') != std::string_view::npos) {
    return fail("archive 路径越界: " + shown);
  }
  std::vector<std::string_view> kept;
  for (std::string_view c : split_components(entry_path)) {
    if (c == "..") return fail("archive 路径越界: " + shown);
    if (c == ".") continue;
    if (c.find(':') != std::string_view::npos) return fail("archive 路径包含 Windows alternate stream: " + shown);
    kept.push_back(c);
  }
  if (kept.empty()) return fail(std::string("archive 包含空路径。"));
  return join(kept, kept.size());
}

std::expected<void, std::string> insert_unique_archive_path(ArchivePreflight& preflight, const std::string& path) {
  if (!preflight.seen_paths.insert(path).second) return fail("archive 包含重复路径: " + path);
  return {};
}

std::expected<void, std::string> check_archive_limits(ArchivePreflight& pre, const std::string& path, std::uint64_t size,
                                                      const ArchiveExtractionLimits& limits) {
  if (auto ok = insert_unique_archive_path(pre, path); !ok) return ok;
  if (size > limits.max_single_file_bytes) {
    return fail("archive 单文件超过安全上限: " + path + " (" + std::to_string(size) + " > " +
                std::to_string(limits.max_single_file_bytes) + " bytes)");
  }
  ArchiveExtractionStats& s = pre.stats;
  if (s.unpacked_size_bytes > kU64Max - size) return fail(std::string("archive 解压体积计算溢出。"));
  s.unpacked_size_bytes += size;
  if (s.file_count == kU64Max) return fail(std::string("archive 文件数计算溢出。"));
  ++s.file_count;
  s.largest_file_bytes = std::max(s.largest_file_bytes, size);
  if (s.unpacked_size_bytes > limits.max_unpacked_bytes) {
    return fail("archive 解压体积超过安全上限（" + std::to_string(s.unpacked_size_bytes) + " > " +
                std::to_string(limits.max_unpacked_bytes) + " bytes）。");
  }
  if (s.file_count > limits.max_file_count) {
    return fail("archive 文件数超过安全上限（" + std::to_string(s.file_count) + " > " +
                std::to_string(limits.max_file_count) + "）。");
  }
  pre.file_paths.insert(path);
  pre.entries.push_back(path);
  return {};
}

std::expected<void, std::string> check_archive_link_target(const std::string& link_path, std::string_view target,
                                                           bool is_symlink) {
  const std::string shown_target(target);
  const std::size_t prefix = prefix_length(target);
  if (prefix > 0 && prefix < target.size() && is_separator(target[prefix])) {
    return fail("archive link 使用绝对目标: " + link_path + " -> " + shown_target);
  }
  // A share prefix holds its own separators: "\\server\share\x" is absolute too.
  if (prefix > 2 && is_separator(target[0])) return fail("archive link 使用绝对目标: " + link_path + " -> " + shown_target);
  if (prefix > 0 || (!target.empty() && is_separator(target[0]))) return fail("archive link 目标越界: " + shown_target);
  std::vector<std::string_view> resolved;
  if (is_symlink) {
    resolved = split_components(link_path);
    if (!resolved.empty()) resolved.pop_back();
  }
  for (std::string_view c : split_components(target)) {
    if (c == ".") continue;
    if (c == "..") {
      if (resolved.empty()) return fail("archive link 目标越界: " + shown_target);
      resolved.pop_back();
    } else {
      resolved.push_back(c);
    }
  }
  return {};
}

std::expected<void, std::string> check_archive_link_path(const ArchivePreflight& pre) {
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

std::expected<ArchiveExtractionStats, std::string> extract_pdf2zh_archive(const fs::path& archive,
                                                                         const fs::path& staging,
                                                                         std::string_view pack_filename,
                                                                         const ArchiveExtractionLimits& limits,
                                                                         const std::atomic<bool>& cancel) {
  Utf8LocaleScope utf8;
  if (pack_filename.ends_with(".zip")) return extract_zip(archive, staging, limits, cancel);
  if (pack_filename.ends_with(".tar.gz") || pack_filename.ends_with(".tgz")) {
    return extract_tar_gz(archive, staging, limits, cancel);
  }
  return fail("不支持的 PDF 组件 archive 格式: " + std::string(pack_filename));
}

}  // namespace velmora::managed_pdf2zh
