/*
 * Starts and stops the child processes a browser test needs, sends WebDriver commands over HTTP,
 * and finds out who listens on a TCP port. Child is the base: it puts each process in its own
 * group, so that one signal to the group reaches its descendants too, and XServer holds such a
 * Child for Xvfb along with the display number Xvfb reports. WebDriver::session builds on
 * WebDriver::call, adding the session path and unwrapping the reply. The port lookup joins two
 * kernel views, the listening socket inodes and the descriptors of running processes, and uses the
 * process group to tell a started program from a stranger.
 */
#include "webdriver_session.h"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http_client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"

// POSIX has the program declare this itself; spawn copies it as the base of the child's
// environment.
extern char** environ;

namespace velmora::e2e {

// Walks PATH left to right and returns the first entry where access() grants execution, so earlier
// directories win as they do in a shell. An unset PATH falls back to /usr/bin:/bin; a PATH set to
// the empty string finds nothing.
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

bool unix_socket_bound(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    // The leading space makes the whole path match: without it, a longer path that merely ends in
    // the same characters would count as bound.
    if (line.ends_with(" " + path)) return true;
  }
  return false;
}

// Entries in env replace inherited variables of the same name. Output is appended to the given
// file, stdin is /dev/null, and a pass_fd of zero or more appears in the child as descriptor 3.
std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env, const std::filesystem::path& output,
                                               int pass_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& e : env) {
    std::string key = e.substr(0, e.find('='));
    // Comparing with the "=" included keeps longer names: setting HOME must not erase HOME_DIR.
    std::erase_if(environment, [&](const std::string& x) { return x.starts_with(key + "="); });
    environment.push_back(e);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, so it must not change from here until
  // posix_spawn returns.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order they were added: descriptor 1 must already be the output file when 2
  // is copied from it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);  // dup2 clears close-on-exec
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id equals the child's pid, which is what lets kill and stop
  // signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  Child child;
  int rc = posix_spawn(&child.pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // A failed posix_spawn leaves the pid unspecified, so it is reset to the "no child" value.
    child.pid_ = -1;
    return std::unexpected("cannot start " + argv[0]);
  }
  return child;
}

// Polls every 50 ms and gives the exit code, or 128 plus the signal number: SIGKILL (9) reads as
// 137. An empty result means the limit passed or there was no child to wait for. Even a limit of
// zero checks once.
std::optional<int> Child::wait_for_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused by the system, so it is forgotten and later signals
      // cannot hit another process.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

void Child::kill() {
  // The guard matters for the negation below: a pid_ of -1 would signal process 1, and 0 would
  // signal the caller's own group.
  if (pid_ <= 0) return;
  // Its own process group: the web processes of the program go with it.
  ::kill(-pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Returns true if the child ended within the grace period or was not running, false if it took
// SIGKILL.
bool Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return true;
  ::kill(-pid_, SIGTERM);
  // Tests whether there is a result, not its value, so an exit code of 0 also counts as ended.
  if (wait_for_exit(grace)) return true;
  kill();
  return false;
}

std::expected<XServer, std::string> XServer::start(const std::filesystem::path& xvfb, const std::filesystem::path& log,
                                                   std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot make a pipe for Xvfb"));
  // The 3 after -displayfd must match the number spawn gives pass_fd.
  auto child = Child::spawn({xvfb.string(), "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
                            log, fds[1]);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return std::unexpected(child.error());
  }
  XServer server;
  server.child_ = std::move(*child);
  // The number and a line feed, written once the server is ready; end of file if it died.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A read may bring only part of the number, so bytes are gathered until the line feed: "9"
  // followed by "9\n" is display 99, not 9.
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll starts again with the time left recomputed, so signals do not extend the
    // limit.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[32];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (text.find('\n') == std::string::npos) return std::unexpected("Xvfb did not report a display: \"" + text + "\"");
  server.display_ = std::atoi(text.c_str());
  return server;
}

void XServer::stop() {
  if (display_ < 0) return;
  if (!child_.stop(std::chrono::seconds(10))) {
    // Killed, it could not remove its socket. Once nobody has it bound, a server beside us has
    // not taken the number over, so the file is still ours.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display_);
    std::error_code ec;
    if (!unix_socket_bound(socket)) std::filesystem::remove(socket, ec);
  }
  // Marks the server as stopped, which makes a second stop return at once.
  display_ = -1;
}

// Transport failures, replies that are not JSON and any status other than 200 all become an error
// string naming the method and path. The status is checked after parsing, so a non-JSON error page
// is reported as "not JSON".
std::expected<json::Value, std::string> WebDriver::call(const std::string& method, const std::string& path,
                                                        const std::optional<json::Value>& body,
                                                        std::uint64_t timeout_ms) const {
  auto client = http::Client::create({.timeout_ms = timeout_ms, .use_environment_proxy = false});
  if (!client) return std::unexpected(client.error());
  http::Request request{.method = method, .url = base_ + path, .headers = {}, .body = ""};
  request.max_body_bytes = std::uint64_t{256} << 20;  // screenshots and page sources
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::to_string(*body, json::Style::Compact);
  } else if (method == "POST") {
    request.headers.push_back({"Content-Type", "application/json"});
    // WebDriver expects a JSON object with every POST, even for commands without parameters.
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
                                                           const std::optional<json::Value>& body,
                                                           std::uint64_t timeout_ms) const {
  auto r = call(method, "/session/" + session_ + path, body, timeout_ms);
  if (!r) return r;
  const json::Value* value = r->find("value");
  // WebDriver wraps results in "value"; a reply without that member is returned as JSON null, not
  // as an error.
  return value ? *value : json::Value(nullptr);
}

// Binds to loopback with port 0, so the kernel picks an unused port, and reads the choice back.
// The socket is closed before returning, so nothing reserves the port for the caller.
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

namespace {

// The socket inodes listening on `port`, IPv4 or IPv6, from the kernel's tables.
std::vector<std::string> listening_inodes(std::uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The kernel prints the port in hexadecimal after the last colon: "0100007F:1F90" is port
      // 8080.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.push_back(inode);
    }
  }
  return out;
}

bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
  std::error_code ec;
  // With ec, a process that has gone or whose descriptors may not be listed yields an empty walk,
  // hence false.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

// None means no listener at all. Other covers a listener outside the group as well as one whose
// holder is not found among the listed processes.
PortOwner port_owner(std::uint16_t port, pid_t group) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return PortOwner::None;
  for (const auto& entry : process::list_own_processes()) {
    if (entry.pgid == group && holds_socket(entry.pid, inodes)) return PortOwner::Group;
  }
  return PortOwner::Other;
}

}  // namespace velmora::e2e
