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
    case U'!':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'\uFF01':
    case U'\uFF0C':
    case U'\uFF1A':
    case U'\uFF1B':
    case U'\uFF1F':
    case U'\u3001':
    case U'\u3002':
      return true;
    default:
      return false;
  }
}

// No remembered mark. Not a scalar value, so no character ever equals it.
constexpr char32_t kNone = 0xFFFFFFFF;

std::size_t run_of(std::string_view text, std::size_t pos, char c) {
  std::size_t end = pos;
  while (end < text.size() && text[end] == c) ++end;
  return end - pos;
}

std::size_t line_end(std::string_view text, std::size_t pos) {
  const std::size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// Code is sent as written: "..." in `f(...args)` or a "!!" inside a fenced example is not
// prose punctuation. Gives the end of what must be copied unchanged from `pos`: a fenced block
// (a line opening with ``` or ~~~, up to its closing fence line or the end), an inline code span
// (n backticks up to the next run of exactly n), or a run of backticks that opens nothing.
// npos when no code starts at `pos`.
std::size_t verbatim_end(std::string_view text, std::size_t pos) {
  if (pos == 0 || text[pos - 1] == '\n') {
    std::size_t start = pos;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    const char fence = start < text.size() ? text[start] : '\0';
    if (fence == '`' || fence == '~') {
      const std::size_t n = run_of(text, start, fence);
      const std::size_t opening_end = line_end(text, start);
      // A backtick in the info string makes the line an inline span, not a fence.
      const bool fenced = n >= 3 && (fence == '~' || text.substr(start + n, opening_end - start - n).find('`') ==
                                                         std::string_view::npos);
      if (fenced) {
        for (std::size_t line = opening_end; line < text.size(); line = line_end(text, line)) {
          std::size_t at = line;
          while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
          const std::size_t closing = run_of(text, at, fence);
          if (closing >= n && unicode::trim(text.substr(at + closing, line_end(text, at) - at - closing)).empty()) {
            const std::size_t end = line_end(text, at);
            return end > 0 && text[end - 1] == '\n' ? end - 1 : end;
          }
        }
        return text.size();
      }
    }
  }
  if (text[pos] != '`') return std::string_view::npos;
  const std::size_t n = run_of(text, pos, '`');
  for (std::size_t at = text.find('`', pos + n); at != std::string_view::npos; at = text.find('`', at)) {
    const std::size_t m = run_of(text, at, '`');
    if (m == n) return at + m;
    at += m;
  }
  return pos + n;
}

}  // namespace

std::string_view language_name(std::string_view code) { return lookup(code, "English"); }

std::string_view llama_cpp_language_name(std::string_view code) { return lookup(code, "Chinese"); }

bool has_repeated_punctuation(std::string_view text) {
  char32_t mark = kNone;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t code = verbatim_end(text, pos); code != std::string_view::npos) {
      mark = kNone;
      pos = code;
      continue;
    }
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
    if (const std::size_t code = verbatim_end(text, pos); code != std::string_view::npos) {
      out.append(text.substr(pending_from, pending_to - pending_from));
      pending_from = pending_to = 0;
      out.append(text.substr(pos, code - pos));
      mark = kNone;
      pos = code;
      continue;
    }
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
