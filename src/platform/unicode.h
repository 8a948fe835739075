// unicode.h: the Unicode helpers every text rule of the system shares.
// White space is the Unicode White_Space property, nothing more: the byte-order mark and the
// zero-width characters (U+200B...) are not white space. Texts are UTF-8 in std::string_view;
// a character is a Unicode scalar value. Invalid bytes are never white space, so trimming
// stops at them. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::unicode {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// True for exactly U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` without White_Space at both ends / at the start / at the end; a view into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when nothing is left after trimming (the empty text is blank).
bool is_blank(std::string_view text);

// One step of UTF-8 decoding. A well-formed sequence gives its scalar and length with
// `valid` true. Otherwise `scalar` is U+FFFD, `valid` false and `length` the maximal subpart
// (the longest prefix of a well-formed sequence, at least one byte), so that decoding goes on
// right after it.
struct Decoded {
  char32_t scalar = 0;
  std::size_t length = 0;
  bool valid = false;
};
// Decodes the sequence starting at `text[pos]`. REQUIRES: pos < text.size().
Decoded decode_next(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The number of scalar values of `text`. For invalid input each maximal subpart counts as
// one, as it would after `lossy_utf8`.
std::size_t scalar_count(std::string_view text);

// `text` with every maximal subpart of an invalid sequence replaced by one U+FFFD; valid text
// comes back unchanged.
std::string lossy_utf8(std::string_view text);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// ASCII letters A-Z lowered; every other byte (UTF-8 included) kept as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

}  // namespace velmora::unicode
