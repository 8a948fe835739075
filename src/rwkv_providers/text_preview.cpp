/*
 * Cuts a reply body to a bounded start and packs it into a failed result with the status, message
 * and elapsed time. The cut falls between characters, so valid multi-byte text is not split.
 */
#include "rwkv_providers/text_preview.h"

#include "platform/unicode.h"

namespace velmora::rwkv_providers {

std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  // With a limit of 3, "aé中b" advances 1 + 2 + 3 bytes and copies 6.
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) pos += unicode::decode_next(text, pos).length;
  return std::string(text.substr(0, pos));
}

rwkv_api::RwkvApiResult new_failure_result(std::optional<std::uint16_t> status,
                                           std::chrono::steady_clock::time_point start, std::string_view body,
                                           std::string message) {
  rwkv_api::RwkvApiResult result;
  result.ok = false;
  result.status_code = status;
  result.raw_response_preview = first_chars(body);
  result.message = std::move(message);
  result.latency_ms = rwkv_api::elapsed_ms(start);
  return result;
}

}  // namespace velmora::rwkv_providers
