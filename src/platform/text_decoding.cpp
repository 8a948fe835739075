/*
 * Converts bytes in a declared charset to UTF-8 and finds the charset's name in a Content-Type
 * value. Both decoders send a charset other than UTF-8 through iconv, and treat the bytes as UTF-8
 * when none is named or iconv does not know it. They differ on bad bytes: the lossy one
 * substitutes a character, the strict one returns none.
 */
#include "platform/text_decoding.h"

#include <iconv.h>

#include <cerrno>

#include "platform/unicode.h"

namespace velmora::text {

namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
  return s;
}

bool names_utf8(std::string_view charset) {
  const std::string lowered = unicode::ascii_lower(charset);
  return lowered == "utf-8" || lowered == "utf8";
}

// iconv into UTF-8; a sequence it cannot convert becomes U+FFFD and decoding goes on one byte
// later (or, when `strict`, sets `*failed` and ends). Returns none when iconv does not know the
// charset.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& charset, bool strict = false,
                                             bool* failed = nullptr) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Appended before the result is looked at, because iconv may have converted good bytes before
    // it stopped: "ab", a bad byte and "cd" give "ab", U+FFFD, "cd".
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // The buffer is full; `in` already stands past the converted bytes, so the next round goes on
    // from there.
    if (errno == E2BIG) continue;
    // EILSEQ (a bad sequence) or EINVAL (one cut off at the end): replace one byte, go on.
    if (strict) {
      *failed = true;
      iconv_close(cd);
      return out;
    }
    unicode::append_utf8(out, unicode::kReplacementCharacter);
    ++in;
    --in_left;
    // Returns the converter to its initial shift state, so what follows a bad byte is not read in
    // a state left from before it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state.
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_http_space(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && unicode::ascii_lower(trim_http_space(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_http_space(param.substr(eq + 1));
      // The size test keeps a single quote character from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // The first charset parameter decides, even when empty; later ones are not looked at.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    // `next` counts from the byte after `pos`: in "a/b; x=1; charset=gbk", 3 + 1 + 4 gives 8, the
    // second semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view bytes, std::optional<std::string_view> charset) {
  if (charset && !names_utf8(*charset)) {
    if (auto decoded = decode_with_iconv(bytes, std::string(*charset))) return *std::move(decoded);
  }
  return unicode::lossy_utf8(bytes);
}

std::optional<std::string> decode_strict(std::string_view bytes, std::optional<std::string_view> charset) {
  if (charset && !names_utf8(*charset)) {
    bool failed = false;
    if (auto decoded = decode_with_iconv(bytes, std::string(*charset), true, &failed)) {
      // `failed` tells bad bytes, which end here, from an unknown charset, which goes on to the
      // UTF-8 check below.
      if (failed) return std::nullopt;
      return *std::move(decoded);
    }
  }
  if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace velmora::text
