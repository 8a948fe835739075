/*
 * Decodes, checks, counts, repairs, trims and encodes UTF-8 on top of one strict decoder.
 * decode_next takes a single step and reports how many bytes it used even on bad input, so the
 * loops that validate, count, replace and trim can move on by that length and agree on where one
 * character ends. ASCII bytes take short cuts past the decoder. Nothing is shared between calls,
 * and the trimming functions return views that live only as long as the caller's text.
 */
#include "platform/unicode.h"

#include <cstdint>
#include <cstring>

namespace velmora::unicode {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_ascii_white_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// The allowed range of the second byte after each lead byte (the rest are always 80..BF);
// this is what rules out overlong forms, surrogates and values above U+10FFFF.
struct LeadInfo {
  std::size_t length;  // 0: not a lead byte
  unsigned char second_low;
  unsigned char second_high;
};

// C0, C1, F5..FF and the continuation bytes fall through to length 0. E0 and ED must be tested
// before the E1..EF range, or ED would get the wide second-byte range and let surrogates in.
LeadInfo lead_info(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

bool is_white_space(char32_t c) {
  // All ASCII is settled here and on the next line, so the switch sees only values from U+0085 up.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes by the lead byte's length, checking each following byte before taking its six bits. A
// failure reports only the bytes accepted so far, so the length is at least 1 and loops built on
// it end.
Decoded decode_next(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  const LeadInfo info = lead_info(b0);
  if (info.length == 0) return {kReplacementCharacter, 1, false};

  // Keeps the lead byte's payload bits: for length 3 the mask is 0xFF >> 4 = 0x0F. E2 82 AC gives
  // 2, then 2 << 6 | 0x02 = 0x82, then 0x82 << 6 | 0x2C = U+20AC.
  char32_t scalar = b0 & (0xFF >> (info.length + 1));
  std::size_t length = 1;
  while (length < info.length) {
    // Text cut off inside a sequence: E2 82 at the end gives length 2, one replacement for both
    // bytes.
    if (pos + length >= text.size()) return {kReplacementCharacter, length, false};
    const auto b = static_cast<unsigned char>(text[pos + length]);
    const bool fits = length == 1 ? (b >= info.second_low && b <= info.second_high) : is_continuation(b);
    // The byte that does not fit is left for the next step. In E2 82 41 the length is 2 and the 41
    // is still read as "A"; in ED A0 80 the A0 is above 9F, so the length is 1.
    if (!fits) return {kReplacementCharacter, length, false};
    scalar = (scalar << 6) | (b & 0x3F);
    ++length;
  }
  return {scalar, length, true};
}

bool is_valid_utf8(std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // Most text is ASCII: eight bytes without a high bit need no decoding.
    if (std::uint64_t word = 0; pos + 8 <= size) {
      // Copied rather than read through a cast pointer, since pos need not be aligned for a 64-bit
      // load. The mask tests the top bit of all eight bytes, so byte order does not matter.
      std::memcpy(&word, data + pos, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(data[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_next(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    // ASCII is one byte per scalar; only the rest needs the decoder.
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_next(text, pos).length;
  }
  return count;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Exact for valid text. Invalid text may outgrow it, as one bad byte becomes the three bytes of
  // U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_next(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += d.length;
  }
  return out;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      ++pos;
      continue;
    }
    const Decoded d = decode_next(text, pos);
    if (!d.valid || !is_white_space(d.scalar)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    if (const auto b = static_cast<unsigned char>(text[end - 1]); b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      --end;
      continue;
    }
    // The last scalar starts at the nearest non-continuation byte, at most three back. A lead
    // byte there can only have been consumed by itself, so decoding from it is exact even
    // when earlier bytes are invalid.
    std::size_t start = end - 1;
    // Stops at end - 4 at the latest, as no sequence is longer than four bytes.
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) { --start; }
    const Decoded d = decode_next(text, start);
    // The decoded scalar must reach exactly to the end. For E3 80 80 80 decoding from E3 gives
    // U+3000 with length 3, not 4, so the stray last byte stops the trimming.
    if (!d.valid || start + d.length != end || !is_white_space(d.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

void append_utf8(std::string& out, char32_t c) {
  // Replaced before encoding, because a surrogate written as three bytes would be rejected by
  // decode_next.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C0 | 3 = C3, then 80 | 29 = A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Compares ranges itself, so the C locale has no say. Bytes of multi-byte sequences lie outside
// A-Z and pass through.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace velmora::unicode
