/*
 * Looks a status code up in a small fixed table by linear scan, and builds the number-plus-phrase
 * text for messages on top of that lookup.
 */
#include "platform/http_status.h"

#include <utility>

namespace velmora::http {

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  // The texts are literals in a static table, so a returned view stays valid for the whole run.
  // The scan needs no sorted order; a code entered twice would answer with its first phrase.
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return std::nullopt;
}

std::string status_with_reason(std::uint16_t status) {
  // The phrase is copied into a std::string so that it can be joined with +. `value_or` gives a
  // code outside the table a placeholder, so this never fails.
  return std::to_string(status) + " " + std::string(reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace velmora::http
