// webdriver_session.h: the program under test on its own X server, driven through WebKit's
// WebDriver. The fixture starts Xvfb, the program (with --automation and an inspector address,
// on empty data folders) and WebKitWebDriver, each its own child, and stops only those.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.h"

namespace velmora::e2e {

// The program on PATH, or none.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Whether some live process has a Unix socket bound at `path`: a socket file whose owner died is
// bound by nobody.
bool unix_socket_bound(const std::string& path);

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      kill();
      pid_ = o.pid_;
      o.pid_ = -1;
    }
    return *this;
  }
  ~Child() { kill(); }
  // `pass_fd`, when not -1, is handed to the child as descriptor 3 (a pipe end, say).
  static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env,
                                                 const std::filesystem::path& output, int pass_fd = -1);
  // The exit status once the child ended within `limit`; none on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  void kill();
  // Asks the process group to end (SIGTERM) and waits up to `grace`; SIGKILL after that. True
  // when it ended on the request.
  bool stop(std::chrono::milliseconds grace);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// An X server of our own: Xvfb picks a free display and writes its number on a pipe once it
// accepts connections (-displayfd), so no number is guessed and no fixed wait is needed.
// Stopped with SIGTERM, it removes its socket itself. With -displayfd it writes no lock file.
class XServer {
 public:
  static std::expected<XServer, std::string> start(const std::filesystem::path& xvfb, const std::filesystem::path& log,
                                                   std::chrono::milliseconds limit);
  XServer() = default;
  XServer(XServer&& o) noexcept : child_(std::move(o.child_)), display_(o.display_) { o.display_ = -1; }
  XServer& operator=(XServer&& o) noexcept {
    if (this != &o) {
      stop();
      child_ = std::move(o.child_);
      display_ = o.display_;
      o.display_ = -1;
    }
    return *this;
  }
  ~XServer() { stop(); }
  // ":<n>", for DISPLAY.
  std::string display_name() const { return ":" + std::to_string(display_); }
  int display() const { return display_; }
  pid_t pid() const { return child_.pid(); }
  // Ends the server and makes sure its socket is gone.
  void stop();

 private:
  Child child_;
  int display_ = -1;
};

// A small WebDriver client: every call has a client time-out.
class WebDriver {
 public:
  explicit WebDriver(std::string base) : base_(std::move(base)) {}
  std::expected<json::Value, std::string> call(const std::string& method, const std::string& path,
                                               const std::optional<json::Value>& body = std::nullopt,
                                               std::uint64_t timeout_ms = 20000) const;
  // Calls within the session; `value` of the reply.
  std::expected<json::Value, std::string> session(const std::string& method, const std::string& path,
                                                  const std::optional<json::Value>& body = std::nullopt,
                                                  std::uint64_t timeout_ms = 20000) const;
  void set_session(std::string id) { session_ = std::move(id); }
  const std::string& session_id() const { return session_; }

 private:
  std::string base_;
  std::string session_;
};

// A loopback port that was free a moment ago. Another process may take it before ours binds it:
// a caller confirms the listener with port_owner() and picks again when it is not its own.
std::uint16_t free_port();

enum class PortOwner { None, Group, Other };
// Who listens on TCP `port`: a process of the process group `group`, another process, or nobody.
PortOwner port_owner(std::uint16_t port, pid_t group);

}  // namespace velmora::e2e
