// lightning_client.h: one call to the RWKV batch translation service, measured and logged.
//
// A failed call is not an error of these functions: it comes back inside the RwkvApiResult
// (`ok` false, a Chinese message). Every call builds its own HTTP client with the caller's
// time-out, leaves proxies from the environment on, and reuses no connection. Each call writes
// at most one request-log and one timing-log record (debug_logs.h). Thread-safe; no state.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "rwkv_api/api_result.h"
#include "rwkv_api/endpoint_guard.h"

namespace velmora::rwkv_api {

struct LightningCall {
  std::string_view base_url{};
  std::string_view endpoint{};
  std::string_view internal_token{};
  std::string_view body_password{};
  std::string_view source_lang{};
  std::string_view target_lang{};
  std::span<const std::string> texts{};
  std::uint64_t timeout_ms = 0;
  std::optional<std::string_view> log_context{};
  // The clock of the request and timing logs.
  const platform::Environment* environment = &platform::process_environment();
  // Asked before the request and when it found no listener.
  const EndpointGuards& guards;
};

// One batch: one translation per text on success. With a cancel flag, the flag is looked at
// before the request and at least every 50 ms while the request or the body is in flight; a
// stop gives "RWKV API 请求已取消。". Callers: the text run (with its flag), the one-shot
// command and the PDF unit translation (without).
RwkvApiResult send_rwkv_api_batch(const LightningCall& call, const std::atomic<bool>* cancel = nullptr);

// The same steps without a flag for the probe: a success says "RWKV API 批量翻译探测成功。",
// a result with a reply body in hand carries its masked preview, and an unreadable body is
// logged as "unable to read response: " + cause.
RwkvApiResult probe_rwkv_api_batch(const LightningCall& call);

}  // namespace velmora::rwkv_api
