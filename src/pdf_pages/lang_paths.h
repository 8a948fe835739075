// lang_paths.h: the language key of a target language, the relative paths of a page's
// translated single-page PDF, and the page selection text. Pure functions, no file access.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::pdf_pages {

// A target language with its key, sanitized once where a request, a run or a repair opens the
// language; everything below takes it and never sanitizes again.
class LangKey {
 public:
  explicit LangKey(std::string_view target_lang) : lang_(target_lang), key_(sanitize_lang_key(target_lang)) {}
  // The language as asked for: what records and messages name.
  const std::string& lang() const { return lang_; }
  // The language made safe as one file-name component: what file names and lock keys use.
  const std::string& key() const { return key_; }

 private:
  // Trimmed; ASCII letters, digits, "-" and "_" kept; every run of other characters one "_"
  // (none right after a "_"); "_" trimmed at both ends; "unknown" when nothing is left. Case
  // is kept. Out of line: the run tests count the keys a run makes by wrapping this symbol at
  // link time.
  static std::string sanitize_lang_key(std::string_view target_lang);

  std::string lang_;
  std::string key_;
};

// "page-" + the number zero-padded to at least four digits + ".pdf".
std::string page_file_name(std::uint32_t page_number);

// "translated-pages/<key>/page-NNNN.pdf": where every committed page is written.
std::string translated_page_rel_path(const LangKey& lang, std::uint32_t page_number);
// Older layouts, still looked up: "translated-pages/page-NNNN.pdf",
// "pdf-pages/<key>/page-NNNN.pdf" and "pdf-pages/page-NNNN.pdf".
std::string legacy_translated_page_rel_path(std::uint32_t page_number);
std::string legacy_lang_page_rel_path(const LangKey& lang, std::uint32_t page_number);
std::string legacy_page_rel_path(std::uint32_t page_number);

// "1-3,8" on a PDF of `page_count` pages: the pages, ascending, without duplicates; or the
// first failure's message.
std::expected<std::vector<std::uint32_t>, std::string> parse_page_selection(std::string_view selection,
                                                                            std::uint32_t page_count);
// One number of a selection, untrimmed: an optional "+" and ASCII digits, 1..page_count.
std::expected<std::uint32_t, std::string> parse_page_number(std::string_view text, std::uint32_t page_count);

}  // namespace velmora::pdf_pages
