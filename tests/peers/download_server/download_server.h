// download_server.h: stands in for the download hosts of the installers: serves named files on
// 127.0.0.1 with their Content-Length, redirects, a missing file, and a body that stalls
// part-way (the connection held open without sending anything more).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "peers/loopback_http_server.h"

namespace velmora::peers {

class DownloadServer {
 public:
  static std::expected<std::unique_ptr<DownloadServer>, std::string> start();

  // GET <path> answers 200 with these bytes.
  void serve(const std::string& path, std::string bytes);
  // GET <path> answers 302 to `location`.
  void redirect(const std::string& path, const std::string& location);
  // GET <path> sends the head and `sent` bytes of `bytes`, then nothing for `hold`.
  void stall(const std::string& path, std::string bytes, std::size_t sent, std::chrono::milliseconds hold);

  std::string url(const std::string& path) const { return server_->base_url() + path; }
  std::size_t requests() const { return requests_.load(); }

 private:
  struct Route {
    enum class Kind { File, Redirect, Stall } kind = Kind::File;
    std::string bytes;
    std::string location;
    std::size_t sent = 0;
    std::chrono::milliseconds hold{0};
  };
  void handle(const HttpRequest& request, Connection& connection);

  std::unique_ptr<LoopbackHttpServer> server_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;  // GUARDED_BY(mutex_)
  std::atomic<std::size_t> requests_{0};
};

}  // namespace velmora::peers
