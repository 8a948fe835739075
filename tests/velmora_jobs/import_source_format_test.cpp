/*
 * Checks how a path is mapped to a source format and how text in that format becomes blocks and
 * segments. parse_source takes an id prefix and returns blocks in document order, together with
 * the segments cut from those blocks that are to be translated. File ids stay empty until
 * assign_file_id stamps both lists, so that call comes after parsing. One test also carries parsed
 * segments on through render_export_text, to show that lines held back from translation come out
 * again unchanged. Refusals are returned as error text.
 */
#include "velmora_jobs/formats/source_format.h"

#include <gtest/gtest.h>

#include <string>

#include "velmora_jobs/export/text_export.h"

namespace velmora::jobs {
namespace {

// The match ignores case and looks at the last component of the path alone, so "dir.md/notes" has
// no extension. A name that is just a leading dot and letters, such as ".md", has none either. An
// extension that is not valid UTF-8 must be refused like an unknown one, with the same message.
TEST(SourceFormatFromPath, JudgesTheLastExtensionOnly) {
  struct Case {
    const char* path;
    std::optional<SourceFormat> format;
  };
  const Case cases[] = {
      {"Notes.TXT", SourceFormat::Txt},
      {"README.Md", SourceFormat::Markdown},
      {"guide.markdown", SourceFormat::Markdown},
      {"/a/b/paper.PDF", SourceFormat::Pdf},
      {"data.csv", std::nullopt},
      {"Makefile", std::nullopt},
      {"archive.txt.gz", std::nullopt},
      {".md", std::nullopt},
      {"name.", std::nullopt},
      {"dir.md/notes", std::nullopt},
      {"x.\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = source_format_from_path(c.path);
    if (c.format) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.format);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "当前只支持导入 .txt、.md、.markdown、.pdf 文件。");
    }
  }
}

std::vector<std::string> block_texts(const ParsedSource& p) {
  std::vector<std::string> out;
  for (const auto& b : p.blocks) out.push_back(b.source_text);
  return out;
}

// The run of three line feeds counts as a single separator, and the final CRLF does not become
// part of the second block. A line feed inside a paragraph is kept. Ids join the given prefix to a
// number from 1, and path repeats that number.
TEST(ParseSourceTxt, SplitsParagraphsAtBlankLines) {
  auto parsed = parse_source(SourceFormat::Txt, "doc", "Hello\nworld\n\n\nSecond one\r\n");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->blocks.size(), 2u);
  const VelmoraBlock& first = parsed->blocks[0];
  EXPECT_EQ(first.id, "doc-block-1");
  EXPECT_EQ(first.source_text, "Hello\nworld");
  EXPECT_EQ(first.order, 1u);
  EXPECT_EQ(first.path, "blocks.1");
  EXPECT_EQ(first.type, "paragraph");
  EXPECT_EQ(first.status, "pending");
  EXPECT_TRUE(first.should_translate);
  EXPECT_FALSE(first.style);
  EXPECT_FALSE(first.file_id);
  EXPECT_EQ(parsed->blocks[1].id, "doc-block-2");
  EXPECT_EQ(parsed->blocks[1].source_text, "Second one");
  EXPECT_EQ(parsed->blocks[1].path, "blocks.2");
  ASSERT_EQ(parsed->segments.size(), 2u);
  EXPECT_EQ(parsed->segments[0].id, "doc-block-1-segment-1");
  EXPECT_EQ(parsed->segments[1].id, "doc-block-2-segment-1");
  // order counts segments through the whole document, while block_order names the block a segment
  // came from. They are equal here because each block gives one segment.
  EXPECT_EQ(parsed->segments[1].order, 2u);
  EXPECT_EQ(parsed->segments[1].block_order, 2u);
}

TEST(ParseSourceTxt, WhiteSpaceRulesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;
  };
  // Carriage returns depend on the rest of the text. With no line feed present, "a\rb\r\rc" is
  // read as lines, and the doubled one makes a blank line. A single line feed anywhere turns this
  // off, so "a\r\rb\nc" stays one block. One leading byte-order mark is removed; a second is
  // ordinary text and forms a block.
  const Case cases[] = {
      {"trim only the run's ends", "   First line\n\tsecond line   \n", {"First line\n\tsecond line"}},
      {"white-space-only lines separate", "a\n \t\u3000\nb", {"a", "b"}},
      {"lone carriage returns end lines in a text without line feeds", "a\rb\r\rc", {"a\nb", "c"}},
      {"lone carriage returns stay beside line feeds", "a\r\rb\nc", {"a\r\rb\nc"}},
      {"a byte-order mark is no text", "\xEF\xBB\xBFhello", {"hello"}},
      {"a byte-order mark is not white space", "\xEF\xBB\xBF\xEF\xBB\xBF", {"\xEF\xBB\xBF"}},
      {"empty text", "", {}},
      {"only line feeds and spaces", "\n\n  \n\u00A0\n", {}},
      {"next line and no-break space are white space", "\u0085x\u00A0", {"x"}},
      {"zero-width space is not white space", "\u200B", {"\u200B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_source(SourceFormat::Txt, "p", c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(block_texts(*parsed), c.blocks);
    EXPECT_EQ(parsed->segments.size(), c.blocks.size());
  }
}

// A text file's lines of nothing to translate were sent, or lost: the " ." separators of a
// Debian copyright text went with the collapse of repeated marks, and a changelog's version and
// date lines reached the model. Each is kept as read and the prose around it sent apart.
TEST(ParseSourceTxt, LinesOfNothingToTranslateAreKeptAndNotSent) {
  // sent lists the segment texts expected for translation, in order. In the first case the " ."
  // line splits the prose in two and is itself missing from the list.
  const struct {
    const char* text;
    std::vector<std::string> sent;
  } cases[] = {
      {"License: GPL-2+\n This program is free software.\n .\n On Debian systems, see the file.\n",
       {"License: GPL-2+\n This program is free software.", "On Debian systems, see the file."}},
      {"=== 0.2.6 / 2009-06-12\n* Fixed the parser.\n\n1.9.0 -- 2022-06-27\n  * Faster import.\n"
       "[2.2.10] - 2024-10-14\n  * Docs.\n",
       {"* Fixed the parser.", "* Faster import.", "* Docs."}},
      {"Chapter one\n*  *  *\nChapter two", {"Chapter one", "Chapter two"}},
      {"17,493\n\nTotal", {"Total"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_source(SourceFormat::Txt, "p", c.text);
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::string> sent;
    // A made-up translation marked "done" lets the export below run without a model. The "T "
    // prefix keeps translated text distinct from source text.
    for (Segment& s : parsed->segments) {
      sent.push_back(s.source_text);
      s.translated_text = "T " + s.source_text;
      s.status = "done";
    }
    EXPECT_EQ(sent, c.sent);
    // Every kept line stands in the translation as it stood in the source.
    const std::string out =
        "\n" + render_export_text(parsed->blocks, parsed->segments, ExportKind::Translation, "txt", c.text) + "\n";
    // The line feeds put around the output allow a kept line to be matched as a whole line, even
    // when it is the first or last one. The inner spaces of "*  *  *" must survive too.
    for (const VelmoraBlock& b : parsed->blocks) {
      if (!b.should_translate) { EXPECT_NE(out.find("\n" + b.source_text + "\n"), std::string::npos) << out; }
    }
  }
}

TEST(ParseSourceTxt, SegmentOrderRunsOnAfterALongParagraph) {
  std::string long_paragraph;
  for (int i = 0; i < 200; ++i) long_paragraph += "Sentence number. ";  // 3400 characters
  auto parsed = parse_source(SourceFormat::Txt, "p", long_paragraph + "\n\nNext.");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->blocks.size(), 2u);
  // The long paragraph gives at least two segments and "Next." gives one. The number in a segment
  // id starts again with each block, but order does not, so the last order equals the number of
  // segments.
  ASSERT_GE(parsed->segments.size(), 3u);
  const Segment& last = parsed->segments.back();
  EXPECT_EQ(last.id, "p-block-2-segment-1");
  EXPECT_EQ(last.order, parsed->segments.size());
  EXPECT_EQ(parsed->segments[1].id, "p-block-1-segment-2");
}

TEST(ParseSource, RefusesMoreSegmentsThanTheLimit) {
  std::string long_paragraph;
  for (int i = 0; i < 200; ++i) long_paragraph += "Sentence number. ";  // 3400 characters: 2 segments
  std::string seven_code_blocks;
  for (int i = 0; i < 7; ++i) seven_code_blocks += "```\nx\n```\n";
  struct Case {
    SourceFormat format;
    std::string text;
    bool fits;  // within 3 segments
  };
  // With a limit of 3, the long paragraph counts as 2, so one more paragraph fits and two more
  // make 4. In the last case the single segment is well within the limit, but 1 + 7 = 8 blocks is
  // past 2 * 3 = 6.
  const Case cases[] = {
      {SourceFormat::Txt, "a.\n\nb.\n\nc.", true},
      {SourceFormat::Txt, "a.\n\nb.\n\nc.\n\nd.", false},
      {SourceFormat::Txt, long_paragraph + "\n\nb.", true},
      {SourceFormat::Txt, long_paragraph + "\n\nb.\n\nc.", false},
      {SourceFormat::Markdown, "- a\n- b\n- c\n", true},
      {SourceFormat::Markdown, "- a\n- b\n- c\n- d\n", false},
      {SourceFormat::Markdown, "# A\n\n" + long_paragraph + "\n\nc", false},
      // Code blocks give no segment, but past twice the limit in blocks the text is refused.
      {SourceFormat::Markdown, "```\nx\n```\n```\ny\n```\n", true},
      {SourceFormat::Markdown, "a\n\n" + seven_code_blocks, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_source(c.format, "p", c.text, 3);
    EXPECT_EQ(parsed.has_value(), c.fits) << c.text;
    if (!parsed) { EXPECT_EQ(parsed.error(), kTooManySegmentsMessage) << c.text; }
  }
}

// source_format_from_path accepts PDF paths, so a caller has to branch on the format before it
// calls parse_source, which handles text formats only.
TEST(ParseSource, RefusesPdf) {
  auto parsed = parse_source(SourceFormat::Pdf, "p", "x");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "parse_source called with SourceFormat::Pdf");
}

// The second call overwrites the first id instead of keeping it, so blocks and segments can be
// stamped again when they move to another file.
TEST(AssignFileId, StampsAndReplaces) {
  auto parsed = parse_source(SourceFormat::Txt, "p", "a\n\nb");
  ASSERT_TRUE(parsed.has_value());
  assign_file_id(parsed->blocks, parsed->segments, "file-1");
  assign_file_id(parsed->blocks, parsed->segments, "file-2");
  for (const auto& b : parsed->blocks) EXPECT_EQ(b.file_id, "file-2");
  for (const auto& s : parsed->segments) EXPECT_EQ(s.file_id, "file-2");
}

}  // namespace
}  // namespace velmora::jobs
