#include "peers/download_server/download_server.h"

namespace velmora::peers {

std::expected<std::unique_ptr<DownloadServer>, std::string> DownloadServer::start() {
  std::unique_ptr<DownloadServer> self(new DownloadServer());
  DownloadServer* raw = self.get();
  auto server = LoopbackHttpServer::start([raw](const HttpRequest& r, Connection& c) { raw->handle(r, c); });
  if (!server) return std::unexpected(server.error());
  self->server_ = std::move(*server);
  return self;
}

void DownloadServer::serve(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  Route r;
  r.bytes = std::move(bytes);
  routes_[path] = std::move(r);
}

void DownloadServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mutex_);
  Route r;
  r.kind = Route::Kind::Redirect;
  r.location = location;
  routes_[path] = r;
}

void DownloadServer::stall(const std::string& path, std::string bytes, std::size_t sent,
                           std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::Kind::Stall, std::move(bytes), "", sent, hold};
}

void DownloadServer::handle(const HttpRequest& request, Connection& connection) {
  ++requests_;
  Route route;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(request.target);
    if (it == routes_.end()) {
      connection.write(http_reply(404, "text/plain", "not found"));
      return;
    }
    route = it->second;
  }
  switch (route.kind) {
    case Route::Kind::File:
      connection.write(http_reply(200, "application/octet-stream", route.bytes));
      return;
    case Route::Kind::Redirect:
      connection.write(http_reply(302, "text/plain", "", {{"Location", route.location}}));
      return;
    case Route::Kind::Stall:
      connection.write(http_reply_head(200, "application/octet-stream", route.bytes.size()));
      connection.write(std::string_view(route.bytes).substr(0, route.sent));
      connection.sleep_for(route.hold);
      return;
  }
}

}  // namespace velmora::peers
