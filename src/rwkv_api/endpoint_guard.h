// endpoint_guard.h: owners of local model servers vouch for their addresses before each request.
//
// The managed runtime serves on a loopback port that was free only when it was chosen: once its
// server has gone, another program may bind that port and would receive the user's text. Its
// registry adds itself here while it lives; every provider asks before each request to a base
// address, and again when a request to it found no listener. Addresses no guard knows pass.
// Thread-safe; a guard's answer may take its own locks, never this file's caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::rwkv_api {

class EndpointGuard {
 public:
  virtual ~EndpointGuard() = default;
  // Why no request may go to `base_url` now (a message for the user), or none when it may or
  // when the address is not one this guard serves.
  virtual std::optional<std::string> refuse_request_to(std::string_view base_url) = 0;
};

// A guard is asked from its add until its remove, which waits for answers in progress.
void add_endpoint_guard(EndpointGuard& guard);
void remove_endpoint_guard(EndpointGuard& guard);

// The first refusal of the guards, or none.
std::optional<std::string> endpoint_refusal(std::string_view base_url);

}  // namespace velmora::rwkv_api
