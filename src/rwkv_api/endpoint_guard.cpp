#include "rwkv_api/endpoint_guard.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace velmora::rwkv_api {

namespace {

struct Guards {
  std::shared_mutex mutex;
  std::vector<EndpointGuard*> list;
};

Guards& guards() {
  static Guards instance;
  return instance;
}

}  // namespace

void add_endpoint_guard(EndpointGuard& guard) {
  Guards& g = guards();
  std::unique_lock lock(g.mutex);
  g.list.push_back(&guard);
}

void remove_endpoint_guard(EndpointGuard& guard) {
  Guards& g = guards();
  std::unique_lock lock(g.mutex);
  std::erase(g.list, &guard);
}

std::optional<std::string> endpoint_refusal(std::string_view base_url) {
  Guards& g = guards();
  std::shared_lock lock(g.mutex);
  for (EndpointGuard* guard : g.list) {
    if (auto refused = guard->refuse_request_to(base_url)) return refused;
  }
  return std::nullopt;
}

}  // namespace velmora::rwkv_api
