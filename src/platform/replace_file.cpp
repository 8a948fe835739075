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
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes, flushes and closes the temporary file open on `fd`; 0 or the error number. The
// descriptor is closed either way.
int finish_temporary(int fd, const std::function<void(const PieceSink&)>& produce, const ReplaceOptions& options) {
  int error = 0;
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) error = errno;
  produce([&](std::string_view piece) {
    if (error == 0) error = write_all(fd, piece);
  });
  // Flushed before the rename: after a crash the target holds the old bytes or the new.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path unique_temporary_sibling(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path out = target;
  out += fmt::format(".{}-{}-{:08x}.tmp", ::getpid(), counter.fetch_add(1) + 1, static_cast<std::uint32_t>(random()));
  return out;
}

std::expected<void, ReplaceFailure> replace_file_pieces(const fs::path& target,
                                                        const std::function<void(const PieceSink& put)>& produce,
                                                        const ReplaceOptions& options) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  fs::path tmp;
  int fd = -1;
  // A taken name can only be another writer's (or a crashed one's) leftover: take another.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = unique_temporary_sibling(target);
    fd = ::open(tmp.c_str(), flags, options.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, tmp, e, error_text(e)});
  }
  if (int e = finish_temporary(fd, produce, options)) {
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, tmp, e, error_text(e)});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{ReplaceStep::Commit, target, e, error_text(e)});
  }
  if (options.sync_folder) sync_folder(target.parent_path());
  return {};
}

std::expected<void, ReplaceFailure> commit_written_file(const fs::path& written, const fs::path& target,
                                                        bool sync_target_folder) {
  int fd = ::open(written.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, written, e, error_text(e)});
  }
  int error = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (error != 0)
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, written, error, error_text(error)});
  if (::rename(written.c_str(), target.c_str()) != 0) {
    int e = errno;
    return std::unexpected(ReplaceFailure{ReplaceStep::Commit, target, e, error_text(e)});
  }
  if (sync_target_folder) sync_folder(target.parent_path());
  return {};
}

}  // namespace velmora::files
