#include "platform/echo.h"

namespace velmora {

std::string echo(std::string_view outside) {
  std::size_t chars = 0;
  int continuations = 0;  // continuation bytes the last lead byte still allows
  for (std::size_t i = 0; i < outside.size(); ++i) {
    const auto byte = static_cast<unsigned char>(outside[i]);
    if ((byte & 0xC0) == 0x80 && continuations > 0) {
      --continuations;
      continue;
    }
    // A new character: ASCII, a lead byte, or a stray byte counted on its own.
    continuations = (byte & 0xE0) == 0xC0 ? 1 : (byte & 0xF0) == 0xE0 ? 2 : (byte & 0xF8) == 0xF0 ? 3 : 0;
    if (++chars > kEchoChars) return std::string(outside.substr(0, i)) + "…";
  }
  return std::string(outside);
}

}  // namespace velmora
