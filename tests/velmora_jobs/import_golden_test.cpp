// Pins the blocks and segments of a few Markdown and plain texts, every field of every record,
// against a checked-in file: a faster parser must give exactly these lists.
// VELMORA_UPDATE_GOLDEN=1 rewrites the file from the current code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/parsed_source_dump.h"

namespace velmora::jobs {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Every construct the splitter knows and a good share of what it does not, with CRLF and lone
// CR endings, non-ASCII white space and invalid bytes.
std::string short_lines() {
  std::string t = "\xEF\xBB\xBF# Title with BOM\r\n";
  t += "---\ntitle: front matter stays prose\n---\n";
  t += "\n";
  t += "## Second level  \n### Third\n#### Fourth\n##### Fifth\n###### Sixth\n####### seven\n#hashtag\n###\n";
  t += "###    \n#\tx\n   # indented heading\n\xE3\x80\x80# ideographic-indented\n";
  t += "Setext heading\n==============\nAnother\n-------\n";
  t += "\r\n   \r\n\t\n\xE3\x80\x80\n\xC2\xA0\n";
  t += "Some text\r\nmore text\r\n  with indent and trailing  \r\n";
  t += "- one\n* two\n+ three\n-item\n-\ttab\n- \n  - nested item\n2. two\n10. ten\n. leading dot\n1. \n1.\n";
  t += "Mr. Smith\n1.5. Done\n3) paren\n";
  t += "> quoted\n>no space\n>\n  > indented quote\n>> double\n";
  t += "```\ncode line\n\n# not a heading\n- not a list\n```\n";
  t += "~~~python\nx = 1\r\n``` closes\n```notes\n<!-- inside code -->\n~~~ info\n~~~\n";
  t += "| a | b |\n|---|---|\n| 1 | 2 |\n";
  t += "\n    indented code is prose\n";
  t += "https://example.org/page\nhttp://\n  https://example.org/indented  \nHTTP://UPPER.EXAMPLE\n";
  t += "https://example.org/with space\nhttps://example.org/nbsp\xC2\xA0tail\n";
  t += "[child]: child.md\n[a]: https://a.example/x \"A title\"\n[b]: /b 'B'\n[c]: /c (C)\n";
  t += "[d]: <./x y.md>\n  [e]: /e  \n[^1]: A footnote.\n[Note]: see below\n[x]:\n[]: /y\n[x](/y) inline\n";
  t += "[esc\\]aped]: /z\n[bad]: /t \"unclosed\n";
  t += "<!-- one-line comment -->\nText before\n<!-- a\n- b\n\n# c -->\nafter comment\n";
  t += "see <!-- inline --> here\n<!--\n```\n-->\n";
  t += "<div>html block</div>\n\n";
  t += "Ça va? 你好。第一句。第二句！Ünïcödé text; with é and ß.\n";
  t += "lone\rcarriage\rreturns\n";
  t += "bad bytes \xFF\xFE here \xE4\xBD and \xC0\xAF.\n";
  return t;
}

// Over the limit: sentences packed into chunks, a sentence longer than the limit, joins of
// dotted names and full-width stops, a heading, a list item and a quote split alike.
std::string long_blocks() {
  std::string t = repeat("A short sentence. ", 150) + "\n";
  t += repeat("a", 1000) + ". " + repeat("b", 900) + ".\n";
  t += repeat("x", 899) + "." + repeat("y", 899) + "." + repeat("z", 10) + "\n";
  t += repeat("w", 1801) + "\n";
  t += "\n";
  t += repeat("no sentence end here ", 100) + "\n\n";
  t += repeat("第一句。", 500) + "Wait... what? notes.txt 3.14\n\n";
  t += "# " + repeat("Heading sentence. ", 120) + "\n";
  t += "- " + repeat("Item sentence! ", 130) + "\n";
  t += "> " + repeat("Quote sentence? ", 120) + "\n";
  t += repeat("Line one; ", 100) + "\n" + repeat("line two. ", 100) + "\n";
  t += "\n\n";
  return t;
}

struct GoldenCase {
  const char* name;
  SourceFormat format;
  std::string text;
};

std::string markdown_fixture() { return short_lines() + "\n" + long_blocks(); }

std::vector<GoldenCase> golden_cases() {
  return {
      {"markdown fixture", SourceFormat::Markdown, markdown_fixture()},
      {"markdown ending inside a fence", SourceFormat::Markdown, "a\n```py\nx\n\ny"},
      {"markdown ending inside a comment", SourceFormat::Markdown, "a\n<!-- b\nc\r\n"},
      {"markdown without a final line feed", SourceFormat::Markdown, "para\nhttps://x.example"},
      {"markdown empty", SourceFormat::Markdown, ""},
      {"plain text of the markdown lines", SourceFormat::Txt, short_lines()},
      {"plain text over the limit", SourceFormat::Txt, repeat("A short sentence. ", 150) + "\n\n" + repeat("x", 1801)},
      {"plain text ending in white space", SourceFormat::Txt, "  a\n\t b  \n\xE3\x80\x80\n\nc\r\n\r\n"},
  };
}

std::string golden_output() {
  std::string out;
  for (const GoldenCase& c : golden_cases()) {
    out += "== ";
    out += c.name;
    out += '\n';
    auto parsed = parse_source(c.format, "document-job-golden", c.text);
    if (!parsed) return "parse failed: " + parsed.error();
    assign_file_id(parsed->blocks, parsed->segments, c.format == SourceFormat::Txt ? "file-2" : "file-1");
    out += testing_support::dump_parsed_source(*parsed);
  }
  return out;
}

TEST(ImportGolden, BlocksAndSegmentsMatchTheCheckedInFile) {
  const std::filesystem::path file =
      std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/velmora_jobs/golden/import_blocks_segments.txt";
  const std::string actual = golden_output();
  if (const char* update = std::getenv("VELMORA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(file, std::ios::binary) << actual;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::stringstream expected;
  expected << in.rdbuf();
  // Line by line, so that a failure names the first record that differs.
  std::istringstream want(expected.str()), got(actual);
  std::string want_line, got_line;
  for (int line = 1;; ++line) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_want && !more_got) break;
    ASSERT_EQ(got_line, want_line) << "line " << line;
  }
}

}  // namespace
}  // namespace velmora::jobs
