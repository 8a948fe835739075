#include "commands/process_log.h"

#include "platform/replace_file.h"
#include "platform/app_dirs.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::commands {

namespace fs = std::filesystem;

namespace {

// Process-wide like the standard error it orders and the open log files.
std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::optional<fs::path> app_logs_dir() {
  std::expected<fs::path, std::string> data = app_dirs::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

void log_line(std::string_view message) {
  std::string text;
  text.reserve(message.size() + 1);
  text.append(message);
  text.push_back('\n');

  std::lock_guard guard(stderr_lock());
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; there is nowhere left to say so
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void init_app_log(const platform::Environment& env) {
  // The C stream is unbuffered already; make sure nothing changed that, so that stdio writers
  // reach the file as soon as their call returns, like log_line.
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  const std::optional<fs::path> dir = app_logs_dir();
  if (!dir) return;

  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    log_line("[app-log] cannot create logs dir: " + ec.message());
    return;
  }

  const fs::path log_path = *dir / "velmora.log";
  if (fs::exists(log_path, ec)) {
    ec = files::rename_path(log_path, *dir / "velmora.prev.log");  // a failure only costs the old log
  }

  std::string error;
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "open log file: " + errno_text(errno);
  } else if (fd == STDERR_FILENO) {
    // fd 2 was closed and open() reused it: nothing to move, but children must inherit it.
    ::fcntl(fd, F_SETFD, 0);
  } else {
    int result;
    do { result = ::dup2(fd, STDERR_FILENO); } while (result < 0 && errno == EINTR);
    const int dup_errno = errno;
    // fd 2 now holds the file for the life of the process; the first descriptor is spare.
    ::close(fd);
    if (result < 0) error = "dup2 failed: " + errno_text(dup_errno);
  }
  if (!error.empty()) {
    log_line("[app-log] failed to redirect stderr: " + error);
    return;
  }

  log_line(
      fmt::format("=== Velmora log started ===\n"
                  "  log: {}\n"
                  "  time: {}\n"
                  "  os: linux\n"
                  "  arch: x86_64",
                  log_path.string(), env.unix_seconds_now()));
}

}  // namespace velmora::commands
