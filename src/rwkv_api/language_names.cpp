#include "rwkv_api/language_names.h"

#include <array>
#include <utility>

#include "platform/unicode.h"

namespace velmora::rwkv_api {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kLanguageNames = {{
    {"zh-CN", "Chinese"},
    {"zh-TW", "Chinese"},
    {"zh", "Chinese"},
    {"en", "English"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
    {"ru", "Russian"},
    {"pt", "Portuguese"},
    {"it", "Italian"},
    {"vi", "Vietnamese"},
    {"id", "Indonesian"},
}};

std::string_view lookup(std::string_view code, std::string_view fallback) {
  for (const auto& [c, name] : kLanguageNames) {
    if (c == code) return name;
  }
  return fallback;
}

bool is_mark(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case U'\uFF01': case U'\uFF0C': case U'\uFF1A': case U'\uFF1B': case U'\uFF1F':
    case U'\u3001': case U'\u3002':
      return true;
    default:
      return false;
  }
}

// No remembered mark. Not a scalar value, so no character ever equals it.
constexpr char32_t kNone = 0xFFFFFFFF;

}  // namespace

std::string_view language_name(std::string_view code) { return lookup(code, "English"); }

std::string_view llama_cpp_language_name(std::string_view code) { return lookup(code, "Chinese"); }

bool has_repeated_punctuation(std::string_view text) {
  char32_t mark = kNone;
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded d = unicode::decode_next(text, pos);
    pos += d.length;
    const char32_t c = d.valid ? d.scalar : kNone - 1;
    if (d.valid && unicode::is_white_space(c)) continue;
    if (c == mark) return true;
    mark = d.valid && is_mark(c) ? c : kNone;
  }
  return false;
}

std::string collapse_repeated_punctuation(std::string_view text) {
  if (!has_repeated_punctuation(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Start and end of the white space held back since the last kept mark.
  std::size_t pending_from = 0, pending_to = 0;
  char32_t mark = kNone;
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded d = unicode::decode_next(text, pos);
    const std::string_view bytes = text.substr(pos, d.length);
    const std::size_t start = pos;
    pos += d.length;
    if (d.valid && unicode::is_white_space(d.scalar)) {
      if (mark == kNone) {
        out.append(bytes);
      } else {
        if (pending_from == pending_to) pending_from = start;
        pending_to = pos;
      }
      continue;
    }
    if (d.valid && d.scalar == mark) {
      pending_from = pending_to = 0;
      continue;
    }
    out.append(text.substr(pending_from, pending_to - pending_from));
    pending_from = pending_to = 0;
    out.append(bytes);
    mark = d.valid && is_mark(d.scalar) ? d.scalar : kNone;
  }
  out.append(text.substr(pending_from, pending_to - pending_from));
  return out;
}

}  // namespace velmora::rwkv_api
