#include "managed_rwkv/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "managed_rwkv/install_files.h"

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

// The top folder every entry shares ("pack/"), if any.
std::expected<std::optional<std::string>, std::string> common_prefix(const fs::path& path) {
  auto reader = open_reader(path);
  if (!reader) return std::unexpected(std::move(reader).error());
  std::optional<std::string> prefix;
  bool first = true;
  while (true) {
    auto entry = next_entry(reader->get());
    if (!entry) return std::unexpected(std::move(entry).error());
    if (*entry == nullptr) break;
    const auto segment = first_segment(entry_name(*entry));
    if (first) {
      if (!segment) return std::optional<std::string>();
      prefix = segment;
      first = false;
    } else if (segment != prefix) {
      return std::optional<std::string>();
    }
  }
  return prefix;
}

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

std::expected<void, std::string> write_entry(archive* a, const fs::path& target, mode_t mode) {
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

std::expected<void, std::string> extract_zip_archive(const fs::path& archive_path, const fs::path& destination) {
  const Utf8Locale utf8;
  auto prefix = common_prefix(archive_path);
  if (!prefix) return std::unexpected(std::move(prefix).error());
  if (auto made = make_dirs(destination); !made) return made;

  auto reader = open_reader(archive_path);
  if (!reader) return std::unexpected(std::move(reader).error());
  std::vector<PendingLink> links;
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
    if (auto written = write_entry(reader->get(), target, mode); !written) return written;
  }
  // Last pass: links whose target stays inside, where nothing is in their place yet.
  for (const PendingLink& link : links) {
    if (!link_stays_inside(destination, link.relative, link.target)) continue;
    if (passes_through_link(destination, link.relative.parent_path())) continue;
    const fs::path at = destination / link.relative;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) continue;
    if (auto made = make_dirs(at.parent_path()); !made) return made;
    if (::symlink(link.target.c_str(), at.c_str()) != 0) return std::unexpected(at.string() + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace velmora::managed_rwkv
