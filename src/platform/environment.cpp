/*
 * Answers questions about variables, time, disk space, files and child processes from the real
 * system. The virtual methods do the system work or forward to the clock, files and process
 * modules, and the non-virtual helpers are built on them. An override of one virtual method
 * therefore also changes the helpers above it: a fixed unix_ms_now() fixes the time texts, and a
 * replaced variable() changes text(), word() and flag().
 */
#include "platform/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/clock.h"
#include "platform/unicode.h"

namespace velmora::platform {

namespace fs = std::filesystem;

std::optional<std::string> Environment::variable(std::string_view name) const {
  // getenv needs a NUL-terminated name, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::chrono::milliseconds Environment::wait(Wait, std::chrono::milliseconds usual) const { return usual; }

std::expected<std::uint64_t, std::string> Environment::free_space(const fs::path& folder) const {
  fs::path p = folder;
  std::error_code ec;
  // Climbs to the nearest existing ancestor: with only /data present, /data/a/b is measured at
  // /data. The root is its own parent, so without the break the loop could run forever.
  while (!p.empty() && !fs::exists(p, ec)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  if (p.empty()) p = "/";
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for privileged users.
  // Both are widened before multiplying.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::uint64_t Environment::unix_ms_now() const { return clock::system_unix_ms(); }

std::expected<void, files::ReplaceFailure> Environment::replace_file_pieces(
    const fs::path& target, const std::function<void(const files::PieceSink& put)>& produce,
    const files::ReplaceOptions& options) const {
  return files::replace_file_pieces(target, produce, options);
}

std::error_code Environment::remove_all(const fs::path& path) const {
  std::error_code ec;
  // The removal reaches the disk before the caller goes on: a crash does not bring back a run's
  // scratch or a removed folder that the records no longer name.
  if (fs::remove_all(path, ec) > 0 && !ec) {
    // A bare file name has an empty parent path, which open() would refuse, so the current folder
    // stands in for it.
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // The flush is best effort: the returned code tells only how the removal went.
    if (const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      (void)flush_to_disk(fd, parent);
      ::close(fd);
    }
  }
  return ec;
}

std::expected<void, int> Environment::flush_to_disk(int fd, const fs::path&) const {
  // fsync is repeated when a signal interrupts it; other errors go back to the caller.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

std::expected<process::Child, std::string> Environment::spawn(const process::SpawnOptions& options) const {
  return process::spawn(options);
}

std::string Environment::unix_ms_text() const { return std::to_string(unix_ms_now()); }

std::uint64_t Environment::unix_seconds_now() const { return unix_ms_now() / 1000; }

std::string Environment::now_utc_iso8601() const { return clock::utc_iso8601_from_unix_seconds(unix_seconds_now()); }

std::expected<void, files::ReplaceFailure> Environment::replace_file(const fs::path& target, std::string_view bytes,
                                                                     const files::ReplaceOptions& options) const {
  return replace_file_pieces(
      target, [&](const files::PieceSink& put) { put(bytes); }, options);
}

std::expected<std::uint64_t, files::ReplaceFailure> Environment::replace_file_with_copy(
    const fs::path& target, const fs::path& source, files::ReplaceOptions options) const {
  auto source_failure = [&](int error_number) {
    // Names the source rather than the target, so the caller can tell which side of the copy
    // failed.
    return std::unexpected(files::ReplaceFailure{files::ReplaceStep::ReadSource, source, error_number,
                                                 std::system_category().message(error_number)});
  };
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return source_failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return source_failure(e);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Replaces whatever expected size the caller had set, so a source that shrinks or grows during
  // the copy does not pass as complete.
  options.expected_size = size;
  int read_error = 0;
  auto replaced = replace_file_pieces(
      target,
      [&](const files::PieceSink& put) {
        std::string buffer(std::size_t{1} << 20, '\0');
        while (true) {
          const ssize_t n = ::read(fd, buffer.data(), buffer.size());
          if (n < 0 && errno == EINTR) continue;
          // The producer returns nothing, so the error is kept here until the replacement has
          // returned.
          if (n < 0) read_error = errno;
          if (n <= 0) break;
          put(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
      },
      options);
  ::close(fd);
  // A read that stopped short fails the size check; the read's own error says why.
  if (!replaced && read_error != 0) return source_failure(read_error);
  if (!replaced) return std::unexpected(std::move(replaced).error());
  return size;
}

std::expected<process::CapturedRun, std::string> Environment::run_captured(
    process::SpawnOptions options, std::optional<std::chrono::milliseconds> limit, std::string_view input) const {
  // Passing spawn() in, instead of letting the process module start the child itself, makes an
  // override apply to captured runs too.
  return process::run_captured(std::move(options), limit, input,
                               [this](const process::SpawnOptions& o) { return spawn(o); });
}

std::optional<std::string> Environment::text(std::string_view name) const {
  std::optional<std::string> value = variable(name);
  // A value that is not valid UTF-8 looks the same as an unset variable to text(), word() and
  // flag().
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> Environment::word(std::string_view name) const {
  std::optional<std::string> value = text(name);
  if (!value) return std::nullopt;
  return unicode::ascii_lower(unicode::trim(*value));
}

bool Environment::flag(std::string_view name, bool otherwise) const {
  const std::optional<std::string> value = word(name);
  if (!value) return otherwise;
  // With `otherwise` true, an unset variable or the word "maybe" gives true, but a variable set to
  // an empty text gives false, because switch_word() counts the empty word as off.
  return switch_word(*value).value_or(otherwise);
}

std::optional<bool> switch_word(std::string_view word) {
  for (std::string_view on : {"1", "on", "yes", "true", "debug"}) {
    if (word == on) return true;
  }
  for (std::string_view off : {"", "0", "off", "no", "false", "none", "fast"}) {
    if (word == off) return false;
  }
  return std::nullopt;
}

const Environment& process_environment() {
  // Built on first use, with initialization that is safe across threads, so code running during
  // static initialization can call this too.
  static const Environment process;
  return process;
}

}  // namespace velmora::platform
