#include "managed_rwkv/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "managed_rwkv/install_files.h"
#include "platform/archive_reader.h"
#include "platform/install_io.h"
#include "platform/path_containment.h"
#include "platform/try.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
namespace {

// A runtime pack is a Linux archive: "\" and ":" are ordinary characters, but the crude rules
// the packs were always held to stay (no ".." anywhere, no "X:" start).
constexpr archives::EntryNameRules kNameRules{
    .windows_paths = false, .refuse_any_double_dot = true, .refuse_colon_second = true};

std::expected<archives::ArchiveReader, std::string> open_reader(const fs::path& path) {
  return archives::ArchiveReader::open_zip(path, archives::ZipReading::Streaming, nullptr, {});
}

std::expected<std::optional<archives::Entry>, std::string> next_entry(archives::ArchiveReader& reader) {
  VELMORA_TRY_ASSIGN(std::optional<archives::Entry> entry, reader.next());
  if (entry && entry->encrypted) return std::unexpected("encrypted entry not supported: " + entry->name);
  return entry;
}

std::optional<std::string> first_segment(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(name.substr(0, slash + 1));
}

// What an entry declares, against the limits; entries without a declared size are bounded
// while they are written.
std::expected<void, std::string> declare(archives::ExtractionTally& tally, const archives::Entry& entry) {
  if (entry.type == archives::EntryType::Symlink) return tally.count_symlink();
  if (entry.type == archives::EntryType::Directory) return {};
  VELMORA_TRY(tally.count_file());
  if (!entry.size) return {};
  VELMORA_TRY(tally.check_file_size(entry.name, *entry.size));
  return tally.add_declared_bytes(*entry.size);
}

// The top folder every entry shares ("pack/"), if any; the declared sizes and counts are
// checked on the way.
std::expected<std::optional<std::string>, std::string> common_prefix(const fs::path& path, const ZipLimits& limits) {
  VELMORA_TRY_ASSIGN(archives::ArchiveReader reader, open_reader(path));
  std::optional<std::string> prefix;
  bool first = true;
  bool shared = true;
  archives::ExtractionTally declared(limits);
  while (true) {
    VELMORA_TRY_ASSIGN(const std::optional<archives::Entry> entry, next_entry(reader));
    if (!entry) break;
    VELMORA_TRY(declare(declared, *entry));
    if (!shared) continue;
    const auto segment = first_segment(entry->name);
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

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> write_entry(archives::ArchiveReader& reader, const fs::path& target,
                                             const std::string& name, mode_t mode, archives::ExtractionTally& written) {
  const install_io::EntryFile entry{.target = target,
                                    .name = name,
                                    .mode = mode,
                                    .exact_mode = true,
                                    .allowance = written.limits().max_single_file_bytes};
  auto done = install_io::write_entry_file(reader, entry, written);
  if (done) return {};
  using Kind = install_io::EntryFault::Kind;
  const install_io::EntryFault& fault = done.error();
  if (fault.kind == Kind::Read || fault.kind == Kind::Limit) return std::unexpected(fault.cause);
  return std::unexpected(target.string() + ": " + fault.cause);
}

struct PendingLink {
  fs::path relative;
  std::string target;
};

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
  const archives::Utf8LocaleScope utf8;
  VELMORA_TRY_ASSIGN(const std::optional<std::string> prefix, common_prefix(archive_path, limits));
  VELMORA_TRY(make_dirs(destination));

  VELMORA_TRY_ASSIGN(archives::ArchiveReader reader, open_reader(archive_path));
  std::vector<PendingLink> links;
  archives::ExtractionTally written(limits);
  while (true) {
    VELMORA_TRY_ASSIGN(const std::optional<archives::Entry> entry, next_entry(reader));
    if (!entry) break;
    const std::string& full = entry->name;
    std::string_view name = full;
    if (prefix) name.remove_prefix(prefix->size());
    // A folder entry may end in either slash.
    const bool is_dir = full.ends_with('/') || full.ends_with('\\') || entry->type == archives::EntryType::Directory;
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    // Unsafe names are skipped, not refused: the rest of the pack still lands.
    auto normal = archives::normalise_entry_name(name, kNameRules);
    if (!normal) continue;
    const fs::path relative(*normal);
    if (archives::lies_below_link(destination, relative)) continue;
    const fs::path target = destination / relative;
    if (is_dir) {
      VELMORA_TRY(make_dirs(target));
      continue;
    }
    if (entry->type == archives::EntryType::HardLink) continue;
    if (entry->type == archives::EntryType::Symlink) {
      if (entry->link) links.push_back({relative, *entry->link});
      continue;
    }
    if (entry->type != archives::EntryType::File) continue;
    VELMORA_TRY(make_dirs(target.parent_path()));
    const mode_t mode = (entry->mode & S_IXUSR) != 0 ? 0755 : 0644;
    VELMORA_TRY(write_entry(reader, target, full, mode, written));
  }
  // Last pass: links whose target stays inside, where nothing is in their place yet.
  std::vector<fs::path> made_links;
  for (const PendingLink& link : links) {
    const auto where = archives::classify_link_target(link.relative.string(), link.target, true, kNameRules);
    if (where != archives::LinkTarget::Inside) continue;
    if (archives::lies_below_link(destination, link.relative.parent_path())) continue;
    const fs::path at = destination / link.relative;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) continue;
    VELMORA_TRY(make_dirs(at.parent_path()));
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
      if (::unlink(it->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(it->string() + ": " + errno_text(errno));
      it = made_links.erase(it);
      removed = true;
    }
  }
  return {};
}

}  // namespace velmora::managed_rwkv
