#include "rwkv_providers/text_preview.h"

#include "platform/unicode.h"

namespace velmora::rwkv_providers {

std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) pos += unicode::decode_next(text, pos).length;
  return std::string(text.substr(0, pos));
}

}  // namespace velmora::rwkv_providers
