#include "velmora_jobs/formats/sent_text.h"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace velmora::jobs {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool is_ascii_space(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded d = unicode::decode_next(text, pos);
    if (d.valid && unicode::is_white_space(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

// Punctuation and symbols beyond ASCII that make no word: dashes, quotes, bullets, arrows,
// box drawing, dingbats ("✔"), emoji and their variation selectors, Latin-1 signs, the
// ideographic marks and their full-width ASCII forms.
bool is_symbol(char32_t c) {
  if (c < 0x80) return !std::isalnum(static_cast<int>(c));
  return (c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2010 && c <= 0x205E) ||
         (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2500 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         (c >= 0x3000 && c <= 0x3003) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFF01 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0x1F300 && c <= 0x1FAFF);
}

// The end of the code span opened by the backticks at `pos`, or none when no run as long closes it.
std::optional<std::size_t> code_span_end(std::string_view s, std::size_t pos) {
  const std::size_t run = std::min(s.find_first_not_of('`', pos), s.size()) - pos;
  for (std::size_t at = s.find('`', pos + run); at != std::string_view::npos;) {
    const std::size_t close = std::min(s.find_first_not_of('`', at), s.size()) - at;
    if (close == run) return at + run;
    at = s.find('`', at + close);
  }
  return std::nullopt;
}

// The end of the bracketed text opened at `pos` by `open`, brackets nested and escapes skipped.
std::optional<std::size_t> bracket_end(std::string_view s, std::size_t pos, char open, char close) {
  int depth = 0;
  for (std::size_t i = pos; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '`') {
      if (auto end = code_span_end(s, i)) i = *end - 1;
    } else if (s[i] == open) {
      ++depth;
    } else if (s[i] == close && --depth == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

// A number, version or date: "42", "17,493", "-3.5%", "v0.22.1", "1.0.0-rc.1", "2.0b1",
// "2024-10-14", "27/06/2022", "10:30", "#123", or a range of them ("1...10", "6…999"). A
// short unit or suffix may follow the digits ("100ms", "3rd"); a longer word does not make a
// number.
bool is_number_like(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-' || t[i] == '#' || t[i] == '~')) ++i;
  // A range open at its start: "...10", "…999" (both marks take three bytes).
  if (t.substr(i).starts_with("...") || t.substr(i).starts_with(kEllipsis)) i += 3;
  if (i + 1 < t.size() && (t[i] == 'v' || t[i] == 'V') && is_ascii_digit(t[i + 1])) ++i;
  if (i >= t.size() || !is_ascii_digit(t[i])) return false;
  bool dotted = false;
  std::size_t letters = 0;
  bool in_suffix = false;  // a pre-release or build tail after "-" or "+": "rc.1", "beta2"
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (is_ascii_digit(c)) continue;
    if (t.substr(i).starts_with(kEllipsis)) {
      i += kEllipsis.size() - 1;
      continue;
    }
    if (c == '.') dotted = true;
    if (std::string_view(".,:/_-%").find(c) != std::string_view::npos) continue;
    if (c == '+' && dotted) continue;
    if (!is_ascii_alpha(c)) return false;
    if (!in_suffix && dotted && (t[i - 1] == '-' || t[i - 1] == '+')) in_suffix = true;
    if (!in_suffix && ++letters > 3) return false;
  }
  return true;
}

// A commit id: 7 to 40 hexadecimal digits, a digit among them.
bool is_commit_id(std::string_view t) {
  return t.size() >= 7 && t.size() <= 40 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         t.find_first_of("0123456789") != std::string_view::npos;
}

// One word of a text with nothing to translate, its wrapping quotes, brackets and emphasis set
// aside: punctuation alone, a number, version or date, or an address.
bool is_literal_word(std::string_view word) {
  // A Markdown escape ("1\\.", "\\-") is no part of what the word says.
  if (word.find('\\') != std::string_view::npos) {
    std::string bare(word);
    std::erase(bare, '\\');
    return bare.empty() || is_literal_only(bare);
  }
  std::string_view t = word;
  while (!t.empty() && std::string_view("([{*_~\"'^&").find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && std::string_view(")]}*_~\"',.:;!?").find(t.back()) != std::string_view::npos) {
    t.remove_suffix(1);
  }
  if (t.empty() || is_punctuation_only(t)) return true;
  return is_number_like(t) || is_url_only(t) || is_commit_id(t);
}

}  // namespace

bool is_url_only(std::string_view trimmed) {
  const bool bracketed = trimmed.size() > 2 && trimmed.starts_with('<') && trimmed.ends_with('>');
  if (bracketed) trimmed = trimmed.substr(1, trimmed.size() - 2);
  if (has_white_space(trimmed) || trimmed.find_first_of("<>") != std::string_view::npos) return false;
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return true;
  // An e-mail autolink: "<matz@ruby-lang.org>".
  const std::size_t at = trimmed.find('@');
  return bracketed && at > 0 && at != std::string_view::npos && trimmed.find('.', at) != std::string_view::npos;
}

bool is_punctuation_only(std::string_view line) {
  bool any = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const unicode::Decoded d = unicode::decode_next(line, pos);
    pos += d.length;
    if (!d.valid) return false;
    if (unicode::is_white_space(d.scalar)) continue;
    if (!is_symbol(d.scalar)) return false;
    any = true;
  }
  return any;
}

bool is_literal_only(std::string_view text) {
  const std::string_view s = unicode::trim(text);
  if (s.empty()) return false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const unicode::Decoded d = unicode::decode_next(s, pos);
    if (d.valid && unicode::is_white_space(d.scalar)) {
      pos += d.length;
      continue;
    }
    const char c = s[pos];
    if (c == '`') {
      if (auto end = code_span_end(s, pos)) {
        pos = *end;
        continue;
      }
    }
    if (c == '<') {
      if (const std::size_t tag = html_tag_length(s.substr(pos), true)) {
        pos += tag;
        continue;
      }
      if (const std::size_t close = s.find('>', pos);
          close != std::string_view::npos && is_url_only(s.substr(pos, close + 1 - pos))) {
        pos = close + 1;
        continue;
      }
    }
    // An image is kept whatever its description (a badge); a link only when its text is literal.
    const bool image = c == '!' && pos + 1 < s.size() && s[pos + 1] == '[';
    if (c == '[' || image) {
      const std::size_t open = image ? pos + 1 : pos;
      if (auto close = bracket_end(s, open, '[', ']')) {
        const std::string_view inner = s.substr(open + 1, *close - open - 2);
        if (!image && !unicode::is_blank(inner) && !is_literal_only(inner)) return false;
        pos = *close;
        if (pos < s.size() && s[pos] == '(') {
          if (auto end = bracket_end(s, pos, '(', ')')) pos = *end;
        } else if (pos < s.size() && s[pos] == '[') {
          if (auto end = bracket_end(s, pos, '[', ']')) pos = *end;
        }
        continue;
      }
    }
    // A plain word runs to the next white space, code span, tag or link.
    std::size_t end = pos + 1;
    while (end < s.size() && std::string_view("`<[").find(s[end]) == std::string_view::npos) {
      const unicode::Decoded n = unicode::decode_next(s, end);
      if (n.valid && unicode::is_white_space(n.scalar)) break;
      end += n.length;
    }
    if (!is_literal_word(s.substr(pos, end - pos))) return false;
    pos = end;
  }
  return true;
}

std::size_t html_tag_length(std::string_view s, bool across_lines) {
  if (s.starts_with("<!--")) {
    const std::size_t end = s.find("-->", 4);
    if (end == std::string_view::npos) return 0;
    if (!across_lines && s.substr(0, end).find('\n') != std::string_view::npos) return 0;
    return end + 3;
  }
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
  // Spaces, tabs and (across lines) line feeds, but never a blank line.
  auto skip_space = [&](std::size_t pos) {
    bool line_feed = false;
    while (pos < s.size() && (is_ascii_space(s[pos]) || (across_lines && s[pos] == '\n'))) {
      if (s[pos] == '\n') {
        if (line_feed) return s.size();
        line_feed = true;
      }
      ++pos;
    }
    return pos;
  };
  const bool closing = s.starts_with("</");
  std::size_t pos = closing ? 2 : 1;
  if (!s.starts_with('<') || pos >= s.size() || !std::isalpha(static_cast<unsigned char>(s[pos]))) return 0;
  while (pos < s.size() && is_name(s[pos])) ++pos;
  if (closing) {
    pos = skip_space(pos);
    return pos < s.size() && s[pos] == '>' ? pos + 1 : 0;
  }
  while (true) {
    const std::size_t after_space = skip_space(pos);
    if (after_space < s.size() && s[after_space] == '>') return after_space + 1;
    if (s.substr(std::min(after_space, s.size())).starts_with("/>")) return after_space + 2;
    if (after_space == pos || after_space >= s.size()) return 0;  // attributes are set apart by spaces
    pos = after_space;
    const char first = s[pos];
    if (!std::isalpha(static_cast<unsigned char>(first)) && first != '_' && first != ':') return 0;
    while (pos < s.size() && (is_name(s[pos]) || s[pos] == '_' || s[pos] == '.' || s[pos] == ':')) ++pos;
    const std::size_t eq = skip_space(pos);
    if (eq < s.size() && s[eq] == '=') {
      pos = skip_space(eq + 1);
      if (pos >= s.size()) return 0;
      if (s[pos] == '"' || s[pos] == '\'') {
        const std::size_t close = s.find(s[pos], pos + 1);
        if (close == std::string_view::npos) return 0;
        if (!across_lines && s.substr(pos, close - pos).find('\n') != std::string_view::npos) return 0;
        pos = close + 1;
      } else {
        const std::size_t begin = pos;
        while (pos < s.size() && std::string_view(" \t\n\"'=<>`").find(s[pos]) == std::string_view::npos) ++pos;
        if (pos == begin) return 0;
      }
    }
  }
}

bool tag_has_attributes(std::string_view tag) {
  if (tag.starts_with("<!--")) return true;  // a comment is never shown: nothing to send
  if (tag.starts_with("</")) return false;
  std::size_t pos = 1;
  while (pos < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[pos])) || tag[pos] == '-')) ++pos;
  const std::string_view rest = unicode::trim(tag.substr(pos));
  return rest != ">" && rest != "/>";
}

bool is_kept_between_segments(std::string_view gap) { return unicode::is_blank(gap) || is_literal_only(gap); }

}  // namespace velmora::jobs
