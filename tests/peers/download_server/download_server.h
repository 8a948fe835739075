// download_server.h: a loopback stand-in for the download hosts of the runtime install (model
// hubs, mirrors, release hosts) and for a forward proxy in front of them.
//
// It serves named files at "/files/<name>" with their sizes and SHA-256 digests: HEAD with a
// Content-Length, GET whole or from "Range: bytes=N-" (206 with Content-Range). A file's
// behaviour can be scripted: its HEAD length missing, wrong or too large to read; ranges ignored; a
// status instead of the file; the body cut short or stalled after some bytes; wrong bytes of the
// right size; bytes beyond the file; a slow rate. "/redirect/<n>/<name>" answers 302 n times in a
// row before the file. A request in absolute form ("GET http://host/...") counts as proxied and
// is served from the same files, so a client's proxy setting can be checked. Every request and
// the body bytes sent per file are recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/loopback_http_server.h"

namespace velmora::peers {

// Overflowing: a decimal text beyond 64 bits, which HTTP libraries pass over as "size unknown".
enum class HeadLength { Exact, Missing, OneMore, Overflowing };

struct DownloadFileScript {
  HeadLength head_length = HeadLength::Exact;
  bool honor_range = true;
  std::optional<std::uint16_t> status{};       // answered instead of the file (GET and HEAD)
  std::optional<std::uint16_t> head_status{};  // HEAD only
  std::optional<std::uint64_t> cut_after{};    // close the connection after this many body bytes
  std::optional<std::uint64_t> stall_after{};  // then send nothing until the client leaves
  bool wrong_bytes = false;                  // the right size, one byte changed
  std::uint64_t extra_bytes = 0;             // sent after the file (Content-Length omitted)
  std::uint64_t bytes_per_second = 0;        // 0: as fast as possible
  bool omit_get_length = false;              // a GET reply without Content-Length (ends at close)
};

struct DownloadRequest {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  bool proxied = false;
  bool proxy_authorization = false;
};

// A file's content: bytes given, or a deterministic pattern of a size (for large files).
struct DownloadFile {
  std::string bytes;
  std::uint64_t generated_size = 0;  // used when `bytes` is empty
  std::uint64_t size() const { return bytes.empty() ? generated_size : bytes.size(); }
};

// The bytes [offset, offset + length) of the pattern every generated file holds.
std::string generated_bytes(std::uint64_t offset, std::size_t length);
// SHA-256 (hex) of a generated file of `size` bytes.
std::string generated_sha256(std::uint64_t size);

class DownloadServer {
 public:
  static std::expected<std::unique_ptr<DownloadServer>, std::string> start();
  ~DownloadServer();

  // Adds or replaces a file; returns its SHA-256 (hex).
  std::string add_file(const std::string& name, std::string bytes);
  std::string add_generated_file(const std::string& name, std::uint64_t size);
  void script(const std::string& name, DownloadFileScript script);

  // "http://127.0.0.1:<port>/files/<name>" and its redirecting form.
  std::string url(const std::string& name) const;
  std::string redirect_url(const std::string& name, int hops) const;
  // "http://127.0.0.1:<port>" (for use as a proxy).
  std::string base_url() const;

  std::vector<DownloadRequest> requests() const;
  // Body bytes sent (or being sent) for the file so far, over all requests.
  std::uint64_t body_bytes_sent(const std::string& name) const;
  void stop();

 private:
  DownloadServer() = default;
  void handle(const HttpRequest& request, Connection& connection);

  std::unique_ptr<LoopbackHttpServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, DownloadFile> files_;             // GUARDED_BY(mutex_)
  std::map<std::string, DownloadFileScript> scripts_;     // GUARDED_BY(mutex_)
  std::vector<DownloadRequest> requests_;                 // GUARDED_BY(mutex_)
  std::map<std::string, std::uint64_t> bytes_sent_;       // GUARDED_BY(mutex_)
};

}  // namespace velmora::peers
