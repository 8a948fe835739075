/*
 * Replaces files by filling a temporary sibling and renaming it over the target, so up to the
 * rename the target keeps its old content. The data goes through create, write, fsync, close, size
 * check, optional caller check, rename and, on request, a folder sync; a failure on the way comes
 * back with its step, path, error number and message. The name maker and the name parser share one
 * format, `<stem>.<pid>-<counter>-<8 hex>.tmp`, and must change together. A file the caller has
 * already written takes a shorter route, with the same flush before its rename.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace velmora::files {

namespace fs = std::filesystem;

namespace {

std::string error_text(int error_number) { return std::system_category().message(error_number); }

// The folder where the volume holding `path` (or its nearest existing ancestor) is mounted.
fs::path mount_point_of(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  struct stat st {};
  // Climbs until something exists, since the path may name a file not yet created. The checks on
  // the parent end the loop at the root or at a bare relative name.
  while (::stat(p.c_str(), &st) != 0) {
    if (!p.has_parent_path() || p.parent_path() == p) return p;
    p = p.parent_path();
  }
  // Goes up while the parent is on the same device; the first parent with another `st_dev` means
  // `p` is the mount point. With a volume on /data, /data/a/b ends at /data.
  while (p.has_parent_path() && p.parent_path() != p) {
    struct stat up {};
    if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    p = p.parent_path();
  }
  return p;
}

// An exhausted quota (EDQUOT) counts as a full disk too.
bool is_full_disk(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

// 0 or the error number.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write() may take fewer bytes than asked, so the next round goes on from the first unwritten
    // byte.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes, flushes and closes the temporary file open on `fd`: the error number, or 0 with the
// bytes written in `written`. The descriptor is closed either way.
int finish_temporary(int fd, const std::function<void(const PieceSink&)>& produce, const ReplaceOptions& options,
                     std::uint64_t& written) {
  int error = 0;
  // The mode given to open() is cut by the umask; fchmod sets it exactly.
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) error = errno;
  produce([&](std::string_view piece) {
    // After the first error `produce` still runs to its end, but its further pieces are dropped
    // and the first error is kept.
    if (error != 0) return;
    error = write_all(fd, piece);
    if (error == 0) written += piece.size();
  });
  // Flushed before the rename: after a crash the target holds the old bytes or the new.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // close() can report a write error of its own; it counts unless an earlier error is already
  // held.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// The finished sibling against what was written and what the caller expects; a message or none.
std::optional<std::string> size_problem(const fs::path& file, std::uint64_t written,
                                        std::optional<std::uint64_t> expected) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return error_text(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != written) return fmt::format("写入后的文件只有 {} 字节，应为 {} 字节。", size, written);
  if (expected && size != *expected) return fmt::format("写入的文件有 {} 字节，应为 {} 字节。", size, *expected);
  return std::nullopt;
}

}  // namespace

void sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string disk_full_text(const fs::path& path) {
  return "磁盘空间不足：" + mount_point_of(path).string() + " 所在的磁盘已满，请释放一些空间后重试。";
}

std::string failure_cause(int error_number, const fs::path& path) {
  return is_full_disk(error_number) ? disk_full_text(path) : error_text(error_number);
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
  sync_folder(to.parent_path());
  // A move between folders changes two directories, so both are flushed. Sync failures are not
  // reported: the rename has already happened.
  if (from.parent_path() != to.parent_path()) sync_folder(from.parent_path());
  return {};
}

std::string temporary_sibling_stem(std::string_view target_name, std::size_t tag_bytes) {
  if (target_name.size() + tag_bytes <= kMaxNameBytes) return std::string(target_name);
  // Here the name plus tag is too long, so `keep` is below `target_name.size()` and indexing at
  // `keep` stays in range.
  std::size_t keep = tag_bytes < kMaxNameBytes ? kMaxNameBytes - tag_bytes : 0;
  // Cut on a character's first byte, so the sibling's name stays valid UTF-8 when the target's is.
  while (keep > 0 && (static_cast<unsigned char>(target_name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(target_name.substr(0, keep));
}

std::optional<long> temporary_sibling_owner(std::string_view name, std::string_view target_name) {
  // "<name>.<pid>-<counter>-<8 hex>.tmp"
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // An empty `target_name` accepts a sibling of any target. Otherwise the stem must be the full
  // name or its shortened form, recomputed from this tag's length: for "a.txt.123-4-0000abcd.tmp",
  // `name` is now 20 bytes and `dot` is 5, so 20 + 4 - 5 = 19, the size of ".123-4-0000abcd.tmp".
  if (!target_name.empty() && name.substr(0, dot) != target_name &&
      name.substr(0, dot) != temporary_sibling_stem(target_name, name.size() + 4 - dot)) {
    return std::nullopt;
  }
  const std::string_view tag = name.substr(dot + 1);
  const std::size_t first = tag.find('-');
  const std::size_t last = tag.rfind('-');
  // Needs two separate dashes and a pid of 1 to 9 digits, which keeps the std::stol below from
  // overflowing.
  if (first == std::string_view::npos || first == last || first == 0 || first > 9) return std::nullopt;
  auto all = [](std::string_view text, bool hex) {
    if (text.empty()) return false;
    for (char c : text) {
      const bool ok = (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
      if (!ok) return false;
    }
    return true;
  };
  if (!all(tag.substr(0, first), false) || !all(tag.substr(first + 1, last - first - 1), false)) return std::nullopt;
  const std::string_view random = tag.substr(last + 1);
  if (random.size() != 8 || !all(random, true)) return std::nullopt;
  return std::stol(std::string(tag.substr(0, first)));
}

// The sibling lies in the target's own folder, so the later rename normally stays within one file
// system. The counter separates calls within this process; the random part helps when a pid is
// reused.
fs::path unique_temporary_sibling(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string tag =
      fmt::format(".{}-{}-{:08x}.tmp", ::getpid(), counter.fetch_add(1) + 1, static_cast<std::uint32_t>(random()));
  const std::string name = target.filename().native();
  return target.parent_path() / (temporary_sibling_stem(name, tag.size()) + tag);
}

std::expected<void, ReplaceFailure> replace_file_pieces(const fs::path& target,
                                                        const std::function<void(const PieceSink& put)>& produce,
                                                        const ReplaceOptions& options) {
  // O_EXCL makes open() fail with EEXIST on a taken name instead of opening another writer's file.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  fs::path tmp;
  int fd = -1;
  // A taken name can only be another writer's (or a crashed one's) leftover: take another.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = unique_temporary_sibling(target);
    fd = ::open(tmp.c_str(), flags, options.mode);
    // Only a taken name is worth another try. After eight of them, `errno` still holds EEXIST for
    // the report below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, tmp, e, failure_cause(e, tmp)});
  }
  std::uint64_t written = 0;
  if (int e = finish_temporary(fd, produce, options, written)) {
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, tmp, e, failure_cause(e, tmp)});
  }
  std::optional<std::string> problem = size_problem(tmp, written, options.expected_size);
  // The caller's check sees the complete, closed file under its temporary name, and runs only when
  // the sizes agree.
  if (!problem && options.check) problem = options.check(tmp);
  if (problem) {
    ::unlink(tmp.c_str());
    // No system call failed here, so EIO fills the error number and the message carries the cause.
    return std::unexpected(ReplaceFailure{ReplaceStep::Check, tmp, EIO, std::move(*problem)});
  }
  // rename() swaps the name in one step: whoever opens the target gets the old file or the new
  // one, never a partial one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{ReplaceStep::Commit, target, e, failure_cause(e, target)});
  }
  if (options.sync_folder) sync_folder(target.parent_path());
  return {};
}

// `written` belongs to the caller: on failure it is left in place, unlike the temporary file
// above. It must be on the target's file system, or rename() fails with EXDEV and the result is a
// `Commit` failure.
std::expected<void, ReplaceFailure> commit_written_file(const fs::path& written, const fs::path& target,
                                                        bool sync_target_folder,
                                                        std::optional<std::uint64_t> expected_size) {
  int fd = ::open(written.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, written, e, error_text(e)});
  }
  // Flushes what was written earlier through other descriptors as well, since fsync works on the
  // file, not on this descriptor's own writes.
  int error = ::fsync(fd) != 0 ? errno : 0;
  struct stat st {};
  if (error == 0 && ::fstat(fd, &st) != 0) error = errno;
  ::close(fd);
  if (error != 0)
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, written, error, failure_cause(error, written)});
  if (expected_size && static_cast<std::uint64_t>(st.st_size) != *expected_size) {
    return std::unexpected(ReplaceFailure{
        ReplaceStep::Check, written, EIO,
        fmt::format("写入的文件有 {} 字节，应为 {} 字节。", static_cast<std::uint64_t>(st.st_size), *expected_size)});
  }
  if (::rename(written.c_str(), target.c_str()) != 0) {
    int e = errno;
    return std::unexpected(ReplaceFailure{ReplaceStep::Commit, target, e, failure_cause(e, target)});
  }
  if (sync_target_folder) sync_folder(target.parent_path());
  return {};
}

}  // namespace velmora::files
