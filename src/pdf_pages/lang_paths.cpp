/*
 * Turns a target language into a file-name key, builds page paths from that key and a page number,
 * and parses the page selection a user types. Both the current and the older path layouts share
 * page_file_name(), so they differ only in their folders. parse_page_selection() splits the text
 * and leaves each number to parse_page_number(), passing on the first error it meets.
 */
#include "pdf_pages/lang_paths.h"

#include <set>

#include "platform/echo.h"
#include "platform/unicode.h"

namespace velmora::pdf_pages {

namespace {

bool is_key_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' || c == U'_';
}

}  // namespace

std::string LangKey::sanitize_lang_key(std::string_view target_lang) {
  std::string_view text = unicode::trim(target_lang);
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    unicode::Decoded d = unicode::decode_next(text, pos);
    pos += d.length;
    // `zh/CN` and `zh CN` both become `zh_CN`, so different languages can share a key. A typed
    // underscore is kept even after a replacement: `a/_b` gives `a__b`, while `a_/b` gives `a_b`.
    if (d.valid && is_key_char(d.scalar)) {
      out += static_cast<char>(d.scalar);
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
  }
  std::size_t first = out.find_first_not_of('_');
  // Covers empty input as well as input made up only of underscores or replaced characters.
  if (first == std::string::npos) return "unknown";
  std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string page_file_name(std::uint32_t page_number) {
  std::string digits = std::to_string(page_number);
  // The size test also keeps the unsigned subtraction from wrapping: 7 becomes `0007`, while 12345
  // stays as it is.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "page-" + digits + ".pdf";
}

std::string translated_page_rel_path(const LangKey& lang, std::uint32_t page_number) {
  return "translated-pages/" + lang.key() + "/" + page_file_name(page_number);
}

std::string legacy_translated_page_rel_path(std::uint32_t page_number) {
  return "translated-pages/" + page_file_name(page_number);
}

std::string legacy_lang_page_rel_path(const LangKey& lang, std::uint32_t page_number) {
  return "pdf-pages/" + lang.key() + "/" + page_file_name(page_number);
}

std::string legacy_page_rel_path(std::uint32_t page_number) { return "pdf-pages/" + page_file_name(page_number); }

std::expected<std::uint32_t, std::string> parse_page_number(std::string_view text, std::uint32_t page_count) {
  auto not_a_number = [&] { return std::unexpected("页码 `" + echo(text) + "` 不是有效数字。"); };
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return not_a_number();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_number();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing however long the text is.
    // 4294967296 is therefore reported as not a number, not as out of range.
    if (value > 0xFFFFFFFFull) return not_a_number();
  }
  if (value == 0) return std::unexpected(std::string("页码必须从 1 开始。"));
  if (value > page_count) {
    return std::unexpected("第 " + std::to_string(value) + " 页超出范围，当前 PDF 共 " + std::to_string(page_count) +
                           " 页。");
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<std::vector<std::uint32_t>, std::string> parse_page_selection(std::string_view selection,
                                                                            std::uint32_t page_count) {
  if (page_count == 0) return std::unexpected(std::string("PDF 没有可选择的页面。"));
  std::string_view trimmed = unicode::trim(selection);
  if (trimmed.empty()) return std::unexpected(std::string("请输入要翻译的页码。"));
  std::set<std::uint32_t> pages;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = trimmed.find(',', start);
    std::string_view item =
        unicode::trim(trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // A trailing comma ends up here too: for `1,` the second item starts at the end of the text
    // and is empty.
    if (item.empty()) return std::unexpected(std::string("页码范围里有空项。"));
    // Only the first dash splits the item, so `1-2-3` fails on `2-3`, and `-3` fails on its empty
    // first half.
    if (std::size_t dash = item.find('-'); dash != std::string_view::npos) {
      auto first = parse_page_number(unicode::trim(item.substr(0, dash)), page_count);
      if (!first) return std::unexpected(std::move(first).error());
      auto last = parse_page_number(unicode::trim(item.substr(dash + 1)), page_count);
      if (!last) return std::unexpected(std::move(last).error());
      if (*first > *last) {
        return std::unexpected("页码范围 " + std::to_string(*first) + "-" + std::to_string(*last) +
                               " 的起始页不能大于结束页。");
      }
      // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and
      // never pass such a last page.
      for (std::uint64_t p = *first; p <= *last; ++p) pages.insert(static_cast<std::uint32_t>(p));
    } else {
      auto page = parse_page_number(item, page_count);
      if (!page) return std::unexpected(std::move(page).error());
      pages.insert(*page);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The set has already sorted and merged the pages: `3,1-2,2` gives 1, 2, 3.
  return std::vector<std::uint32_t>(pages.begin(), pages.end());
}

}  // namespace velmora::pdf_pages
