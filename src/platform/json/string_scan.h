// string_scan.h: the JSON reader's and writer's one scan of string bytes.
//
// A string's bytes need care only at '"', '\\' and the control characters below 0x20; the rest
// (nearly all of a document's text) is copied or skipped as it stands. This finds the next such
// byte eight bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>

namespace velmora::json::detail {

// The first byte in [p, end) that is '"', '\\' or below 0x20; `end` when there is none.
inline const char* find_string_special(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    // A byte of `x` is zero exactly where the word had the byte looked for; (x - 1) & ~x sets
    // the high bit of the lowest such byte at least, so any hit is seen (and located below).
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t hits =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word);
    if ((hits & kHighs) != 0) break;
    p += 8;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

}  // namespace velmora::json::detail
