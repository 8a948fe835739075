// killed_program.h: a velmora-invoke session fed line by line, so that a test can kill it with
// SIGKILL at a chosen moment and then look for the children it left.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace velmora::test {

// State and parent from /proc/<pid>/stat; none once the process is gone.
struct ProcState {
  char state = '?';
  pid_t ppid = 0;
};
inline std::optional<ProcState> proc_state(pid_t pid) {
  // Read with read(2): a process that ends between the open and the read fails the read with
  // ESRCH, which a std::ifstream turns into an exception.
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcState s;
  fields >> s.state >> s.ppid;
  if (!fields) return std::nullopt;
  return s;
}

// Running, not a zombie waiting to be reaped.
inline bool running(pid_t pid) {
  auto s = proc_state(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// Whether `pid` has replaced its image by `program`: right after a spawn it may still be a copy
// of the test, which nothing would take for the program.
inline bool runs_program(pid_t pid, const std::filesystem::path& program) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe == std::filesystem::canonical(program, ec);
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : process::list_own_processes()) {
    if (auto s = proc_state(e.pid); s && s->ppid == parent) out.push_back(e.pid);
  }
  return out;
}

// Whether every pid has ended within `limit`.
inline bool all_end_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (pid_t pid : pids) any = any || running(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class InvokeSession {
 public:
  explicit InvokeSession(const std::filesystem::path& program) {
    process::SpawnOptions options;
    options.program = program;
    options.stdin_mode = process::Stdio::Pipe;
    options.stdout_mode = process::Stdio::Pipe;
    auto child = process::spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (child) child_ = std::move(*child);
  }
  ~InvokeSession() {
    if (child_.valid()) (void)child_.kill_and_wait();
  }

  pid_t pid() const { return child_.pid(); }

  // Sends one request line and returns the first output line that is not an event.
  std::string ask(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    EXPECT_TRUE(child_.write_stdin(line + "\n").has_value());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (true) {
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) break;
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!answer.starts_with(R"({"event":)")) return answer;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // SIGKILL: no clean-up of any kind runs.
  void kill_hard() { (void)child_.kill_and_wait(); }

 private:
  process::Child child_;
  std::string buffer_;
};

}  // namespace velmora::test
