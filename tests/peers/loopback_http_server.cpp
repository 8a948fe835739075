#include "peers/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::peers {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads one request from `fd`; none when the peer closed early or sent something unreadable.
std::optional<HttpRequest> read_request(int fd) {
  std::string data;
  char buffer[8192];
  std::size_t head_end = std::string::npos;
  // A recv may end anywhere, even inside the four-byte terminator, so the search runs over
  // everything received so far.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
    // Gives up once more than 1 MiB (1 << 20 = 1,048,576 bytes) has come in while the head is
    // being read, so input without a blank line cannot grow the string forever.
    if (data.size() > (1u << 20)) return std::nullopt;
  }
  HttpRequest request;
  // head and the views cut from it point into data, which must stay unchanged until the strings
  // are copied out.
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  // The target lies between the first and the last space. In "GET /v1/models HTTP/1.1" sp1 is 3
  // and sp2 is 14, which gives 10 characters from position 4. With a single space both positions
  // are equal and the request is refused.
  const std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // line_end is the end of the previous line; npos means that line was the last, so a head with
  // only a request line yields no headers.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  std::size_t length = 0;
  if (auto cl = request.header("Content-Length")) length = std::stoull(*cl);
  // Part of the body may have arrived with the head. With 100 bytes announced and 30 already here,
  // the loop below waits for the other 70.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  // Bytes beyond the announced length are dropped, so a client has to wait for the reply before it
  // sends its next request.
  request.body.resize(length);
  return request;
}

void append_headers(std::string& out, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// send may take only part of the bytes, so the view moves on by n until it is empty. MSG_NOSIGNAL
// makes a write to a closed peer return an error instead of raising SIGPIPE, which would end the
// program. failed_ then keeps serve from reusing the connection.
bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Polls with a zero time-out, so it never waits. A client that has only shut down its sending side
// counts as gone too.
bool Connection::client_gone() {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  // MSG_PEEK leaves the byte in place for the next read_request; 0 means end of stream, while
  // pending data gives 1.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool Connection::sleep_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (stopping_.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // POLLIN is left out on purpose: unread input would make each poll return at once and turn the
    // wait into a busy loop. The slices of at most 10 ms let a stop be noticed soon.
    pollfd p{fd_, POLLRDHUP, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 10)));
    if (rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  }
}

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> LoopbackHttpServer::start(Handler handler,
                                                                                          std::uint16_t port,
                                                                                          ServerOptions options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, options.backlog) != 0) {
    // The message is built before close, which may change errno.
    const std::string message = std::string("bind/listen: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(message);
  }
  // For port 0 the system picks the port at bind, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<LoopbackHttpServer>(
      new LoopbackHttpServer(fd, ntohs(addr.sin_port), std::move(handler), options));
}

LoopbackHttpServer::LoopbackHttpServer(int listen_fd, std::uint16_t port, Handler handler, ServerOptions options)
    : listen_fd_(listen_fd), port_(port), handler_(std::move(handler)), options_(options) {
  // Started in the body, once every member is built, because accept_loop uses them at once,
  // including those declared after acceptor_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  // Once the acceptor has ended, nothing polls listen_fd_ or adds to workers_, so the socket can
  // be closed and the list taken over.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    connections_.fetch_add(1);
    std::lock_guard lock(workers_mutex_);
    // serve owns fd from here and closes it. A finished thread stays in workers_ until stop joins
    // it.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  for (std::size_t served = 0;; ++served) {
    auto request = read_request(fd);
    if (!request) break;
    const auto close_asked = request->header("Connection");
    // Decided before the handler runs, so that its reply can announce the right Connection header.
    // served starts at 0: with keep_alive_max 100, the request with served = 99 is the last, as
    // 100 < 100 is false.
    const bool keep =
        options_.keep_alive && served + 1 < options_.keep_alive_max && !(close_asked && iequals(*close_asked, "close"));
    Connection connection(fd, stopping_, keep);
    handler_(*request, connection);
    if (!keep || connection.failed_ || stopping_.load()) break;
    // The next request, or the idle limit.
    bool ready = false;
    // Each empty poll counts as 20 ms, so a limit of 5000 ms is 250 polls. A client that closes
    // also makes the socket readable; read_request then finds no request and the loop ends.
    for (auto waited = std::chrono::milliseconds(0); waited < options_.keep_alive_idle && !stopping_.load();
         waited += std::chrono::milliseconds(20)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ready = true;
        break;
      }
    }
    if (!ready) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

std::string http_reply_head(int status, std::string_view content_type, std::optional<std::size_t> content_length,
                            const std::vector<std::pair<std::string, std::string>>& extra_headers, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  append_headers(out, extra_headers);
  // Without a length, and with no other framing in extra_headers, the client can tell the end of
  // the body only by the connection closing.
  if (content_length) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

std::string http_reply(int status, std::string_view content_type, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers, bool keep_alive) {
  std::string out = http_reply_head(status, content_type, body.size(), extra_headers, keep_alive);
  out += body;
  return out;
}

std::uint64_t write_large_reply(Connection& connection, std::string_view content_type,
                                std::optional<std::uint64_t> total, std::string_view filler) {
  if (!connection.write(http_reply_head(200, content_type, total))) return 0;
  // piece becomes the first whole number of fillers that reaches 65,536 bytes, for example 65,538
  // with a filler of 3. filler must not be empty, or it would never grow.
  std::string piece;
  while (piece.size() < 64 * 1024) piece += filler;
  std::uint64_t written = 0;
  while (!total || written < *total) {
    // The last piece is cut to fit: a total of 100,000 with a one-byte filler goes out as 65,536
    // and then 34,464 bytes.
    const std::uint64_t n = total ? std::min<std::uint64_t>(piece.size(), *total - written) : piece.size();
    if (!connection.write(std::string_view(piece).substr(0, n))) break;
    // Counts pieces written whole; one that fails part-way is left out of the result.
    written += n;
  }
  return written;
}

}  // namespace velmora::peers
