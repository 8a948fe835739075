// http_status.h: the standard reason phrase of an HTTP status code, for messages that show a
// status the way a browser names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

// "Not Found" for 404; none for a code without a standard phrase.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// "404 Not Found"; "299 <unknown status code>" for a code without a phrase.
std::string status_with_reason(std::uint16_t status);

}  // namespace velmora::http
