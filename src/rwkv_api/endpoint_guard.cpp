/*
 * Asks guards in the order they were added and stops at the first refusal; the list borrows its
 * pointers, so a guard must be removed before it is destroyed.
 */
#include "rwkv_api/endpoint_guard.h"

#include <algorithm>
#include <mutex>

namespace velmora::rwkv_api {

void EndpointGuards::add(EndpointGuard& guard) {
  std::unique_lock lock(mutex_);
  list_.push_back(&guard);
}

void EndpointGuards::remove(EndpointGuard& guard) {
  std::unique_lock lock(mutex_);
  std::erase(list_, &guard);
}

std::optional<std::string> EndpointGuards::refusal(std::string_view base_url) const {
  // Held while guards answer, so an answer must not call add or remove.
  std::shared_lock lock(mutex_);
  for (EndpointGuard* guard : list_) {
    if (auto refused = guard->refuse_request_to(base_url)) return refused;
  }
  return std::nullopt;
}

}  // namespace velmora::rwkv_api
