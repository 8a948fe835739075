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
  static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                                 const std::filesystem::path& output);
  // The exit status once the child ended within `limit`; none on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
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
                                                  const std::optional<json::Value>& body = std::nullopt) const;
  void set_session(std::string id) { session_ = std::move(id); }
  const std::string& session_id() const { return session_; }

 private:
  std::string base_;
  std::string session_;
};

std::uint16_t free_port();

}  // namespace velmora::e2e
