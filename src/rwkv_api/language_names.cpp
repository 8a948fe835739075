#include "rwkv_api/language_names.h"

#include <array>
#include <optional>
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
    case U'\u3002': return true;
    default: return false;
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

namespace {

// The character before `pos`, or kNone at the start of the text.
char32_t scalar_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return kNone;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const unicode::Decoded d = unicode::decode_next(text, start);
  return d.valid ? d.scalar : kNone;
}

// What a prose mark stands after: a word (a letter, a digit, any character beyond ASCII that is
// not white space) or the end of one (a closing bracket or quote, emphasis, a code span).
bool ends_a_word(char32_t c) {
  if (c == kNone || unicode::is_white_space(c)) return false;
  if (c >= 0x80) return !is_mark(c);
  const char a = static_cast<char>(c);
  return (a >= '0' && a <= '9') || (a >= 'A' && a <= 'Z') || (a >= 'a' && a <= 'z') || a == ')' || a == ']' ||
         a == '"' || a == '\'' || a == '*' || a == '_' || a == '`';
}

// The next run of one mark repeated as prose punctuation, from `pos` on: the bytes to drop,
// from the end of its first mark to the end of its last. A full-width mark's run always counts.
// An ASCII run counts only after a word and before white space or the end, and never for ":",
// ";" or three dots or more: "'::1'", "fe80::", "b;; esac", "f(...)", "1..2" and "Wait..." are
// not repeats.
std::optional<std::pair<std::size_t, std::size_t>> next_repeat(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (const std::size_t code = verbatim_end(text, pos); code != std::string_view::npos) {
      pos = code;
      continue;
    }
    const unicode::Decoded d = unicode::decode_next(text, pos);
    const std::size_t mark_at = pos;
    pos += d.length;
    if (!d.valid || !is_mark(d.scalar)) continue;
    const std::size_t first_end = pos;
    std::size_t run_end = pos;
    std::size_t count = 1;
    for (std::size_t at = pos; at < text.size();) {
      const unicode::Decoded n = unicode::decode_next(text, at);
      if (!n.valid) break;
      // A mark that opens a line is no repeat of the line before: a separator line (" ." in a
      // Debian copyright text) or a list of marks, which the collapse would drop.
      if (n.scalar == U'\n' || n.scalar == U'\r' || n.scalar == U'\u2028' || n.scalar == U'\u2029' ||
          n.scalar == U'\u0085') {
        break;
      }
      if (unicode::is_white_space(n.scalar)) {
        at += n.length;
        continue;
      }
      if (n.scalar != d.scalar) break;
      at += n.length;
      run_end = at;
      ++count;
    }
    pos = run_end;
    if (count < 2) continue;
    if (d.scalar < 0x80) {
      if (d.scalar == U':' || d.scalar == U';' || (d.scalar == U'.' && count > 2)) continue;
      if (!ends_a_word(scalar_before(text, mark_at))) continue;
      if (run_end < text.size()) {
        const unicode::Decoded after = unicode::decode_next(text, run_end);
        if (!after.valid || !unicode::is_white_space(after.scalar)) continue;
      }
    }
    return std::make_pair(first_end, run_end);
  }
  return std::nullopt;
}

}  // namespace

bool has_repeated_punctuation(std::string_view text) { return next_repeat(text, 0).has_value(); }

std::string collapse_repeated_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto drop = next_repeat(text, 0); drop; drop = next_repeat(text, drop->second)) {
    out.append(text.substr(copied, drop->first - copied));
    copied = drop->second;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace velmora::rwkv_api
