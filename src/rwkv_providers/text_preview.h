// text_preview.h: the start of a reply body that a result carries for the user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::rwkv_providers {

inline constexpr std::size_t kPreviewChars = 2000;

// The first `chars` Unicode scalar values of `text` (an invalid byte counts as one).
std::string first_chars(std::string_view text, std::size_t chars = kPreviewChars);

}  // namespace velmora::rwkv_providers
