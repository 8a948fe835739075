#include "webdriver_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/http_client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

extern char** environ;

namespace velmora::e2e {

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                               const std::filesystem::path& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& e : env) {
    std::string key = e.substr(0, e.find('='));
    std::erase_if(environment, [&](const std::string& x) { return x.starts_with(key + "="); });
    environment.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  Child child;
  int rc = posix_spawn(&child.pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.pid_ = -1;
    return std::unexpected("cannot start " + argv[0]);
  }
  return child;
}

std::optional<int> Child::wait_for_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

void Child::kill() {
  if (pid_ <= 0) return;
  // Its own process group: the web processes of the program go with it.
  ::kill(-pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::expected<json::Value, std::string> WebDriver::call(const std::string& method, const std::string& path,
                                                        const std::optional<json::Value>& body, std::uint64_t timeout_ms) const {
  auto client = http::Client::create({.timeout_ms = timeout_ms, .use_environment_proxy = false});
  if (!client) return std::unexpected(client.error());
  http::Request request{.method = method, .url = base_ + path, .headers = {}, .body = ""};
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::to_string(*body, json::Style::Compact);
  } else if (method == "POST") {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = "{}";
  }
  auto response = client->send(request);
  if (!response) return std::unexpected(method + " " + path + ": " + response.error().message);
  auto text = response->read_bytes();
  if (!text) return std::unexpected(method + " " + path + ": " + text.error().message);
  auto value = json::parse(*text);
  if (!value) return std::unexpected(method + " " + path + ": not JSON: " + *text);
  if (response->status() != 200) return std::unexpected(method + " " + path + ": " + *text);
  return *value;
}

std::expected<json::Value, std::string> WebDriver::session(const std::string& method, const std::string& path,
                                                           const std::optional<json::Value>& body) const {
  auto r = call(method, "/session/" + session_ + path, body);
  if (!r) return r;
  const json::Value* value = r->find("value");
  return value ? *value : json::Value(nullptr);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace velmora::e2e
