// api_result.h: RwkvApiResult, what every provider call answers, and its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_error.h"

namespace velmora::rwkv_api {

struct RwkvApiResult {
  bool ok = false;                        // one translation per input text
  std::optional<std::uint16_t> status_code;  // none when no reply status arrived
  std::vector<std::string> translations;  // empty on every failure
  std::string raw_response_preview;       // filled only where a caller asks for a preview
  std::string message;                    // the user's line: success or failure text
  std::uint64_t latency_ms = 0;           // from the start of the call to the result
  // On a failure of a call whose texts went out one by one: the translations that did arrive,
  // by input index (none where none came), so a run can keep them. Empty otherwise; not part of
  // the JSON form.
  std::vector<std::optional<std::string>> arrived{};

  bool operator==(const RwkvApiResult&) const = default;
};

// {"ok":..,"statusCode":..,"translations":[..],"rawResponsePreview":..,"message":..,"latencyMs":..}
// compact, keys in this order.
std::string serialize_rwkv_api_result(const RwkvApiResult& result);

// A failed call's code: service-refused where the service's status says the settings ask for
// what it will not do (a token, a path, a method, a batch too large); generic otherwise.
commands::ErrorCode failure_code(const RwkvApiResult& result);

// Whole milliseconds since `start` on the monotonic clock, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace velmora::rwkv_api
