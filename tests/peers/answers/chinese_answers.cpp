#include "peers/answers/chinese_answers.h"

#include <cstdint>
#include <vector>

namespace velmora::peers {

namespace {

// Common characters, cycled by a hash of each word so that equal words read alike.
constexpr std::string_view kHanzi =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产"
    "种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业"
    "本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利"
    "比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文";

std::vector<std::string_view> hanzi_table() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i + 3 <= kHanzi.size(); i += 3) out.push_back(kHanzi.substr(i, 3));
  return out;
}

bool is_word_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

std::uint32_t hash_of(std::string_view word) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : word) h = (h ^ static_cast<std::uint32_t>(c | 0x20)) * 16777619u;
  return h;
}

// Typographic quotes around a token are prose marks as ASCII ones are ("‘red1’", "“2005/06/27").
constexpr std::string_view kOpeningQuotes[] = {"\u2018", "\u201C"};
constexpr std::string_view kClosingQuotes[] = {"\u2019", "\u201D"};

std::size_t quote_before(std::string_view token, std::size_t end) {
  for (std::string_view quote : kClosingQuotes)
    if (token.substr(0, end).ends_with(quote)) return quote.size();
  return 0;
}

std::size_t quote_after(std::string_view token, std::size_t begin, std::size_t end) {
  for (std::string_view quote : kOpeningQuotes)
    if (token.substr(begin, end - begin).starts_with(quote)) return quote.size();
  return 0;
}

std::string_view trim_prose_marks(std::string_view token, std::string_view& tail) {
  std::size_t end = token.size();
  while (end > 0) {
    if (std::string_view(".,;:!?)\"'").find(token[end - 1]) != std::string_view::npos) --end;
    else if (const std::size_t quote = quote_before(token, end)) end -= quote;
    else break;
  }
  tail = token.substr(end);
  std::size_t begin = 0;
  while (begin < end) {
    if (std::string_view("(\"'").find(token[begin]) != std::string_view::npos) ++begin;
    else if (const std::size_t quote = quote_after(token, begin, end)) begin += quote;
    else break;
  }
  return token.substr(begin, end - begin);
}

// A token with the marks typesetters put for ASCII ones read as those: the dashes of hyphens,
// minus signs and ranges (U+2010 to U+2014, U+2212: "2006−08−14", "−0600", "−−date",
// "400–750") and groff's circumflex (U+02C6: "1024ˆ3"). A model keeps such tokens as it keeps
// their ASCII forms.
std::string plain_marks(std::string_view token) {
  struct Mark {
    std::string_view typeset;
    char plain;
  };
  constexpr Mark kMarks[] = {{"\u2010", '-'}, {"\u2011", '-'}, {"\u2012", '-'}, {"\u2013", '-'},
                             {"\u2014", '-'}, {"\u2212", '-'}, {"\u02C6", '^'}};
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    const std::string_view rest = token.substr(i);
    const Mark* found = nullptr;
    for (const Mark& mark : kMarks)
      if (rest.starts_with(mark.typeset)) found = &mark;
    out += found ? found->plain : token[i];
    i += found ? found->typeset.size() : 1;
  }
  return out;
}

// Whether a token holds a figure and no letter beyond ASCII, the other marks it holds whatever
// they are ("§4.14.1);", "0.5°"): a number or a reference a model keeps as it stands.
bool is_figures_and_marks(std::string_view token) {
  bool figure = false;
  for (std::size_t i = 0; i < token.size();) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c < 0x80) {
      figure = figure || (c >= '0' && c <= '9');
      ++i;
      continue;
    }
    // The code point of a multi-byte character, from its lead byte and continuation bytes.
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + length > token.size()) return false;
    std::uint32_t point = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(token[i + k]) & 0x3F);
    // Latin, Greek and Cyrillic letters, and every script from CJK's radicals up, are letters.
    const bool letter = (point >= 0xC0 && point <= 0x24F) || (point >= 0x370 && point <= 0x52F) || point >= 0x2E80;
    if (letter) return false;
    i += length;
  }
  return figure;
}

}  // namespace

bool is_code_token(std::string_view original) {
  if (original.empty()) return false;
  const std::string plain = plain_marks(original);
  const std::string_view token = plain;
  if (is_figures_and_marks(token)) return true;
  bool letters_only = true;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c >= 0x80) return false;  // already translated or foreign text
    if (!is_word_letter(c)) letters_only = false;
  }
  if (letters_only) {
    // An all-capital word of two or more letters reads as a name (NAME, ASN1, PDF).
    std::size_t upper = 0;
    for (unsigned char c : token) upper += c >= 'A' && c <= 'Z';
    return upper == token.size() && token.size() >= 2;
  }
  // A lone hyphenated prose word ("well-known") is translated; any other mark keeps the token.
  std::size_t hyphens = 0;
  bool other = false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c == '-' && i > 0 && i + 1 < token.size()) ++hyphens;
    else if (!is_word_letter(c)) other = true;
  }
  return other || hyphens > 1;
}

std::string chinese_answer(std::string_view text) {
  static const std::vector<std::string_view> hanzi = hanzi_table();
  std::string out;
  std::size_t owed = 0;  // source letters not yet answered, two per character
  std::string_view last_word;
  auto flush = [&] {
    for (std::size_t n = 0; n < (owed + 1) / 2; ++n) out += hanzi[(hash_of(last_word) + n * 7) % hanzi.size()];
    owed = 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    if (j == i) break;
    const std::string_view token = text.substr(i, j - i);
    i = j;
    std::string_view tail;
    const std::string_view core = trim_prose_marks(token, tail);
    const bool placeholder = core.size() >= 3 && core.front() == '{' && core.back() == '}';
    if (placeholder || is_code_token(core) || core.empty()) {
      flush();
      if (!out.empty() && out.back() != ' ') out += ' ';
      out += core.empty() ? token : core;
      out += ' ';
    } else {
      owed += core.size();
      last_word = core;
    }
    if (!tail.empty()) {
      flush();
      while (!out.empty() && out.back() == ' ') out.pop_back();
      for (const char mark : tail) {
        if (mark == '.' || mark == '!' || mark == '?') out += "。";
        else if (mark == ',' || mark == ';') out += "，";
        else if (mark == ':') out += "：";
        else if (mark == ')') out += "）";
      }
    }
  }
  flush();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace velmora::peers
