#include "managed_rwkv/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "managed_rwkv/install_files.h"
#include "platform/path_containment.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
namespace {

// Entry names come out as UTF-8 whatever the program's locale is.
class Utf8Locale {
 public:
  Utf8Locale() {
    locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
  }
  ~Utf8Locale() {
    if (locale_ != static_cast<locale_t>(0)) {
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

std::expected<Reader, std::string> open_reader(const fs::path& path) {
  Reader reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("cannot create the archive reader"));
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 256 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archive_text(reader.get()));
  }
  return reader;
}

std::string entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

// Next header; a warning (e.g. a name not in the locale's charset) is not a failure.
std::expected<archive_entry*, std::string> next_entry(archive* a) {
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc < ARCHIVE_WARN) return std::unexpected(archive_text(a));
  if (archive_entry_is_encrypted(entry)) {
    return std::unexpected("encrypted entry not supported: " + entry_name(entry));
  }
  return entry;
}

std::optional<std::string> first_segment(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(name.substr(0, slash + 1));
}

std::string limit_text(std::uint64_t value, std::uint64_t limit) {
  return std::to_string(value) + " > " + std::to_string(limit);
}

// What the entries declare, against the limits; entries without a declared size are bounded
// while they are written.
struct Declared {
  std::uint64_t unpacked = 0;
  std::uint64_t files = 0;
  std::uint64_t symlinks = 0;

  std::expected<void, std::string> add(archive_entry* entry, const ZipLimits& limits) {
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      if (++symlinks > limits.max_symlink_count) {
        return std::unexpected("archive symlink 数超过安全上限（" + limit_text(symlinks, limits.max_symlink_count) + "）。");
      }
      return {};
    }
    if (type == AE_IFDIR) return {};
    if (++files > limits.max_file_count) {
      return std::unexpected("archive 文件数超过安全上限（" + limit_text(files, limits.max_file_count) + "）。");
    }
    if (!archive_entry_size_is_set(entry)) return {};
    const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (size > limits.max_single_file_bytes) {
      return std::unexpected("archive 单文件超过安全上限: " + entry_name(entry) + " (" +
                             limit_text(size, limits.max_single_file_bytes) + " bytes)");
    }
    unpacked += size;  // each below the single-file limit: no overflow within the file count
    if (unpacked > limits.max_unpacked_bytes) {
      return std::unexpected("archive 解压体积超过安全上限（" + limit_text(unpacked, limits.max_unpacked_bytes) + " bytes）。");
    }
    return {};
  }
};

// The top folder every entry shares ("pack/"), if any; the declared sizes and counts are
// checked on the way.
std::expected<std::optional<std::string>, std::string> common_prefix(const fs::path& path, const ZipLimits& limits) {
  auto reader = open_reader(path);
  if (!reader) return std::unexpected(std::move(reader).error());
  std::optional<std::string> prefix;
  bool first = true;
  bool shared = true;
  Declared declared;
  while (true) {
    auto entry = next_entry(reader->get());
    if (!entry) return std::unexpected(std::move(entry).error());
    if (*entry == nullptr) break;
    if (auto ok = declared.add(*entry, limits); !ok) return std::unexpected(std::move(ok).error());
    if (!shared) continue;
    const auto segment = first_segment(entry_name(*entry));
    if (first) {
      prefix = segment;
      shared = segment.has_value();
      first = false;
    } else if (segment != prefix) {
      shared = false;
    }
  }
  return shared ? prefix : std::nullopt;
}

// What has been written so far, against the limits.
struct Written {
  const ZipLimits& limits;
  std::uint64_t total = 0;
};

bool unsafe_name(std::string_view n) {
  if (n.empty() || n.front() == '/' || n.front() == '\\') return true;
  if (n.find("..") != std::string_view::npos) return true;
  // A drive or device prefix ("C:", "\\?\").
  if (n.size() >= 2 && n[1] == ':') return true;
  return false;
}

// Whether any existing component between `root` and `target` (the target included) is a link.
bool passes_through_link(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const fs::path& part : relative) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;  // missing from here on: nothing to follow
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> write_entry(archive* a, const fs::path& target, const std::string& name, mode_t mode,
                                             Written& written_so_far) {
  const ZipLimits& limits = written_so_far.limits;
  std::uint64_t file_bytes = 0;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(target.string() + ": " + errno_text(errno));
  std::expected<void, std::string> result;
  while (true) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // A checksum mismatch comes as a warning: it is a failure all the same.
    if (rc != ARCHIVE_OK) {
      result = std::unexpected(archive_text(a));
      break;
    }
    // Sparse pieces count up to their end, as the file grows that far.
    const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
    if (end > file_bytes) {
      written_so_far.total += end - file_bytes;
      file_bytes = end;
    }
    if (file_bytes > limits.max_single_file_bytes) {
      result = std::unexpected("archive 单文件超过声明或安全上限: " + name);
      break;
    }
    if (written_so_far.total > limits.max_unpacked_bytes) {
      result = std::unexpected("archive 实际解压体积超过安全上限（" +
                               limit_text(written_so_far.total, limits.max_unpacked_bytes) + " bytes）。");
      break;
    }
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      result = std::unexpected(target.string() + ": " + errno_text(errno));
      break;
    }
    if (auto written = write_all(fd, std::string_view(static_cast<const char*>(block), size)); !written) {
      result = std::unexpected(target.string() + ": " + written.error());
      break;
    }
  }
  // The mode asked at creation is cut by the umask; set it exactly.
  if (result && ::fchmod(fd, mode) != 0) result = std::unexpected(target.string() + ": " + errno_text(errno));
  if (::close(fd) != 0 && result) result = std::unexpected(target.string() + ": " + errno_text(errno));
  return result;
}

struct PendingLink {
  fs::path relative;
  std::string target;
};

bool link_stays_inside(const fs::path& root, const fs::path& relative, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  const fs::path resolved = (root / relative).parent_path() / target;
  const fs::path normal = resolved.lexically_normal();
  const fs::path base = root.lexically_normal();
  const auto rel = normal.lexically_relative(base);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

ZipLimits runtime_pack_zip_limits() { return {2147483648, 50000, 2048, 1073741824}; }

ZipLimits model_zip_limits(std::uint64_t model_size_bytes) {
  // The weights are stored compressed already: a few times the archive is plenty.
  constexpr std::uint64_t kFloor = 1073741824;
  const std::uint64_t bound = model_size_bytes > UINT64_MAX / 4 ? UINT64_MAX : std::max(kFloor, model_size_bytes * 4);
  return {bound, 50000, 2048, bound};
}

std::expected<void, std::string> extract_zip_archive(const fs::path& archive_path, const fs::path& destination,
                                                     const ZipLimits& limits) {
  const Utf8Locale utf8;
  auto prefix = common_prefix(archive_path, limits);
  if (!prefix) return std::unexpected(std::move(prefix).error());
  if (auto made = make_dirs(destination); !made) return made;

  auto reader = open_reader(archive_path);
  if (!reader) return std::unexpected(std::move(reader).error());
  std::vector<PendingLink> links;
  Written written{limits};
  while (true) {
    auto next = next_entry(reader->get());
    if (!next) return std::unexpected(std::move(next).error());
    archive_entry* entry = *next;
    if (entry == nullptr) break;
    const std::string full = entry_name(entry);
    std::string_view name = full;
    if (*prefix) name.remove_prefix((*prefix)->size());
    if (unsafe_name(name)) continue;
    const bool is_dir = full.ends_with('/') || full.ends_with('\\') || archive_entry_filetype(entry) == AE_IFDIR;
    std::string_view trimmed = name;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
    if (trimmed.empty()) continue;
    const fs::path relative = fs::path(std::string(trimmed)).lexically_normal();
    if (passes_through_link(destination, relative)) continue;
    const fs::path target = destination / relative;
    if (is_dir) {
      if (auto made = make_dirs(target); !made) return made;
      continue;
    }
    if (archive_entry_hardlink(entry) != nullptr) continue;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* to = archive_entry_symlink_utf8(entry);
      if (to == nullptr) to = archive_entry_symlink(entry);
      if (to != nullptr) links.push_back({relative, to});
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG && archive_entry_filetype(entry) != 0) continue;
    if (auto made = make_dirs(target.parent_path()); !made) return made;
    const mode_t mode = (archive_entry_perm(entry) & S_IXUSR) != 0 ? 0755 : 0644;
    if (auto ok = write_entry(reader->get(), target, full, mode, written); !ok) return ok;
  }
  // Last pass: links whose target stays inside, where nothing is in their place yet.
  std::vector<fs::path> made_links;
  for (const PendingLink& link : links) {
    if (!link_stays_inside(destination, link.relative, link.target)) continue;
    if (passes_through_link(destination, link.relative.parent_path())) continue;
    const fs::path at = destination / link.relative;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) continue;
    if (auto made = make_dirs(at.parent_path()); !made) return made;
    if (::symlink(link.target.c_str(), at.c_str()) != 0) return std::unexpected(at.string() + ": " + errno_text(errno));
    made_links.push_back(at);
  }
  // Each target stays inside on its own, but a chain of them may still lead out: resolve them
  // all as the system would and take away every link that ends outside, until none does.
  for (bool removed = true; removed;) {
    removed = false;
    for (auto it = made_links.begin(); it != made_links.end();) {
      if (paths::resolves_within(*it, destination, true).value_or(false)) {
        ++it;
        continue;
      }
      if (::unlink(it->c_str()) != 0 && errno != ENOENT) return std::unexpected(it->string() + ": " + errno_text(errno));
      it = made_links.erase(it);
      removed = true;
    }
  }
  return {};
}

}  // namespace velmora::managed_rwkv
