/*
 * Moves bytes between files, downloads and archive entries in bounded pieces, hashing, counting
 * and limiting them on the way. The writing paths share OutputFile, which owns one descriptor: its
 * destructor closes quietly on early returns, while an explicit close reports errors that surface
 * late. Cancel flags are polled between pieces. A failed or stopped operation leaves whatever it
 * had written at the target, so removing or resuming that is up to the caller. Faults carry a kind
 * plus an errno or text, for the caller to word.
 */
#include "platform/install_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velmora::install_io {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Bytes per second, with the time raised to at least 1 ms so that a tiny window cannot divide by
// zero: 5000 bytes in 0 s gives 5,000,000.
std::uint64_t speed_of(std::uint64_t bytes, double seconds) {
  const double speed = static_cast<double>(bytes) / std::max(seconds, 0.001);
  if (!(speed > 0)) return 0;
  // Converting a double outside the target's range is undefined. The maximum rounds up to 2^64 as
  // a double, so equality must be caught here too.
  if (speed >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(speed);
}

bool stopped(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

DownloadFault fault(DownloadFault::Kind kind, int error = 0, std::string message = {}, std::uint64_t bytes = 0) {
  DownloadFault out;
  out.kind = kind;
  out.error = error;
  out.message = std::move(message);
  out.bytes = bytes;
  return out;
}

}  // namespace

// On Linux the system words its errors in English: the causes a person commonly meets are said
// in Chinese, like the messages around them; any other keeps the system's text.
std::string errno_text(int error) {
  switch (error) {
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "磁盘配额已用完";
    case EIO: return "磁盘读写出错";
    case EACCES:
    case EPERM: return "没有权限";
    case ENOENT: return "文件或文件夹不存在";
    case EROFS: return "磁盘是只读的";
    case ENOTDIR: return "路径中有一项不是文件夹";
    case EISDIR: return "这是一个文件夹，不是文件";
    case ENAMETOOLONG: return "文件名太长";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    default: return std::strerror(error);
  }
}

// The error_code overload keeps a failed removal from throwing. The outcome is dropped, so a
// caller cannot take the file to be gone afterwards.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// `flags` adds only creation and truncation choices; write-only and close-on-exec are fixed here.
// `mode` matters only when the file is created, and the umask still cuts it.
std::expected<OutputFile, int> OutputFile::open(const fs::path& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(errno);
  return OutputFile(fd);
}

// The source gives up its descriptor, so exactly one object closes it. A second close could hit an
// unrelated file that was given the same number meanwhile.
OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because the system may take fewer bytes than offered: if 60 of 100 are taken, the
// remaining 40 are offered again. A result of 0 sets no errno, so `stalled` is reported for it.
// Empty input succeeds without a system call.
std::expected<void, int> OutputFile::write(std::string_view bytes, int stalled) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : stalled);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Gives up the descriptor first, so the destructor will not close it again whatever happens below.
// It is closed even when the sync failed.
std::expected<void, int> OutputFile::close(bool sync) {
  const int fd = fd_;
  fd_ = -1;
  const int synced = sync ? ::fsync(fd) : 0;
  // Saved now because close may overwrite errno. The sync failure is reported ahead of one from
  // close.
  const int sync_error = errno;
  const int closed = ::close(fd);
  if (synced != 0) return std::unexpected(sync_error);
  if (closed != 0) return std::unexpected(errno);
  return {};
}

// Feeds the file into the caller's hasher without finishing it, so earlier input stays part of the
// digest. A cancelled read is returned as a value with `stopped` set, not as an error: check it
// before using the digest, which then covers only part of the file.
std::expected<HashedFile, ReadFault> hash_file(const fs::path& path, sha256::Hasher& hasher,
                                               const std::atomic<bool>* cancel) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFault{true, errno});
  std::vector<std::uint8_t> buffer(262144);
  HashedFile out;
  std::optional<ReadFault> fault;
  for (;;) {
    if (stopped(cancel)) {
      out.stopped = true;
      break;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before the descriptor is closed, which could change it.
      fault = ReadFault{false, errno};
      break;
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (fault) return std::unexpected(*fault);
  return out;
}

// Checks a file against an optional size and an optional digest, and returns what was found.
// Faults carry the findings made so far, so a message can show expected beside actual.
std::expected<VerifiedFile, VerifyFault> verify_file(const fs::path& path, const FileExpectation& expected) {
  using Kind = VerifyFault::Kind;
  VerifyFault fault;
  const auto fail = [&](Kind kind) {
    fault.kind = kind;
    return std::unexpected(fault);
  };
  const auto read_size = [&]() -> bool {
    std::error_code ec;
    // On failure file_size yields its all-ones error value, so `found.size` is no real size in a
    // Kind::Size fault.
    fault.found.size = fs::file_size(path, ec);
    if (ec) fault.message = ec.message();
    return !ec;
  };
  // A wrong size is found here without reading the whole file. This also decides which fault wins
  // when both differ: WrongSize with `size_first`, WrongDigest without it.
  if (expected.size_first) {
    if (!read_size()) return fail(Kind::Size);
    if (expected.size && *expected.size != fault.found.size) return fail(Kind::WrongSize);
  }
  sha256::Hasher hasher;
  auto read = hash_file(path, hasher, expected.cancel);
  if (!read) {
    fault.read = read.error();
    return fail(Kind::Read);
  }
  if (read->stopped) return fail(Kind::Cancelled);
  fault.found.sha256 = sha256::to_hex(hasher.finish());
  // Without `size_first` the size is taken only after hashing, so a fault raised before this point
  // carries no measured size.
  if (!expected.size_first && !read_size()) return fail(Kind::Size);
  if (expected.sha256 && *expected.sha256 != fault.found.sha256) return fail(Kind::WrongDigest);
  if (expected.size && *expected.size != fault.found.size) return fail(Kind::WrongSize);
  return fault.found;
}

// Copies piece by piece, optionally hashing and limiting. A cancelled copy is still closed and
// comes back as a value with `stopped` set, its target holding just the first part.
std::expected<CopiedFile, CopyFault> copy_file(const fs::path& from, const fs::path& to, const FileCopy& options) {
  using Kind = CopyFault::Kind;
  const auto fault = [](Kind kind, int error = 0) {
    CopyFault out;
    out.kind = kind;
    out.error = error;
    return out;
  };
  // Opening a named pipe for reading would otherwise block until a writer appears. Non-blocking
  // mode lets the open return so that the type can be checked below.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK : 0));
  if (in < 0) {
    CopyFault out = fault(Kind::OpenSource, errno);
    struct stat named {};
    // Tells a source that exists but cannot be opened from one that is missing. The open's errno
    // is already stored, so this call cannot disturb it.
    out.source_exists = ::stat(from.c_str(), &named) == 0;
    return std::unexpected(out);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  if (options.regular_only) {
    struct stat st {};
    if (::fstat(in, &st) != 0) return std::unexpected(fault(Kind::CheckSource, errno));
    // Error 0 marks "not a regular file", as opposed to a failed fstat, which carries its errno.
    if (!S_ISREG(st.st_mode)) return std::unexpected(fault(Kind::CheckSource, 0));
    // The type is settled, so the descriptor goes back to ordinary blocking reads for the copy.
    if (const int flags = ::fcntl(in, F_GETFL); flags < 0 || ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      CopyFault out = fault(Kind::OpenSource, errno);
      out.source_exists = true;
      return std::unexpected(out);
    }
    // Refuses an oversized source before the target is touched. The loop below checks again, since
    // the file may grow while it is read.
    if (static_cast<std::uint64_t>(st.st_size) > options.limit) {
      CopyFault out = fault(Kind::TooLarge);
      out.bytes = static_cast<std::uint64_t>(st.st_size);
      return std::unexpected(out);
    }
  }
  // Truncating the target would empty a source that is the same file.
  if (struct stat source{}, target{}; ::fstat(in, &source) == 0 && ::stat(to.c_str(), &target) == 0 &&
                                      source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
    // Device and inode are compared rather than paths, so the same file reached through a symbolic
    // or hard link is caught as well.
    return std::unexpected(fault(Kind::Create, EEXIST));
  }
  if (options.make_folder && to.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) {
      CopyFault out = fault(Kind::Folder);
      out.message = ec.message();
      return std::unexpected(out);
    }
  }
  auto out = OutputFile::open(to, O_CREAT | O_TRUNC);
  if (!out) return std::unexpected(fault(Kind::Create, out.error()));
  std::vector<char> buffer(262144);
  CopiedFile copied;
  for (;;) {
    if (stopped(options.cancel)) {
      copied.stopped = true;
      break;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fault(Kind::ReadSource, errno));
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    // The min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90 copied, a
    // piece of 20 exceeds the 10 left: nothing of it is written, and the fault reports 110.
    if (piece.size() > options.limit - std::min(copied.bytes, options.limit)) {
      CopyFault over = fault(Kind::OverLimit);
      over.bytes = copied.bytes + piece.size();
      return std::unexpected(over);
    }
    if (options.hasher != nullptr) options.hasher->update(piece);
    if (auto written = out->write(piece); !written) return std::unexpected(fault(Kind::Write, written.error()));
    copied.bytes += piece.size();
    if (options.on_bytes) options.on_bytes(copied.bytes);
  }
  // Closed explicitly because an error may show up only now; the destructor would swallow it.
  if (auto closed = out->close(options.sync); !closed) return std::unexpected(fault(Kind::Close, closed.error()));
  return copied;
}

// `bytes` goes both ways: on entry the length of the part already on disk, afterwards the count
// reached, also on failure, so a later call can resume. When resuming, the hasher must already
// have taken in that part, since only new pieces are fed to it here.
std::expected<void, DownloadFault> download_to_file(http::StreamGetOptions get, const FileDownload& file,
                                                    std::uint64_t& bytes) {
  using Kind = DownloadFault::Kind;
  // With 400 of at most 1000 bytes present, the request starts at offset 400. A part already at
  // the limit asks for no continuation here.
  if (bytes > 0 && bytes < file.limit) get.start_offset = bytes;
  get.cancel = file.cancel;

  // A callback that refuses leaves its fault here; the text it returns only ends the transfer.
  DownloadFault refused;
  const auto refuse = [&](DownloadFault why) -> std::expected<void, std::string> {
    refused = std::move(why);
    return std::unexpected(std::string("refused"));
  };
  std::optional<OutputFile> out;
  Clock::time_point tick;
  std::uint64_t mark = 0;

  const auto on_head = [&](const http::StreamHead& head) -> std::expected<void, std::string> {
    // Runs before the file is opened, so a refused reply leaves an existing part untouched.
    if (file.check_head) {
      if (auto ok = file.check_head(head); !ok) return refuse(fault(Kind::Head, 0, std::move(ok).error()));
    }
    int flags = O_CREAT | O_TRUNC;
    // 206 means the server honours the range, so the pieces are appended. Any other accepted
    // status is taken as the whole body: the count, the hasher and the file all start over, or old
    // and new bytes would be mixed.
    if (bytes > 0 && head.status == 206) {
      flags = O_CREAT | O_APPEND;
    } else if (bytes > 0) {
      bytes = 0;
      if (file.hasher != nullptr) *file.hasher = sha256::Hasher();
      if (file.on_restart) file.on_restart();
    }
    if (file.make_folder && file.path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(file.path.parent_path(), ec);
      if (ec) return refuse(fault(Kind::Folder, 0, ec.message()));
    }
    auto opened = OutputFile::open(file.path, flags);
    if (!opened) return refuse(fault(Kind::Open, opened.error()));
    out.emplace(std::move(*opened));
    tick = Clock::now();
    // The speed window starts at the resumed length, so bytes from an earlier run do not count as
    // speed.
    mark = bytes;
    // A reply with an empty body may bring no piece, so the flag is looked at here too.
    if (stopped(file.cancel)) return refuse(fault(Kind::Cancelled));
    return {};
  };

  const auto on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    if (stopped(file.cancel)) return refuse(fault(Kind::Cancelled));
    // Never past the limit: a source that sends more is not the file asked for.
    if (piece.size() > file.limit - std::min(bytes, file.limit)) {
      return refuse(fault(Kind::OverLimit, 0, {}, bytes + piece.size()));
    }
    if (file.hasher != nullptr) file.hasher->update(piece);
    if (auto written = out->write(piece); !written) return refuse(fault(Kind::Write, written.error()));
    bytes += piece.size();
    const Clock::time_point now = Clock::now();
    // A `tick_every` of zero reports each piece, with speed 0. Otherwise 3 MiB over a 1.5 s window
    // reports 2 MiB/s. No closing tick is sent for the last bytes; `bytes` holds the final count.
    if (file.on_tick && (file.tick_every.count() == 0 || now - tick >= file.tick_every)) {
      const double window = std::chrono::duration<double>(now - tick).count();
      const std::uint64_t speed = file.tick_every.count() == 0 ? 0 : speed_of(bytes >= mark ? bytes - mark : 0, window);
      file.on_tick(bytes, speed);
      mark = bytes;
      // The clock is read again so that time spent inside `on_tick` does not lower the next speed.
      tick = Clock::now();
    }
    // `on_tick` may itself have led to the flag being set; this stops without waiting for another
    // piece.
    if (stopped(file.cancel)) return refuse(fault(Kind::Cancelled));
    return {};
  };

  if (auto streamed = http::stream_get(get, on_head, on_piece); !streamed) {
    const http::StreamGetError& e = streamed.error();
    if (e.cancelled) return std::unexpected(fault(Kind::Cancelled));
    // The stream's own error would only say "refused"; the real cause is the fault the callback
    // stored.
    if (e.stage == http::StreamGetError::Stage::Callback) return std::unexpected(std::move(refused));
    DownloadFault failed = fault(Kind::Stream);
    failed.stream = e;
    return std::unexpected(std::move(failed));
  }
  // Covers a stream that ended well without `on_head` having opened the file; the close below
  // needs an open one.
  if (!out) return std::unexpected(fault(Kind::Open, EIO));
  if (auto closed = out->close(file.sync); !closed) { return std::unexpected(fault(Kind::Close, closed.error())); }
  return {};
}

// Writes one archive entry to its target, charging each piece to the shared tally. On failure the
// partial file stays behind.
std::expected<std::uint64_t, EntryFault> write_entry_file(archives::ArchiveReader& reader, const EntryFile& entry,
                                                          archives::ExtractionTally& tally) {
  using Kind = EntryFault::Kind;
  // `exclusive` fails on any existing name, even a dangling link. Otherwise an existing file is
  // overwritten, but O_NOFOLLOW refuses a symbolic link as the last path component, so the entry
  // cannot land in the file it points to.
  const int flags = O_CREAT | (entry.exclusive ? O_EXCL : O_TRUNC | O_NOFOLLOW);
  auto opened = OutputFile::open(entry.target, flags, entry.mode);
  if (!opened) return std::unexpected(EntryFault{Kind::Create, errno_text(opened.error())});
  OutputFile out = std::move(*opened);
  // One buffer per thread: entries need no allocation each, and parallel extractions do not share
  // it.
  static thread_local std::array<std::uint8_t, 65536> buffer;
  std::uint64_t written = 0;
  for (;;) {
    if (stopped(entry.cancel)) return std::unexpected(EntryFault{Kind::Cancelled, {}});
    // A checksum mismatch is a failed read too.
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(EntryFault{Kind::Read, std::move(n).error()});
    if (*n == 0) break;
    // Charged before writing, so a piece over the allowance never reaches the disk. Nothing else
    // here changes `written`; the count returned is what this call leaves in it.
    if (auto ok = tally.add_written(entry.name, written, *n, entry.allowance); !ok) {
      return std::unexpected(EntryFault{Kind::Limit, std::move(ok).error()});
    }
    if (auto ok = out.write(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n)); !ok) {
      return std::unexpected(EntryFault{Kind::Write, errno_text(ok.error())});
    }
  }
  // The mode asked at creation is cut by the umask.
  if (entry.exact_mode && ::fchmod(out.fd(), static_cast<mode_t>(entry.mode)) != 0) {
    return std::unexpected(EntryFault{Kind::Write, errno_text(errno)});
  }
  // Starting write-back does not make the data durable. A caller that defers must flush the file
  // later, for instance with flush_file.
  if (entry.defer_flush) {
    // A hint only: the flush that counts comes later.
    (void)::sync_file_range(out.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  } else {
    const platform::Environment& env = entry.env != nullptr ? *entry.env : platform::process_environment();
    if (auto flushed = env.flush_to_disk(out.fd(), entry.target); !flushed) {
      return std::unexpected(EntryFault{Kind::Write, errno_text(flushed.error())});
    }
  }
  if (auto closed = out.close(false); !closed)
    return std::unexpected(EntryFault{Kind::Write, errno_text(closed.error())});
  return written;
}

// Counts regular files and their bytes below `dir`. Any error fails the whole tally, as a partial
// count would look like missing files.
std::expected<FolderTally, std::string> tally_folder(const fs::path& dir,
                                                     const std::function<bool(const fs::path&)>& skip) {
  FolderTally tally;
  std::set<std::pair<dev_t, ino_t>> linked;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // The filter sees paths relative to `dir`. A skipped folder is not entered, so nothing below
    // it is counted.
    if (skip && skip(path.lexically_relative(dir))) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    // lstat does not follow symbolic links, so they fail the regular-file test below and add
    // nothing.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path.string() + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) continue;
    ++tally.files;
    // Three hard links to one 10-byte file count as 3 files but 10 bytes. Only files with several
    // links are remembered, which keeps the set small.
    if (st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) continue;
    tally.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  // Iterator errors end the loop and are reported here, whether from opening `dir` or from a later
  // step.
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  return tally;
}

// Only a shortage counts; extra files or bytes pass. Recorded 10 files and 500 bytes against 12
// files and 480 bytes gives a text, because the bytes fall short.
std::optional<std::string> tally_shortfall(const FolderTally& recorded, const FolderTally& found) {
  if (found.files >= recorded.files && found.bytes >= recorded.bytes) return std::nullopt;
  return "（记录 " + std::to_string(recorded.files) + " 个文件、" + std::to_string(recorded.bytes) + " 字节，现有 " +
         std::to_string(found.files) + " 个文件、" + std::to_string(found.bytes) + " 字节）";
}

// A read-only descriptor is enough to flush a file. A symbolic link at `path` is refused rather
// than followed. The outcome is held in `flushed`, so the close cannot alter it.
std::expected<void, int> flush_file(const fs::path& path, const platform::Environment& env) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto flushed = env.flush_to_disk(fd, path);
  ::close(fd);
  return flushed;
}

}  // namespace velmora::install_io
