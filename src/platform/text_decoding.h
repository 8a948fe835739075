// text_decoding.h: bytes from outside (HTTP bodies) to UTF-8 text, lossily or strictly.
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// The charset parameter of a Content-Type value ("text/plain; charset=\"ISO-8859-1\"" gives
// "ISO-8859-1"), unquoted, or none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// `bytes` in the character set `charset` as UTF-8: UTF-8 when none is named or the name is not
// one the system can decode; every byte sequence that does not decode becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes, std::optional<std::string_view> charset);

// The same, but none when any byte sequence does not decode.
std::optional<std::string> decode_strict(std::string_view bytes, std::optional<std::string_view> charset);

}  // namespace velmora::text
