// endpoint_guard.h: owners of local model servers vouch for their addresses before each request.
//
// The managed runtime serves on a loopback port that was free only when it was chosen: once its
// server has gone, another program may bind that port and would receive the user's text. Its
// registry adds itself to the app's guards while it lives; every provider asks them before each
// request to a base address, and again when a request to it found no listener. Addresses no
// guard knows pass. Thread-safe; a guard's answer may take its own locks, never this file's
// caller's.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "commands/state_store.h"

namespace velmora::rwkv_api {

class EndpointGuard {
 public:
  virtual ~EndpointGuard() = default;
  // Why no request may go to `base_url` now (a message for the user), or none when it may or
  // when the address is not one this guard serves.
  virtual std::optional<std::string> refuse_request_to(std::string_view base_url) = 0;
};

// Shared state: the guards of one app, asked by every request path of its providers.
class EndpointGuards {
 public:
  EndpointGuards() = default;
  EndpointGuards(const EndpointGuards&) = delete;
  EndpointGuards& operator=(const EndpointGuards&) = delete;

  // A guard is asked from its add until its remove, which waits for answers in progress.
  void add(EndpointGuard& guard);
  void remove(EndpointGuard& guard);

  // The first refusal of the guards, or none.
  std::optional<std::string> refusal(std::string_view base_url) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<EndpointGuard*> list_;
};

inline constexpr commands::StateKey<EndpointGuards> kEndpointGuardsState{"EndpointGuards"};

// The guards the app registered. Aborts, naming the state, when it holds none.
inline const EndpointGuards& app_endpoint_guards(const commands::AppHandle& app) {
  return app.states().get(kEndpointGuardsState);
}

}  // namespace velmora::rwkv_api
