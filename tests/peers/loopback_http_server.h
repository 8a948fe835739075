// loopback_http_server.h: a tiny HTTP/1.1 server on 127.0.0.1 for the stand-in peers.
//
// One thread accepts; each connection gets its own thread, reads one request (head plus a
// Content-Length body) and hands it to the handler, which writes raw bytes: so a peer can send
// a head late, stall inside a body, cut a body short or never answer. The connection is closed
// when the handler returns, unless the server keeps connections (ServerOptions): then the next
// request on it is read, until the client closes it or leaves it idle for the keep-alive time.
// Stopping wakes every handler that waits with `sleep_for`.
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
  Connection(int fd, const std::atomic<bool>& stopping, bool keep_alive = false)
      : fd_(fd), stopping_(stopping), keep_alive_(keep_alive) {}
  // Whether the reply may keep the connection open for another request ("Connection:
  // keep-alive"); false unless the server keeps connections and the request did not say close.
  bool keeps_alive() const { return keep_alive_; }
  // Writes all of `bytes`; false once the peer is gone.
  bool write(std::string_view bytes);
  // Waits `duration`; false early when the server stops or the client closed the connection.
  bool sleep_for(std::chrono::milliseconds duration);
  bool client_gone();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool keep_alive_;
  bool failed_ = false;
  friend class LoopbackHttpServer;
};

struct ServerOptions {
  // The listen(2) backlog: how many connections the system queues before the acceptor takes them.
  int backlog = 128;
  // Keep connections for further requests (HTTP/1.1 keep-alive), each for at most `keep_alive_max`
  // requests and `keep_alive_idle` between them.
  bool keep_alive = false;
  std::size_t keep_alive_max = 100;
  std::chrono::milliseconds keep_alive_idle{5000};
};

using Handler = std::function<void(const HttpRequest&, Connection&)>;

class LoopbackHttpServer {
 public:
  // Listens on `port` of 127.0.0.1 (0: an ephemeral one).
  static std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start(Handler handler, std::uint16_t port = 0,
                                                                               ServerOptions options = {});
  ~LoopbackHttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Stops accepting, wakes waiting handlers and joins every thread. Idempotent.
  void stop();
  // Connections accepted so far.
  std::size_t connection_count() const { return connections_.load(); }

 private:
  LoopbackHttpServer(int listen_fd, std::uint16_t port, Handler handler, ServerOptions options);
  void accept_loop();
  void serve(int fd);

  int listen_fd_;
  std::uint16_t port_;
  Handler handler_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

// A whole reply: status line, the headers given, Content-Length, "Connection: close" (or
// "keep-alive" when `keep_alive`), body.
std::string http_reply(int status, std::string_view content_type, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers = {},
                       bool keep_alive = false);
// The reply head only, announcing `content_length` body bytes (none: no Content-Length).
std::string http_reply_head(int status, std::string_view content_type, std::optional<std::size_t> content_length,
                            const std::vector<std::pair<std::string, std::string>>& extra_headers = {},
                            bool keep_alive = false);

// A 200 reply of `total` bytes (none: without end and without Content-Length) made of `filler`
// repeated, written in pieces of 64 KiB as fast as the client takes them, so that neither side
// holds it whole. Ends when it is written, the client goes or the server stops; the bytes written.
std::uint64_t write_large_reply(Connection& connection, std::string_view content_type,
                                std::optional<std::uint64_t> total, std::string_view filler = "x");

}  // namespace velmora::peers
