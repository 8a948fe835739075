/*
 * Checks how Markdown text is sorted into prose to translate and literal matter to keep, and how
 * HTML tags are measured. Two tables drive the checks, one for whole texts and one for a tag at
 * the start of a string, followed by single calls for the gaps between segments. No state passes
 * from row to row, and the trace names the row that failed.
 */
#include "velmora_jobs/formats/sent_text.h"

#include <gtest/gtest.h>

namespace velmora::jobs {
namespace {

// Non-prose reached the model: lists of code spans, version and date lines of changelogs,
// number cells, lines of tags and badges. Each was sent and, bilingual, written twice.
TEST(SentText, OnlyProseIsSent) {
  // Many rows are near misses of each other: "1...10" is literal, but "Counts 1...10" has a word
  // and is sent. "decade" is made of hex digits only and still counts as prose, while the link
  // label 22382ee is literal. Empty and blank texts answer false, so false alone does not prove
  // that there is prose.
  const struct {
    const char* text;
    bool literal;
  } cases[] = {
      // kept, not sent
      {"[`Type::method_name`]", true},
      {"`f(a, b)`: `a <= b`", true},
      {"`-b, --cookie`", true},
      {"1.9.0 -- 2022-06-27", true},
      {"[2.2.10] - 2024-10-14", true},
      {"=== 0.2.6", true},
      {"## [1.0.0-rc.1] (2020/01/02)", true},
      {"v0.22.1", true},
      {"17,493", true},
      {"-3.5%", true},
      {"<a name=\"anchor\"></a>", true},
      {"<img align=\"right\"\n     src=\"logo.png\"\n     width=\"100\">", true},
      {"[![Build Status](https://ci.example/badge.svg)](https://ci.example/x) "
       "[![PyPI](https://img.example/v.svg)](https://pypi.example/p)",
       true},
      {"<https://example.com/x> https://example.com/y <me@example.org>", true},
      {" .", true},
      {"* * *", true},
      {"\u2014 \u00a7 \u2192", true},
      {"**1.2.3**", true},
      {"1...10", true},
      {"6\u2026999", true},
      {"`x`: 1\u2026", true},
      {"(0...255)", true},
      {"...10 \u2026999", true},
      {"<!-- a comment -->", true},
      {"1\\. \\-\\-", true},
      {"\\<path\\>...", true},
      {"\u2714", true},
      {"\u21aa\ufe0e `ios_saf`<sup>2</sup>", true},
      {"`{1..9}`[^1]", true},
      {"[22382ee](https://example.com/commit/22382ee) &#35;", true},
      {"decade", false},
      // sent
      {"Version 2. Done.", false},
      {"1.0 is out", false},
      {"`x` and y", false},
      {"[Installation guide](install.md)", false},
      {"<b>Important</b>", false},
      {"2nd edition", false},
      {"100 items", false},
      {"1\u2026100 users", false},
      {"Counts 1...10", false},
      {"...and more", false},
      {"README.md", false},
      {"\u4f60\u597d", false},
      {"[Note]: see below", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_literal_only(c.text), c.literal);
  }
}

// A length of 0 means that no tag opens the string. Otherwise the closing bracket is counted: the
// first row's tag is 12 characters, and "link" is left out.
TEST(SentText, TagsAndGapsKeptOutOfSegments) {
  const struct {
    const char* s;
    std::size_t length;  // of the tag that opens s, across lines
    bool attributes;
  } tags[] = {
      {"<a href=\"x\">link</a>", 12, true},
      {"<img\n  src='a.png'\n  alt=\"A\"> text", 29, true},
      {"</b> x", 4, false},
      {"<br/>", 5, false},
      {"<br />", 6, false},
      {"<!-- c -->x", 10, true},
      {"<a href=\"x\"\n\n>", 0, false},  // no blank line inside a tag
      {"<https://example.com>", 0, false},
      {"< b>", 0, false},
  };
  for (const auto& t : tags) {
    SCOPED_TRACE(t.s);
    const std::size_t length = html_tag_length(t.s, /*across_lines=*/true);
    EXPECT_EQ(length, t.length);
    // Rows of length 0 have no tag to ask about, so their attributes column is not compared.
    if (length > 0) { EXPECT_EQ(tag_has_attributes(std::string_view(t.s).substr(0, length)), t.attributes); }
  }
  // The second row shows a tag broken over lines being accepted; with across_lines false the same
  // break gives 0.
  EXPECT_EQ(html_tag_length("<img\n src=a>", /*across_lines=*/false), 0u);
  // Tags, a backslash before a line break and trailing spaces may all stand between segments, but
  // one word makes the gap text.
  EXPECT_TRUE(is_kept_between_segments(" <a href=\"x\"> "));
  EXPECT_TRUE(is_kept_between_segments("\\\n"));
  EXPECT_TRUE(is_kept_between_segments("  \n"));
  EXPECT_FALSE(is_kept_between_segments(" and "));
}

}  // namespace
}  // namespace velmora::jobs
