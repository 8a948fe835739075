/*
 * Unpacks a ZIP or tar.gz archive into a folder in two passes over the same file. The first pass
 * reads the entries, normalises their paths and gathers names, links and declared sizes in a
 * Preflight, which applies the limits before anything is written. The second pass reopens the
 * archive, places entries below the destination, copies their data under a fresh tally and
 * compares the written total with the declared one. In a tar.gz, hard links wait until the regular
 * files exist, and a symbolic link then ends the run with an error. Success is reported after
 * files and folders have been flushed.
 */
#include "platform/archive_extract.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/archive_reader.h"
#include "platform/install_io.h"
#include "platform/try.h"

namespace velmora::archives {
namespace fs = std::filesystem;
namespace {

// Upper bound for the declared size of one tar metadata entry. The test uses ">", so exactly
// 1048576 bytes still pass.
constexpr std::uint64_t kMaxMetadataBytes = 1048576;

using Status = std::expected<void, std::string>;
using Link = std::pair<std::string, std::string>;  // path, target as written

// Returning std::unexpected rather than Status lets one helper serve functions with different
// value types, since it converts to any std::expected whose error is a string.
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// An entry path as a normalised relative path, or "archive 路径越界: <path>" (a prefix, a root
// or ".."), "archive 路径包含 Windows alternate stream: <path>" (":" in a name) or
// "archive 包含空路径。".
std::expected<std::string, std::string> sanitize_archive_path(std::string_view entry_path) {
  auto path = normalise_entry_name(entry_path);
  if (path) return std::move(*path);
  switch (path.error()) {
    case NameFault::Outside: return fail("archive 路径越界: " + std::string(entry_path));
    case NameFault::AlternateStream:
      return fail("archive 路径包含 Windows alternate stream: " + std::string(entry_path));
    case NameFault::Empty: break;
  }
  return fail(std::string("archive 包含空路径。"));
}

// The ZIP reader's own test on the raw name, before normalisation: no root, no prefix, and no
// ".." that climbs above the top.
bool zip_name_enclosed(std::string_view raw) {
  // C path functions stop at a NUL, so such a name would mean one path here and a shorter one to
  // the system.
  if (raw.find('\0') != std::string_view::npos) return false;
  if (windows_prefix_length(raw) > 0 || (!raw.empty() && (raw[0] == '/' || raw[0] == '\\'))) return false;
  // Counts how deep the path is after each component. "a/../b" goes 1, 0, 1 and passes;
  // "a/../../b" goes 1, 0, -1 and is refused, even though it names something further down again.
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
  // check_links and make_hard_links both use this form, so the name tested in the preflight is the
  // one looked for on disk later. "x/./y" becomes "x/y".
  std::vector<std::string_view> parts = split_components(target);
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." && i > 0) continue;
    kept.push_back(parts[i]);
  }
  return join_components(kept);
}

// What a preflight pass gathers; paths are normalised ("/"-joined plain components).
struct Preflight {
  explicit Preflight(const ExtractionLimits& limits) : tally(limits) {}
  std::vector<std::string> entries;  // regular files, hard links and directories, in order
  // Symbolic links are in here too, so a link cannot share a path with a file or a folder.
  std::set<std::string> seen_paths;
  std::set<std::string> file_paths;  // regular files and hard links
  std::map<std::string, std::string> symlinks;
  std::map<std::string, std::string> hardlinks;
  // Sums the declared sizes. Its statistics are what a successful extraction returns, and its
  // total is what the second pass is measured against.
  ExtractionTally tally;
  // The first component of the first entry, and whether every entry lies below it so far (the
  // folder's own entry counts as below).
  std::optional<std::string> top;
  bool shared_top = false;

  Status insert_unique(const std::string& path) {
    // Paths are compared byte for byte after normalisation, so "a" and "A" are different. A folder
    // and a file with the same path count as duplicates.
    if (!seen_paths.insert(path).second) return fail("archive 包含重复路径: " + path);
    return {};
  }
  void note_top(const std::string& path, bool is_dir) {
    // "app/x" and a folder entry "app" both have "app" as first component and count as below it. A
    // plain file "app" has no slash and is no folder, so it does not.
    const std::size_t slash = path.find('/');
    const std::string first = path.substr(0, slash);
    const bool below = slash != std::string::npos || is_dir;
    if (!top) {
      top = first;
      shared_top = below;
    } else if (first != *top || !below) {
      // Nothing sets this back to true, so one stray entry such as "readme" beside "app/" keeps
      // the top folder for the whole archive.
      shared_top = false;
    }
  }
  Status add_dir(const std::string& path) {
    VELMORA_TRY(insert_unique(path));
    entries.push_back(path);
    note_top(path, true);
    return {};
  }
  // A regular file (with its size) or a hard link (size 0), under the limits.
  Status add_file(const std::string& path, std::uint64_t size) {
    // The path is claimed first and the limits are tested before the file is recorded. A failure
    // part way leaves the record incomplete, which does no harm because the preflight ends with
    // that error.
    VELMORA_TRY(insert_unique(path));
    VELMORA_TRY(tally.check_file_size(path, size));
    VELMORA_TRY(tally.add_declared_bytes(size));
    VELMORA_TRY(tally.count_file());
    file_paths.insert(path);
    entries.push_back(path);
    note_top(path, false);
    return {};
  }
  Status add_symlink(const std::string& path, const std::string& target);
  // After the pass: nothing below a symbolic link; every hard link names a regular file or
  // another hard link of the archive, as written.
  Status check_links() const;
};

// AtRoot is accepted just as Inside is. For a hard link this is not the last word, because
// check_links still requires the target to be a file of the archive.
Status check_link_target(const std::string& link_path, std::string_view target, bool is_symlink) {
  switch (classify_link_target(link_path, target, is_symlink)) {
    case LinkTarget::Absolute: return fail("archive link 使用绝对目标: " + link_path + " -> " + std::string(target));
    case LinkTarget::Outside: return fail("archive link 目标越界: " + std::string(target));
    case LinkTarget::Inside:
    case LinkTarget::AtRoot: break;
  }
  return {};
}

Status Preflight::add_symlink(const std::string& path, const std::string& target) {
  VELMORA_TRY(insert_unique(path));
  VELMORA_TRY(tally.count_symlink());
  VELMORA_TRY(check_link_target(path, target, true));
  symlinks.emplace(path, target);
  // A link at the top level counts as not below the top folder, so it can never be taken for the
  // folder to drop.
  note_top(path, false);
  return {};
}

Status Preflight::check_links() const {
  // This has to wait for the end of the pass, since a link may come after the entries that lie
  // below it.
  if (!symlinks.empty()) {
    for (const std::string& path : entries) {
      // For "a/b/c" the parents "a/b" and then "a" are looked up. The test pos > 0 keeps pos - 1
      // from wrapping round.
      for (std::size_t pos = path.rfind('/'); pos != std::string::npos && pos > 0; pos = path.rfind('/', pos - 1)) {
        if (symlinks.contains(path.substr(0, pos))) return fail("archive 路径经过 symlink，拒绝解压: " + path);
      }
    }
  }
  // Checking after the pass lets a link precede its target in the archive. Two links that name
  // each other pass here, and make_hard_links reports them as a chain it cannot resolve.
  for (const auto& [link, target] : hardlinks) {
    const std::string key = target_as_written(target);
    const bool trusted = !symlinks.contains(key) && (file_paths.contains(key) || hardlinks.contains(key));
    if (!trusted) return fail("archive hardlink 目标不是受信任的普通文件: " + link + " -> " + target);
  }
  return {};
}

// Makes the folder that will hold the path, not the path itself. Folders that already exist are no
// error, and a bare file name has no parent to make.
Status create_archive_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("无法创建 archive 目录 " + parent.string() + ": " + ec.message());
  return {};
}

std::string size_mismatch(std::string_view kind, const std::string& path, std::uint64_t declared,
                          std::uint64_t written) {
  return std::string(kind) + " 文件大小不匹配: " + path + "（声明 " + std::to_string(declared) + "，实际 " +
         std::to_string(written) + "）。";
}

// libarchive does not recognise a ZIP archive without entries (only its end record): such an
// archive extracts nothing.
bool is_empty_zip(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The end record takes 22 bytes plus a comment whose length is a 16-bit field. Anything outside
  // that range cannot be such an archive, so a large file is not read into memory.
  if (ec || size < 22 || size > 22 + 65535) return false;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  if (bytes.compare(0, 4, "PK\x05\x06") != 0) return false;
  // Reads a little-endian 16-bit field. The casts to unsigned char stop bytes from 0x80 upwards
  // from being sign-extended.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  // Both entry counts must be zero and the comment must fill the rest of the file exactly: a file
  // of 27 bytes needs a comment length of 5.
  return u16(8) == 0 && u16(10) == 0 && 22 + u16(20) == size;
}

// Needs the raw name, because the trailing separator that marks a folder is gone once the path is
// normalised.
bool zip_is_directory(const std::string& raw) { return !raw.empty() && (raw.back() == '/' || raw.back() == '\\'); }

struct ZipEntryInfo {
  std::string raw;
  std::string path;  // normalised
  std::uint64_t size = 0;
  bool symlink = false;
  bool executable = false;
};

// One extraction: both passes over one archive into one folder.
class Extractor {
 public:
  Extractor(const fs::path& archive, const fs::path& destination, const ExtractOptions& options)
      : archive_(archive), dest_(destination), options_(options), pre_(options.limits) {}

  std::expected<ExtractionStats, std::string> zip();
  std::expected<ExtractionStats, std::string> tar_gz();

 private:
  // Without a cancel flag the extraction cannot be stopped early.
  bool stopped() const { return options_.cancel != nullptr && options_.cancel->load(); }
  std::unexpected<std::string> cancelled() const { return fail(std::string(options_.words.cancelled)); }

  // The folder made and the top folder to drop chosen, once the preflight has passed.
  Status begin_extraction();
  // Where an entry lands, never below a link on disk; none for the dropped top folder's entry.
  std::expected<std::optional<fs::path>, std::string> place_of(const std::string& path) const;
  std::expected<std::uint64_t, std::string> copy_entry(ArchiveReader& reader, const fs::path& dest,
                                                       const std::string& path, std::uint64_t declared,
                                                       bool executable);
  Status make_dir(const fs::path& dest, std::string_view kind);
  const platform::Environment& env() const {
    return options_.env != nullptr ? *options_.env : platform::process_environment();
  }
  // Every file written, every folder of the destination and the one that holds it flushed: what
  // was unpacked survives a power cut, names and contents. The files wait until the end, so
  // that their write-back, started as each was closed, overlaps the rest of the unpacking and
  // the disk is waited for once rather than once a file.
  Status flush_to_disk();

  std::expected<ArchiveReader, std::string> open_zip();
  std::expected<std::optional<ZipEntryInfo>, std::string> next_zip_entry(ArchiveReader& reader, bool first);
  Status zip_preflight();

  std::expected<ArchiveReader, std::string> open_tar();
  std::expected<std::optional<Entry>, std::string> next_tar_entry(ArchiveReader& reader);
  Status tar_preflight();
  Status tar_preflight_entry(const Entry& e, const std::string& path);
  Status tar_extract_entry(ArchiveReader& reader, const Entry& e, const std::string& path);
  Status make_hard_links();
  Status refuse_symlinks();

  // These three refer to the caller's objects, so an Extractor must not outlive the arguments it
  // was built from.
  const fs::path& archive_;
  const fs::path& dest_;
  const ExtractOptions& options_;
  Preflight pre_;
  // Empty until begin_extraction fills it. copy_entry and the final size comparison dereference
  // it, so they must come after that call.
  std::optional<ExtractionTally> extracted_;
  // The top folder to strip from the paths. It stays empty unless the option asks for it and the
  // whole archive lies below one folder.
  std::optional<std::string> drop_;
  std::vector<Link> deferred_hard_;
  std::vector<Link> deferred_sym_;
  // Filled by copy_entry with the files whose flush was put off, and worked through by
  // flush_to_disk.
  std::vector<fs::path> written_;
};

Status Extractor::begin_extraction() {
  // The link check comes before the destination is made, so an archive refused here leaves no new
  // folder behind.
  VELMORA_TRY(pre_.check_links());
  if (options_.drop_common_top_folder && pre_.shared_top && pre_.top) drop_ = pre_.top;
  std::error_code ec;
  fs::create_directories(dest_, ec);
  if (ec) return fail("无法创建 archive 目录 " + dest_.string() + ": " + ec.message());
  // The second pass starts counting from zero. Reusing the preflight's tally would add the written
  // bytes to the declared ones.
  extracted_.emplace(options_.limits);
  return {};
}

std::expected<std::optional<fs::path>, std::string> Extractor::place_of(const std::string& path) const {
  std::string_view relative = path;
  if (drop_) {
    if (relative == *drop_) return std::nullopt;
    // With "app" dropped, "app/bin/x" becomes "bin/x"; the extra 1 removes the slash. The prefix
    // can be cut without a test because drop_ is set only when the preflight found the entries
    // below that folder.
    relative.remove_prefix(drop_->size() + 1);
  }
  // The preflight knows only the links inside the archive, while a destination that existed before
  // may hold others.
  if (lies_below_link(dest_, fs::path(relative))) return fail("archive 路径经过 symlink，拒绝解压: " + path);
  return dest_ / relative;
}

// Copies the current entry's data into a new file, bounded by its declared size and the limits.
std::expected<std::uint64_t, std::string> Extractor::copy_entry(ArchiveReader& reader, const fs::path& dest,
                                                                const std::string& path, std::uint64_t declared,
                                                                bool executable) {
  // An archive need not list its folders, or may list them after their files, so the parent is
  // made here.
  VELMORA_TRY(create_archive_dir(dest));
  // The allowance is the smaller of the two bounds: a file declared as 10 bytes under a limit of 4
  // gets 4.
  const install_io::EntryFile entry{.target = dest,
                                    .name = path,
                                    .mode = executable ? 0755u : 0644u,
                                    .exclusive = true,
                                    .exact_mode = true,
                                    .allowance = std::min(declared, extracted_->limits().max_single_file_bytes),
                                    .cancel = options_.cancel,
                                    .env = &env(),
                                    .defer_flush = true};
  auto written = install_io::write_entry_file(reader, entry, *extracted_);
  if (written) {
    written_.push_back(dest);
    return *written;
  }
  using Kind = install_io::EntryFault::Kind;
  // A limit message is passed on as it stands, and a cancellation takes the caller's wording.
  // Write leaves the switch for the return below it.
  switch (written.error().kind) {
    case Kind::Create: return fail("无法创建 archive 文件 " + dest.string() + ": " + written.error().cause);
    case Kind::Read: return fail("读取 archive 文件 " + path + " 失败: " + written.error().cause);
    case Kind::Limit: return fail(std::move(written).error().cause);
    case Kind::Cancelled: return cancelled();
    case Kind::Write: break;
  }
  return fail("写入 archive 文件 " + path + " 失败: " + written.error().cause);
}

Status Extractor::flush_to_disk() {
  // The stop flag is read before each file but not in the folder loop further down, so a stop that
  // arrives there no longer has any effect.
  for (const fs::path& file : written_) {
    if (stopped()) return cancelled();
    if (auto flushed = install_io::flush_file(file, env()); !flushed) {
      return fail("写入 archive 文件 " + file.string() + " 失败: " + install_io::errno_text(flushed.error()));
    }
  }
  std::vector<fs::path> folders{dest_};
  std::error_code ec;
  // The error_code forms are used so that a failed read ends the loop and is reported below
  // instead of throwing.
  for (fs::recursive_directory_iterator it(dest_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // is_directory follows links, so the second test is what keeps a link to a folder out of the
    // list.
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) folders.push_back(it->path());
  }
  if (ec) return fail("无法读取 archive 目录 " + dest_.string() + ": " + ec.message());
  // The destination's own name is recorded in its parent. A relative path such as "out" has no
  // parent part, and this step is skipped.
  if (dest_.has_parent_path()) folders.push_back(dest_.parent_path());
  for (const fs::path& folder : folders) {
    if (auto flushed = install_io::flush_file(folder, env()); !flushed) {
      return fail("无法写入 archive 目录 " + folder.string() + ": " + install_io::errno_text(flushed.error()));
    }
  }
  return {};
}

// An existing folder is accepted, so a folder entry may come after files that already lie in it.
Status Extractor::make_dir(const fs::path& dest, std::string_view kind) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail("无法创建 " + std::string(kind) + " 目录 " + dest.string() + ": " + ec.message());
  return {};
}

// ---- ZIP ----------------------------------------------------------------------------------

std::expected<ArchiveReader, std::string> Extractor::open_zip() {
  // Tests access separately to give a file that cannot be opened its own message with the system's
  // reason, apart from one whose contents cannot be read as a ZIP.
  if (::access(archive_.c_str(), R_OK) != 0) return fail("无法打开 ZIP: " + std::string(std::strerror(errno)));
  auto reader = ArchiveReader::open_zip(archive_, options_.cancel, options_.words.cancelled_read);
  if (!reader) return fail("无法读取 ZIP: " + reader.error());
  return reader;
}

// The cancel check, the next entry, the enclosed-name test and the normalised path: what both
// passes do before they look at an entry. The first header failure reads as a directory failure.
std::expected<std::optional<ZipEntryInfo>, std::string> Extractor::next_zip_entry(ArchiveReader& reader, bool first) {
  if (stopped()) return cancelled();
  auto next = reader.next();
  if (!next) return fail((first ? "无法读取 ZIP: " : "无法读取 ZIP 目录项: ") + next.error());
  // The end of the archive is a success that holds an empty optional, which keeps it distinct from
  // a failure.
  if (!*next) return std::optional<ZipEntryInfo>();
  const Entry& e = **next;
  if (e.encrypted) return fail("无法读取 ZIP 目录项: encrypted entry");
  if (!e.name_decoded) return fail("无法读取 ZIP 目录项: entry name cannot be decoded");
  ZipEntryInfo info;
  info.raw = e.name;
  // A size the entry does not give counts as 0 and is then used as the declared size in both
  // passes.
  info.size = e.size.value_or(0);
  // libarchive reports a link only for entries a Unix host marked 0xA000; others never count.
  info.symlink = e.type == EntryType::Symlink;
  // 0100 is the owner's execute bit: mode 0755 has it and 0644 does not. It decides between those
  // two modes when the file is created.
  info.executable = (e.mode & 0100) != 0;
  if (!zip_name_enclosed(info.raw)) return fail("ZIP 包含越界路径: " + info.raw);
  VELMORA_TRY_ASSIGN(info.path, sanitize_archive_path(info.raw));
  return std::optional<ZipEntryInfo>(std::move(info));
}

Status Extractor::zip_preflight() {
  VELMORA_TRY_ASSIGN(ArchiveReader zip, open_zip());
  for (bool first = true;; first = false) {
    VELMORA_TRY_ASSIGN(const std::optional<ZipEntryInfo> entry, next_zip_entry(zip, first));
    if (!entry) return {};
    // A link in a ZIP ends the run before anything is written, whereas one in a tar.gz gets as far
    // as refuse_symlinks.
    if (entry->symlink) return fail("ZIP 包含不允许的 symlink: " + entry->path);
    if (zip_is_directory(entry->raw)) {
      VELMORA_TRY(pre_.add_dir(entry->path));
    } else {
      VELMORA_TRY(pre_.add_file(entry->path, entry->size));
    }
  }
}

std::expected<ExtractionStats, std::string> Extractor::zip() {
  // For an empty ZIP the preflight is skipped and pre_ stays empty. The early return below then
  // avoids open_zip, while the destination is still made and flushed.
  if (!is_empty_zip(archive_)) VELMORA_TRY(zip_preflight());
  VELMORA_TRY(begin_extraction());
  if (pre_.entries.empty()) {
    VELMORA_TRY(flush_to_disk());
    return pre_.tally.stats();
  }
  VELMORA_TRY_ASSIGN(ArchiveReader zip, open_zip());
  for (bool first = true;; first = false) {
    VELMORA_TRY_ASSIGN(const std::optional<ZipEntryInfo> entry, next_zip_entry(zip, first));
    if (!entry) break;
    VELMORA_TRY_ASSIGN(const std::optional<fs::path> dest, place_of(entry->path));
    if (!dest) continue;
    if (zip_is_directory(entry->raw)) {
      VELMORA_TRY(make_dir(*dest, "ZIP"));
      continue;
    }
    VELMORA_TRY_ASSIGN(const std::uint64_t written,
                       copy_entry(zip, *dest, entry->path, entry->size, entry->executable));
    // Catches data that ends early: 10 bytes declared and 7 written is an error, not a short file.
    if (written != entry->size) return fail(size_mismatch("ZIP", entry->path, entry->size, written));
  }
  // Compares the totals of the two passes. If the archive changed in between and a file with data
  // is no longer there, the sums differ although each copied file matched its own size.
  if (extracted_->written_bytes() != pre_.tally.stats().unpacked_size_bytes) {
    return fail(std::string("ZIP 实际解压体积与预检结果不一致。"));
  }
  VELMORA_TRY(flush_to_disk());
  return pre_.tally.stats();
}

// ---- tar.gz -------------------------------------------------------------------------------

std::expected<ArchiveReader, std::string> Extractor::open_tar() {
  auto reader = ArchiveReader::open_tar_gz(archive_, options_.cancel, options_.words.cancelled_read);
  if (!reader) return fail("无法打开 tar.gz: " + reader.error());
  return reader;
}

// The next entry as the passes see it: the cancel check first, so that a read the flag broke
// reports the cancellation.
std::expected<std::optional<Entry>, std::string> Extractor::next_tar_entry(ArchiveReader& reader) {
  auto entry = reader.next();
  if (stopped()) return cancelled();
  if (!entry) return fail("无法读取 tar.gz 目录项: " + entry.error());
  return entry;
}

std::uint64_t tar_size(const Entry& e) { return e.size.value_or(0); }

std::expected<std::string, std::string> tar_entry_path(const Entry& e) {
  if (!e.name_valid_utf8) return fail(std::string("tar.gz 路径无法解析: path is not valid UTF-8"));
  return sanitize_archive_path(e.name);
}

Status tar_link_no_data(const Entry& e, const std::string& path) {
  // Folders and links enter the preflight without a size, so data attached to them would escape
  // the limits. Such an entry is refused.
  if (tar_size(e) != 0) {
    return fail("tar.gz 目录或链接条目包含异常数据: " + path + " (" + std::to_string(tar_size(e)) + " bytes)");
  }
  return {};
}

Status Extractor::tar_preflight_entry(const Entry& e, const std::string& path) {
  switch (e.type) {
    case EntryType::File: return pre_.add_file(path, tar_size(e));
    case EntryType::Directory: VELMORA_TRY(tar_link_no_data(e, path)); return pre_.add_dir(path);
    case EntryType::HardLink:
      VELMORA_TRY(tar_link_no_data(e, path));
      if (!e.link) return fail("tar.gz hardlink 缺少目标: " + path);
      // A hard link counts as a file but adds no bytes, since it shares its target's data. A
      // 100-byte file with one link is 100 bytes declared and 100 written.
      VELMORA_TRY(pre_.add_file(path, 0));
      VELMORA_TRY(check_link_target(path, *e.link, false));
      pre_.hardlinks.emplace(path, *e.link);
      return {};
    case EntryType::Symlink:
      VELMORA_TRY(tar_link_no_data(e, path));
      if (!e.link) return fail("tar.gz symlink 缺少目标: " + path);
      return pre_.add_symlink(path, *e.link);
    case EntryType::Other:
      // The cast makes the type print as a number: the type character '3' appears as 51.
      return fail("tar.gz 包含不允许的目录项类型 " + std::to_string(static_cast<unsigned char>(e.tar_type)) + ": " +
                  path);
    case EntryType::Metadata: break;
  }
  return {};
}

Status Extractor::tar_preflight() {
  VELMORA_TRY_ASSIGN(ArchiveReader reader, open_tar());
  for (;;) {
    VELMORA_TRY_ASSIGN(const std::optional<Entry> entry, next_tar_entry(reader));
    if (!entry) return {};
    // Metadata is handled before the path is looked at, so its name is not tested and it does not
    // enter the tally; it has a size limit of its own instead.
    if (entry->type == EntryType::Metadata) {
      if (tar_size(*entry) > kMaxMetadataBytes) {
        return fail("tar.gz metadata 超过安全上限（" + std::to_string(tar_size(*entry)) + " > " +
                    std::to_string(kMaxMetadataBytes) + " bytes）。");
      }
      continue;
    }
    VELMORA_TRY_ASSIGN(const std::string path, tar_entry_path(*entry));
    VELMORA_TRY(tar_preflight_entry(*entry, path));
  }
}

Status Extractor::tar_extract_entry(ArchiveReader& reader, const Entry& e, const std::string& path) {
  VELMORA_TRY_ASSIGN(const std::optional<fs::path> dest, place_of(path));
  if (!dest) return {};
  switch (e.type) {
    case EntryType::File: {
      VELMORA_TRY_ASSIGN(const std::uint64_t written,
                         copy_entry(reader, *dest, path, tar_size(e), (e.mode & 0100) != 0));
      if (written != tar_size(e)) return fail(size_mismatch("tar.gz", path, tar_size(e), written));
      return {};
    }
    case EntryType::Directory: return make_dir(*dest, "tar.gz");
    case EntryType::HardLink: {
      // The target comes from the preflight record, which has been checked, and not from the entry
      // just read. Making the link is put off because its target may come later in the archive.
      auto it = pre_.hardlinks.find(path);
      if (it == pre_.hardlinks.end()) return fail(std::string("tar.gz hardlink 与预检结果不一致。"));
      deferred_hard_.emplace_back(path, it->second);
      return {};
    }
    case EntryType::Symlink: {
      auto it = pre_.symlinks.find(path);
      if (it == pre_.symlinks.end()) return fail(std::string("tar.gz symlink 与预检结果不一致。"));
      deferred_sym_.emplace_back(path, it->second);
      return {};
    }
    case EntryType::Other:
    case EntryType::Metadata: break;
  }
  return {};
}

// A link to a link waits for a later sweep; a sweep that makes none is a cycle.
Status Extractor::make_hard_links() {
  // With "a" linking to "b" and "b" to the file "c", the first sweep leaves "a" because "b" does
  // not exist yet, then makes "b"; the second sweep makes "a".
  std::vector<Link> pending = std::move(deferred_hard_);
  while (!pending.empty()) {
    std::vector<Link> left;
    for (auto& [link, target] : pending) {
      if (stopped()) return cancelled();
      VELMORA_TRY_ASSIGN(const std::optional<fs::path> source, place_of(target_as_written(target)));
      VELMORA_TRY_ASSIGN(const std::optional<fs::path> dest, place_of(link));
      std::error_code ec;
      // symlink_status does not follow links, so a symbolic link at the source path does not count
      // as a regular file.
      if (!source || !dest || !fs::is_regular_file(fs::symlink_status(*source, ec))) {
        left.emplace_back(std::move(link), std::move(target));
        continue;
      }
      VELMORA_TRY(create_archive_dir(*dest));
      fs::create_hard_link(*source, *dest, ec);
      if (ec) {
        return fail("无法创建 archive hardlink " + dest->string() + " -> " + source->string() + ": " + ec.message());
      }
    }
    // Moving strings out of pending does not change its size, so equal sizes mean that this sweep
    // made no link. Without this test a cycle would loop for ever.
    if (left.size() == pending.size()) return fail(std::string("archive hardlink 目标链无法解析。"));
    pending = std::move(left);
  }
  return {};
}

// Ends the run at the first link that has a place, with the caller's wording followed by the full
// path. Without symbolic links it does nothing.
Status Extractor::refuse_symlinks() {
  for (const auto& [link, target] : deferred_sym_) {
    if (stopped()) return cancelled();
    VELMORA_TRY_ASSIGN(const std::optional<fs::path> dest, place_of(link));
    if (!dest) continue;
    VELMORA_TRY(create_archive_dir(*dest));
    return fail(std::string(options_.words.symlink_refused) + dest->string());
  }
  return {};
}

std::expected<ExtractionStats, std::string> Extractor::tar_gz() {
  VELMORA_TRY(tar_preflight());
  VELMORA_TRY(begin_extraction());
  // The preflight has read its own reader to the end, so the second pass needs a new one.
  VELMORA_TRY_ASSIGN(ArchiveReader reader, open_tar());
  for (;;) {
    VELMORA_TRY_ASSIGN(const std::optional<Entry> entry, next_tar_entry(reader));
    if (!entry) break;
    if (entry->type == EntryType::Metadata) continue;
    VELMORA_TRY_ASSIGN(const std::string path, tar_entry_path(*entry));
    VELMORA_TRY(tar_extract_entry(reader, *entry, path));
  }
  // Hard links are still waiting at this point and add no bytes, just as the preflight counted
  // them with size 0.
  if (extracted_->written_bytes() != pre_.tally.stats().unpacked_size_bytes) {
    return fail(std::string("tar.gz 实际解压体积与预检结果不一致。"));
  }
  // The order matters: hard links need the regular files in place, and the flush comes last so
  // that it covers the folders in which links were made.
  VELMORA_TRY(make_hard_links());
  VELMORA_TRY(refuse_symlinks());
  VELMORA_TRY(flush_to_disk());
  return pre_.tally.stats();
}

}  // namespace

// When a step fails, files written by earlier steps are not removed here, so a caller must expect
// a partly filled destination after an error.
std::expected<ExtractionStats, std::string> extract_archive(const fs::path& archive, const fs::path& destination,
                                                            const ExtractOptions& options) {
  // Declared before the extractor and therefore in force until it is gone. libarchive converts
  // entry names through the current locale.
  const Utf8LocaleScope utf8;
  Extractor extractor(archive, destination, options);
  return options.kind == ArchiveKind::Zip ? extractor.zip() : extractor.tar_gz();
}

}  // namespace velmora::archives
