/*
 * Turns a provider call's result into its JSON text and its error code, and measures the time such
 * a call took. The functions are independent and keep no state.
 */
#include "rwkv_api/api_result.h"

#include "platform/json/writer.h"

namespace velmora::rwkv_api {

commands::ErrorCode failure_code(const RwkvApiResult& result) {
  // A failure without a status has nothing to classify, and this test also guards the dereference
  // below.
  if (result.ok || !result.status_code) return commands::ErrorCode::Generic;
  switch (*result.status_code) {
    case 401:
    case 403:
    case 404:
    case 405:
    case 413: return commands::ErrorCode::ServiceRefused;
    default: return commands::ErrorCode::Generic;
  }
}

std::string serialize_rwkv_api_result(const RwkvApiResult& result) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("ok");
  w.boolean(result.ok);
  w.key("statusCode");
  // The key is written either way, with null for a missing status.
  if (result.status_code) w.u64(*result.status_code);
  else w.null();
  w.key("translations");
  w.begin_array();
  for (const std::string& t : result.translations) w.string(t);
  w.end_array();
  w.key("rawResponsePreview");
  w.string(result.raw_response_preview);
  w.key("message");
  w.string(result.message);
  w.key("latencyMs");
  w.u64(result.latency_ms);
  w.end_object();
  return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A start later than now counts as 0; cast to unsigned, a negative count would wrap to a huge
  // number.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace velmora::rwkv_api
