// loopback_http_server.h: a tiny HTTP/1.1 server on 127.0.0.1 for the stand-in peers.
//
// One thread accepts; each connection gets its own thread, reads one request (head plus a
// Content-Length body) and hands it to the handler, which writes raw bytes: so a peer can send
// a head late, stall inside a body, cut a body short or never answer. The connection is closed
// when the handler returns. Stopping wakes every handler that waits with `sleep_for`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::peers {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header called `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

class Connection {
 public:
  Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Writes all of `bytes`; false once the peer is gone.
  bool write(std::string_view bytes);
  // Waits `duration`; false early when the server stops or the client closed the connection.
  bool sleep_for(std::chrono::milliseconds duration);
  bool client_gone();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

using Handler = std::function<void(const HttpRequest&, Connection&)>;

class LoopbackHttpServer {
 public:
  // Listens on `port` of 127.0.0.1 (0: an ephemeral one).
  static std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start(Handler handler, std::uint16_t port = 0);
  ~LoopbackHttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Stops accepting, wakes waiting handlers and joins every thread. Idempotent.
  void stop();
  // Connections accepted so far.
  std::size_t connection_count() const { return connections_.load(); }

 private:
  LoopbackHttpServer(int listen_fd, std::uint16_t port, Handler handler);
  void accept_loop();
  void serve(int fd);

  int listen_fd_;
  std::uint16_t port_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

// A whole reply: status line, the headers given, Content-Length, "Connection: close", body.
std::string http_reply(int status, std::string_view content_type, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers = {});
// The reply head only, announcing `content_length` body bytes (none: no Content-Length).
std::string http_reply_head(int status, std::string_view content_type, std::optional<std::size_t> content_length,
                            const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

}  // namespace velmora::peers
