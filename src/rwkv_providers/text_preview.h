// text_preview.h: the start of a reply body that a result carries for the user, and the failed
// result that carries it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rwkv_api/api_result.h"

namespace velmora::rwkv_providers {

inline constexpr std::size_t kPreviewChars = 2000;

// The first `chars` Unicode scalar values of `text` (an invalid byte counts as one).
std::string first_chars(std::string_view text, std::size_t chars = kPreviewChars);

// A failed call: its status (none before a reply), the start of `body` as the preview, `message`,
// and the time since `start`.
rwkv_api::RwkvApiResult new_failure_result(std::optional<std::uint16_t> status,
                                           std::chrono::steady_clock::time_point start, std::string_view body,
                                           std::string message);

}  // namespace velmora::rwkv_providers
