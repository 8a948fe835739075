/*
 * Checks how Markdown text is cut into blocks and which parts of them become segments for
 * translation. Nearly every test feeds small inputs to parse_markdown_blocks and looks at the two
 * lists it returns: blocks, which cover the source in order whether translated or not, and
 * segments, which hold only the text to send. Tests about block boundaries go through
 * expect_blocks, which compares type, text, style and order; tests about what is sent compare
 * segment texts instead. The last test also feeds segments back through render_export_text, tying
 * the parser's output to the exporter. Each test parses its own input and shares only constant
 * strings, so they can run in any order.
 */
#include "velmora_jobs/formats/markdown/block_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/json/writer.h"
#include "platform/unicode.h"
#include "velmora_jobs/export/text_export.h"
#include "velmora_jobs/segmenter/segmenter.h"

namespace velmora::jobs {
namespace {

// Turns a block's optional style into text, so that a missing style and a present one can be
// compared in the same way. A block without a style gives the word null, which the tables expect
// for code blocks.
std::string style_text(const VelmoraBlock& b) {
  if (!b.style) return "null";
  // The comparison is by characters, not by JSON value: an expected style must have no spaces
  // between its tokens and must list its keys in the order the writer gives them. The expected
  // strings with several keys have them in alphabetical order, as in indent before marker, or
  // continuation, marker, prefix.
  return json::write_text(*b.style, json::Style::Compact);
}

// One expected block. The style is the whole compact JSON text, or the word null for none, so an
// added or missing key fails the comparison. Id, path, status and should_translate are not covered
// here; WorkedExample checks those on chosen blocks.
struct Expect {
  std::string type;
  std::string text;
  std::string style;
};

void expect_blocks(const ParsedSource& p, const std::vector<Expect>& want) {
  // A fatal check, because the loop below indexes p.blocks by the length of want and would read
  // past the end if there were fewer blocks. It leaves only this helper, not the calling test, so
  // a table goes on to its next case. The fatal form also requires the helper to return void.
  ASSERT_EQ(p.blocks.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Adds the block's zero-based index to a failure message. In the table tests it nests inside
    // the trace of the case name, so a failure shows both the case and the block.
    SCOPED_TRACE(i);
    EXPECT_EQ(p.blocks[i].type, want[i].type);
    EXPECT_EQ(p.blocks[i].source_text, want[i].text);
    EXPECT_EQ(style_text(p.blocks[i]), want[i].style);
    // Order counts from 1 over all blocks, skipped ones included, so a blank line or code block
    // uses up a number too.
    EXPECT_EQ(p.blocks[i].order, i + 1);
  }
}

// These are complete styles, not fragments to search for. A block that carries anything more, such
// as a blank line inside a quote with its prefix, does not match them and needs its own string in
// the table.
const std::string kPara = R"({"markdownKind":"paragraph"})";
const std::string kBlank = R"({"markdownKind":"blank"})";
const std::string kUrl = R"({"markdownKind":"url"})";
const std::string kLink = R"({"markdownKind":"link_definition"})";
const std::string kComment = R"({"markdownKind":"comment"})";
const std::string kEmptyItem = R"({"markdownKind":"empty_item"})";

// Follows one input through all the fields. Its ten lines become seven blocks: the two text lines
// join into one paragraph and the three fence lines into one code block, while every other line
// stands alone. Blocks 2 (blank) and 7 (code) are skipped, which leaves five segments.
TEST(MarkdownBlocks, WorkedExample) {
  auto p =
      parse_markdown_blocks("p", "# Title\n\nSome text\nmore text\n- one\n2. two\n> quoted\n```\ncode line\n```\n");
  expect_blocks(p, {{"heading", "Title", R"({"marker":"#"})"},
                    {"metadata", "", kBlank},
                    {"paragraph", "Some text\nmore text", kPara},
                    {"list_item", "one", R"({"marker":"-"})"},
                    {"list_item", "two", R"({"marker":"2."})"},
                    {"blockquote", "quoted", R"({"marker":">"})"},
                    {"code", "```\ncode line\n```", "null"}});
  // Ids and paths use the one-based order, not the vector index: the element at index 6 is block
  // 7. The p in front is the first argument given to the parser.
  EXPECT_EQ(p.blocks[6].id, "p-block-7");
  EXPECT_EQ(p.blocks[6].path, "blocks.7");
  EXPECT_EQ(p.blocks[6].status, "skipped");
  EXPECT_FALSE(p.blocks[6].should_translate);
  EXPECT_EQ(p.blocks[1].status, "skipped");
  // Fatal, since the loop below reads five segments by index.
  ASSERT_EQ(p.segments.size(), 5u);
  // The block number in a segment id is that of its block, so the numbers jump from 1 to 3 over
  // the skipped blank line. Segment order, checked in the loop, has no such gap: it runs from 1 to
  // 5 over the whole source, and the segment of block 3 has order 2.
  const char* ids[] = {"p-block-1-segment-1", "p-block-3-segment-1", "p-block-4-segment-1", "p-block-5-segment-1",
                       "p-block-6-segment-1"};
  const char* kinds[] = {"heading", "paragraph", "list_item", "list_item", "blockquote"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p.segments[i].id, ids[i]);
    EXPECT_EQ(p.segments[i].kind, kinds[i]);
    EXPECT_EQ(p.segments[i].order, i + 1);
  }
}

// Covers rules that can mostly be decided from a single line, and the near misses beside them.
// Each case gives the full list of blocks, so a line that is wrongly merged, split or dropped
// fails as well as one given the wrong type.
TEST(MarkdownBlocks, LineRulesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expect> blocks;
  };
  // Tab cases count columns. In the first, the dash fills column 0 and the tab reaches column 4,
  // leaving three columns, hence a spacing of three spaces. With two tabs the text starts at
  // column 8. That is too far for ordinary item text: content begins one column after the dash, at
  // column 2, and the six columns left over are enough for indented code. The fence case opens
  // with four backticks, so three backticks, tildes and a fence followed by a word all stay inside
  // the code.
  const Case cases[] = {
      {"indented paragraph keeps its spaces", "  indented line\nnext", {{"paragraph", "  indented line\nnext", kPara}}},
      {"seven hashes and hashtag are paragraph",
       "####### seven\n#hashtag",
       {{"paragraph", "####### seven\n#hashtag", kPara}}},
      {"heading of spaces only", "###    ", {{"heading", "", R"({"marker":"###"})"}}},
      {"hashes alone are an empty heading", "###", {{"heading", "", R"({"marker":"###"})"}}},
      {"closing hashes stay out of the text",
       "## Title ##\n# #",
       {{"heading", "Title", R"({"marker":"##"})"}, {"heading", "", R"({"marker":"#"})"}}},
      {"hashes not after a space are text", "# C# and F#", {{"heading", "C# and F#", R"({"marker":"#"})"}}},
      {"a tab after the hashes opens a heading too", "#\tx", {{"heading", "x", R"({"marker":"#"})"}}},
      {"dash and space alone is an empty item", "- ", {{"metadata", "- ", kEmptyItem}}},
      {"dash without space", "-item", {{"paragraph", "-item", kPara}}},
      // A tab after the marker reaches the next tab stop, as CommonMark counts it.
      {"dash and tab", "-\titem", {{"list_item", "item", R"({"marker":"-","spacing":"   "})"}}},
      {"dash and two tabs: code in the item", "-\t\tfoo", {{"code", "-\t\tfoo", "null"}}},
      {"star and plus bullets",
       "* a\n+ b",
       {{"list_item", "a", R"({"marker":"*"})"}, {"list_item", "b", R"({"marker":"+"})"}}},
      {"a leading dot is prose", ". leading dot", {{"paragraph", ". leading dot", kPara}}},
      {"number and space is an empty item", "1. ", {{"metadata", "1. ", kEmptyItem}}},
      {"number alone too", "1.", {{"metadata", "1.", kEmptyItem}}},
      {"not all digits", "Mr. Smith\n1.5. Done", {{"paragraph", "Mr. Smith\n1.5. Done", kPara}}},
      {"quote without space", ">no space", {{"blockquote", "no space", R"({"marker":">"})"}}},
      {"quote sign alone is an empty quote", ">", {{"metadata", "", R"({"markdownKind":"blank","prefix":">"})"}}},
      {"url with a space is text", "https://a.example/x y", {{"paragraph", "https://a.example/x y", kPara}}},
      {"bare scheme is a url line", "http://", {{"metadata", "http://", kUrl}}},
      {"indented url keeps its spaces", "  https://a.example/x  ", {{"metadata", "  https://a.example/x  ", kUrl}}},
      {"upper-case scheme is text", "HTTP://A.EXAMPLE", {{"paragraph", "HTTP://A.EXAMPLE", kPara}}},
      {"unclosed fence runs to the end",
       "a\n```py\nx\n\ny",
       {{"paragraph", "a", kPara}, {"code", "```py\nx\n\ny", "null"}}},
      {"only a fence of its kind and length closes",
       "````notes\nx\n~~~\n```\n``` end\n````\ny",
       {{"code", "````notes\nx\n~~~\n```\n``` end\n````", "null"}, {"paragraph", "y", kPara}}},
      {"blank lines each give a block",
       "Text\n\n\nMore",
       {{"paragraph", "Text", kPara},
        {"metadata", "", kBlank},
        {"metadata", "", kBlank},
        {"paragraph", "More", kPara}}},
      {"heading interrupts a paragraph",
       "a\n# b\nc",
       {{"paragraph", "a", kPara}, {"heading", "b", R"({"marker":"#"})"}, {"paragraph", "c", kPara}}},
      {"fence keeps blanks and hashes",
       "```\n\n# not a heading\n```",
       {{"code", "```\n\n# not a heading\n```", "null"}}},
      {"two final line feeds end in a blank", "x\n\n", {{"paragraph", "x", kPara}, {"metadata", "", kBlank}}},
      {"one final line feed does not", "x\n", {{"paragraph", "x", kPara}}},
      {"empty text", "", {}},
      {"crlf line endings", "# T\r\nbody\r\n", {{"heading", "T", R"({"marker":"#"})"}, {"paragraph", "body", kPara}}},
  };
  // The case name goes into the trace before parsing, and a mismatch does not stop the loop, so
  // one run reports every failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_blocks(parse_markdown_blocks("p", c.text), c.blocks);
  }
}

// A real manual lost 51 of its 70 link definitions to translation, and its comments were
// translated and split into list items: both are now skipped blocks kept as read.
TEST(MarkdownBlocks, LinkDefinitionsAndCommentsAreSkippedVerbatim) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expect> blocks;
  };
  // What comes before a line matters as much as its shape. The same [x]: /y is a skipped
  // definition at the start of the text but plain words after an open paragraph line. A footnote
  // label looks like a definition label, yet its text is prose: the label moves to the style and
  // only the note stays in the text. Comments and fences hide each other's signs, so whichever
  // opens first decides where the block ends.
  const Case cases[] = {
      {"link definition",
       "[child_process]: child_process.md",
       {{"metadata", "[child_process]: child_process.md", kLink}}},
      {"definitions in a row",
       "[a]: https://a.example/x\n[b]: /b.md",
       {{"metadata", "[a]: https://a.example/x", kLink}, {"metadata", "[b]: /b.md", kLink}}},
      {"titles in three quotes",
       "[a]: /a \"A\"\n[b]: /b 'B'\n[c]: /c (C)",
       {{"metadata", "[a]: /a \"A\"", kLink}, {"metadata", "[b]: /b 'B'", kLink}, {"metadata", "[c]: /c (C)", kLink}}},
      {"angle destination", "[a]: <./x y.md>", {{"metadata", "[a]: <./x y.md>", kLink}}},
      {"indented definition keeps its spaces", "  [x]: /y  ", {{"metadata", "  [x]: /y  ", kLink}}},
      {"a definition cannot interrupt a paragraph",
       "Text\n[x]: /y\nMore",
       {{"paragraph", "Text\n[x]: /y\nMore", kPara}}},
      {"text after a definition is a paragraph",
       "[x]: /y\nMore",
       {{"metadata", "[x]: /y", kLink}, {"paragraph", "More", kPara}}},
      {"footnote is prose, its label kept out",
       "[^1]: A note.",
       {{"paragraph", "A note.", R"({"markdownKind":"footnote","marker":"[^1]:"})"}}},
      {"words after a label are prose", "[Note]: see below", {{"paragraph", "[Note]: see below", kPara}}},
      {"no destination", "[x]:", {{"paragraph", "[x]:", kPara}}},
      {"empty label", "[]: /y", {{"paragraph", "[]: /y", kPara}}},
      {"inline link is prose", "[x](/y) and more", {{"paragraph", "[x](/y) and more", kPara}}},
      {"one-line comment", "<!-- note -->", {{"metadata", "<!-- note -->", kComment}}},
      {"comment over lines is one block",
       "a\n<!-- one\n- two\n\n# three -->\nb",
       {{"paragraph", "a", kPara},
        {"metadata", "<!-- one\n- two\n\n# three -->", kComment},
        {"paragraph", "b", kPara}}},
      {"fence inside a comment",
       "<!--\n```\n-->\nx",
       {{"metadata", "<!--\n```\n-->", kComment}, {"paragraph", "x", kPara}}},
      {"comment sign inside code",
       "```\n<!--\n```\nx",
       {{"code", "```\n<!--\n```", "null"}, {"paragraph", "x", kPara}}},
      {"unclosed comment runs to the end", "<!-- a\nb\n", {{"metadata", "<!-- a\nb", kComment}}},
      {"comment after text is prose", "see <!-- x -->", {{"paragraph", "see <!-- x -->", kPara}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_blocks(parse_markdown_blocks("p", c.text), c.blocks);
  }
}

// What reaches the model, and what is kept as read: prose was lost (an autolink line read as
// HTML swallowed the item under it, a rule and prose taken for front matter, a definition-like
// line dropped from its paragraph, a paragraph cut at an address line) and markup was sent
// (definitions over several lines, declarations and processing instructions, empty items,
// address-only cells).
TEST(MarkdownBlocks, ProseIsSentAndMarkupIsKept) {
  // Compares what is sent with what is kept, not block types or styles. Both lists are in source
  // order, and both must match in full, so prose that goes missing and markup that slips through
  // each fail the case.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> sent;
    std::vector<std::string> kept;  // the skipped blocks' texts, blank lines left out
  };
  // Some cases turn on position. Three dashes open front matter only on the first line and with
  // keys below; after other text the first dashes are a break, and the second ones underline
  // title: x, which is then sent as a heading. In the underline case, [a]: /a is taken off first
  // and Title becomes the heading, but after [b]: /b no text is left to underline, so === is kept
  // as it stands.
  const Case cases[] = {
      {"autolink line in an item",
       "* <https://example.com/slides.pdf>\n  for slide usage and recent surveys.\n",
       {"<https://example.com/slides.pdf>\nfor slide usage and recent surveys."},
       {}},
      {"autolink line alone", "<https://example.com/x>\n\nText.", {"Text."}, {"<https://example.com/x>"}},
      {"address lines alone", "https://a.org\n  https://b.org/x\n", {}, {"https://a.org\n  https://b.org/x"}},
      {"address line inside a paragraph",
       "See the page at\nhttps://example.com/foo\nfor details.\n",
       {"See the page at\nhttps://example.com/foo\nfor details."},
       {}},
      {"a rule and prose are no front matter",
       "---\n\nIntro paragraph.\n\nSecond paragraph.\n\n---\n\n# Chapter\n\nText.\n",
       {"Intro paragraph.", "Second paragraph.", "Chapter", "Text."},
       {"---", "---"}},
      {"front matter of keys",
       "---\ntitle: A guide\ntags:\n  - one\n# a comment\n---\n# Chapter\n",
       {"Chapter"},
       {"---\ntitle: A guide\ntags:\n  - one\n# a comment\n---"}},
      {"front matter only at the very top", "Text.\n\n---\ntitle: x\n---\n", {"Text.", "title: x"}, {"---"}},
      {"definition-like line inside a paragraph", "Foo\n[bar]: /baz\n", {"Foo\n[bar]: /baz"}, {}},
      {"definition over three lines",
       "[g]:\n  https://example.com/guide\n  \"The guide\"\n\nSee [the guide][g].",
       {"See [the guide][g]."},
       {"[g]:\n  https://example.com/guide\n  \"The guide\""}},
      {"definition with a title over two lines, then text",
       "[a]: /a 'one\ntwo'\n[b]: </b c>\nText after.",
       {"Text after."},
       {"[a]: /a 'one\ntwo'", "[b]: </b c>"}},
      {"definitions before a heading's underline",
       "[a]: /a\nTitle\n=====\n\n[b]: /b\n===",
       {"Title"},
       {"[a]: /a", "[b]: /b", "==="}},
      {"a title with text after it is no definition", "[a]: /a 'x' y", {"[a]: /a 'x' y"}, {}},
      {"quoted definitions", "> [q]:\n> /q\n> Quoted text.", {"Quoted text."}, {"> [q]:\n> /q"}},
      {"declaration, instruction and character data",
       "<!DOCTYPE html>\n<?php\necho 1;\n?>\n<![CDATA[\nx & y\n]]>\nText.",
       {"Text."},
       {"<!DOCTYPE html>", "<?php\necho 1;\n?>", "<![CDATA[\nx & y\n]]>"}},
      {"a whole tag alone is HTML", "<span class=\"x\">\n\nText.", {"Text."}, {"<span class=\"x\">"}},
      {"empty items", "- first\n-\n- third\n", {"first", "third"}, {"-"}},
      {"a rule drawn as text", "Text.\n\n=========\n\nMore.", {"Text.", "More."}, {"========="}},
      {"address-only cells",
       "| Name | Link |\n|---|---|\n| Home | https://example.com |\n| Docs | <https://example.com/docs> |",
       {"Name", "Link", "Home", "Docs"},
       {"|---|---|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedSource p = parse_markdown_blocks("p", c.text);
    std::vector<std::string> sent, kept;
    // Taken from the segments and not from the blocks, because a block can be marked for
    // translation while part of it is held back. In the table case the row with Home has an
    // address in its second cell: the row is not skipped, so it is missing from kept, and the
    // address is missing from sent.
    for (const Segment& s : p.segments) sent.push_back(s.source_text);
    for (const VelmoraBlock& b : p.blocks) {
      // Blank lines are skipped blocks with empty text. Leaving them out keeps the expected lists
      // short, but it also means that this test does not notice a change in the number of blank
      // blocks.
      if (!b.should_translate && !b.source_text.empty()) kept.push_back(b.source_text);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(MarkdownBlocks, SegmentTextsAreTrimmedAndBlankHeadingsStillGetOne) {
  // The block text of an indented paragraph keeps its leading spaces, as the first case of
  // LineRulesTable shows, but the segment loses them. The heading has no words and still gives a
  // segment with empty text, so an empty source_text is a valid value for code that reads
  // segments.
  auto p = parse_markdown_blocks("p", "  indented line\nnext\n### \n");
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.segments[0].source_text, "indented line\nnext");
  EXPECT_EQ(p.segments[1].source_text, "");
  EXPECT_EQ(p.segments[1].kind, "heading");
}

TEST(MarkdownBlocks, LongListItemIsSplitLikeAParagraph) {
  std::string item = "- ";
  // Each round adds 18 characters, and 150 rounds make the 2700. The sentence ends give the
  // splitter places to cut. The item must remain one block, with the cuts showing only in its
  // segments, and a later segment must keep the kind list_item.
  for (int i = 0; i < 150; ++i) item += "A short sentence. ";  // 2700 characters
  auto p = parse_markdown_blocks("p", item);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_GE(p.segments.size(), 2u);
  EXPECT_EQ(p.segments[1].kind, "list_item");
}

// A real README gave 71 half-sentence segments: every wrapped line of a list item was a
// paragraph of its own. Wrapped lines now stay with their item or paragraph, nested items keep
// their indentation, and thematic breaks are skipped like comments.
TEST(MarkdownBlocks, WrappedLinesNestedItemsAndBreaks) {
  const std::string kBreak = R"({"markdownKind":"thematic_break"})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expect> blocks;
  };
  // Numbers and indentation decide these cases. Inside an open paragraph only a list starting at 1
  // may begin, so 2021. stays text, both at the margin and at the item's content column. Dashes
  // depend on what is open: under a paragraph they make it a heading, while under an item they
  // stand outside its content and are a break. Wrapped item lines lose their indentation in the
  // block text, and the nested item's own indentation goes to its style.
  const Case cases[] = {
      {"indented and lazy continuation",
       "- one\n  wrapped\nlazy\n- two",
       {{"list_item", "one\nwrapped\nlazy", R"({"marker":"-"})"}, {"list_item", "two", R"({"marker":"-"})"}}},
      {"nested item keeps its indent",
       "* a\n  * nested\n    wrapped\n* b",
       {{"list_item", "a", R"({"marker":"*"})"},
        {"list_item", "nested\nwrapped", R"({"indent":"  ","marker":"*"})"},
        {"list_item", "b", R"({"marker":"*"})"}}},
      {"numbered items",
       "1. first\n   wrapped\n2. second",
       {{"list_item", "first\nwrapped", R"({"marker":"1."})"}, {"list_item", "second", R"({"marker":"2."})"}}},
      {"a year inside an item",
       "1. issued in\n   2021. Then more",
       {{"list_item", "issued in\n2021. Then more", R"({"marker":"1."})"}}},
      {"a year inside a paragraph", "Text until\n2021. More", {{"paragraph", "Text until\n2021. More", kPara}}},
      {"a list from 1 interrupts a paragraph",
       "Text\n1. item",
       {{"paragraph", "Text", kPara}, {"list_item", "item", R"({"marker":"1."})"}}},
      {"an empty item takes no continuation",
       "- \nnext",
       {{"metadata", "- ", kEmptyItem}, {"paragraph", "next", kPara}}},
      {"a blank line keeps the item open",
       "- one\n\n  second paragraph",
       {{"list_item", "one", R"({"marker":"-"})"},
        {"metadata", "", kBlank},
        {"paragraph", "second paragraph", R"({"continuation":"  ","markdownKind":"paragraph","prefix":"  "})"}}},
      {"a heading or a quote ends the item",
       "- one\n# h\n- two\n> q",
       {{"list_item", "one", R"({"marker":"-"})"},
        {"heading", "h", R"({"marker":"#"})"},
        {"list_item", "two", R"({"marker":"-"})"},
        {"blockquote", "q", R"({"marker":">"})"}}},
      {"breaks of three kinds",
       "---\n***\n_ _ _\n- - -",
       {{"metadata", "---", kBreak},
        {"metadata", "***", kBreak},
        {"metadata", "_ _ _", kBreak},
        {"metadata", "- - -", kBreak}}},
      {"dashes under a paragraph underline it", "Title\n---", {{"heading", "Title", R"({"setext":"---"})"}}},
      {"stars break a paragraph", "Text\n***", {{"paragraph", "Text", kPara}, {"metadata", "***", kBreak}}},
      {"dashes under an item break",
       "- one\n---",
       {{"list_item", "one", R"({"marker":"-"})"}, {"metadata", "---", kBreak}}},
      {"not breaks", "--\n--- x", {{"paragraph", "--\n--- x", kPara}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_blocks(parse_markdown_blocks("p", c.text), c.blocks);
  }
}

// A README's wrapped quote gave half-sentence segments and its fenced block went to the model
// line by line: quotes and list items are containers now, as CommonMark reads them. Skipped
// blocks keep their lines as read (prefixes included); the others keep their prefixes in style.
TEST(MarkdownBlocks, ContainersAndCommonMarkBlocks) {
  // Local styles for the kinds that this table repeats. kQuote has only a marker, as a single
  // quote at the margin needs no prefix or continuation; deeper nesting spells them out.
  const std::string kHtml = R"({"markdownKind":"html"})";
  const std::string kQuote = R"({"marker":">"})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expect> blocks;
  };
  // The prefix is what stands before the block's first line, the continuation what stands before
  // its further lines. For "- > q" they are "- > " and "  > ": the dash becomes a space, so that
  // the width stays the same. Skipped code keeps such marks in its text instead. The line ===
  // under "> T" lacks the quote mark and so cannot underline it. A table needs a delimiter row as
  // wide as its header: two cells over one give a paragraph. The row with only 1 and 2 is metadata
  // because it holds nothing to translate.
  const Case cases[] = {
      {"a wrapped quote is one paragraph",
       "> can be enabled by cloning\n> with the -c core.symlinks=true flag.",
       {{"blockquote", "can be enabled by cloning\nwith the -c core.symlinks=true flag.", kQuote}}},
      {"a lazy line carries the quote on", "> a\nb", {{"blockquote", "a\nb", kQuote}}},
      {"a nested quote",
       "> a\n> > b",
       {{"blockquote", "a", kQuote}, {"blockquote", "b", R"({"continuation":"> > ","marker":">","prefix":"> > "})"}}},
      {"a blank line inside a quote keeps its mark",
       "> a\n>\n> b",
       {{"blockquote", "a", kQuote},
        {"metadata", "", R"({"markdownKind":"blank","prefix":">"})"},
        {"blockquote", "b", kQuote}}},
      {"a fence inside a quote",
       "> Tip\n> ```powershell\n> git clone x\n> ```\nafter",
       {{"blockquote", "Tip", kQuote},
        {"code", "> ```powershell\n> git clone x\n> ```", "null"},
        {"paragraph", "after", kPara}}},
      {"a quote inside a list item",
       "1. Step:\n\n   > note\n   > more",
       {{"list_item", "Step:", R"({"marker":"1."})"},
        {"metadata", "", kBlank},
        {"blockquote", "note\nmore", R"({"continuation":"   > ","marker":">","prefix":"   > "})"}}},
      {"a fence inside a list item",
       "- run:\n  ```sh\n  make\n  ```",
       {{"list_item", "run:", R"({"marker":"-"})"}, {"code", "  ```sh\n  make\n  ```", "null"}}},
      {"a list inside a quote",
       "> - a\n>   b\n> - c",
       {{"list_item", "a\nb", R"({"continuation":"> ","marker":"-","prefix":"> "})"},
        {"list_item", "c", R"({"continuation":"> ","marker":"-","prefix":"> "})"}}},
      {"a quote opened by an item",
       "- > q",
       {{"blockquote", "q", R"({"continuation":"  > ","marker":">","prefix":"- > "})"}}},
      {"setext headings",
       "Title\n=====\n\nTwo\nlines\n---",
       {{"heading", "Title", R"({"setext":"====="})"},
        {"metadata", "", kBlank},
        {"heading", "Two\nlines", R"({"setext":"---"})"}}},
      {"a setext heading in a quote",
       "> T\n> ===",
       {{"heading", "T", R"({"continuation":"> ","prefix":"> ","setext":"==="})"}}},
      {"a lazy underline is text", "> T\n===", {{"blockquote", "T\n===", kQuote}}},
      {"indented code after a blank line",
       "Text\n\n    code\n\n    more\nafter",
       {{"paragraph", "Text", kPara},
        {"metadata", "", kBlank},
        {"code", "    code\n\n    more", "null"},
        {"paragraph", "after", kPara}}},
      {"blank lines after indented code are blanks",
       "    code\n\nText",
       {{"code", "    code", "null"}, {"metadata", "", kBlank}, {"paragraph", "Text", kPara}}},
      {"an indented line inside a paragraph is text",
       "Text\n    still text",
       {{"paragraph", "Text\n    still text", kPara}}},
      {"an HTML block runs to a blank line",
       "<div align=\"center\">\n  <img src=\"a.png\">\n</div>\n\nText",
       {{"metadata", "<div align=\"center\">\n  <img src=\"a.png\">\n</div>", kHtml},
        {"metadata", "", kBlank},
        {"paragraph", "Text", kPara}}},
      {"a lone tag is HTML", "<img src=\"a.png\">", {{"metadata", "<img src=\"a.png\">", kHtml}}},
      {"a pre block runs to its end tag",
       "<pre>\n\nx\n</pre>\nText",
       {{"metadata", "<pre>\n\nx\n</pre>", kHtml}, {"paragraph", "Text", kPara}}},
      {"inline HTML starts prose", "<b>Note</b> text", {{"paragraph", "<b>Note</b> text", kPara}}},
      {"a lone tag does not interrupt a paragraph",
       "Text\n<img src=\"a.png\">",
       {{"paragraph", "Text\n<img src=\"a.png\">", kPara}}},
      {"a table under text",
       "Intro\n| a | b |\n| - | :-: |\n| 1 | 2 |\n\nx",
       {{"paragraph", "Intro", kPara},
        {"table_row", "| a | b |", R"({"markdownKind":"table_row"})"},
        {"metadata", "| - | :-: |", R"({"markdownKind":"table_delimiter"})"},
        {"metadata", "| 1 | 2 |", R"({"markdownKind":"table_row"})"},
        {"metadata", "", kBlank},
        {"paragraph", "x", kPara}}},
      {"a delimiter of another width is no table", "| a | b |\n|---|", {{"paragraph", "| a | b |\n|---|", kPara}}},
      {"pipes alone make no table", "a | b\nmore", {{"paragraph", "a | b\nmore", kPara}}},
      {"front matter at the start",
       "---\ntitle: x\n---\n# T",
       {{"metadata", "---\ntitle: x\n---", R"({"markdownKind":"front_matter"})"},
        {"heading", "T", R"({"marker":"#"})"}}},
      {"a numbered line at its item's depth is the next item",
       "1. a\n   b\n2. c",
       {{"list_item", "a\nb", R"({"marker":"1."})"}, {"list_item", "c", R"({"marker":"2."})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_blocks(parse_markdown_blocks("p", c.text), c.blocks);
  }
}

// "glibc >= 2." then "36 | ...": a row is cut only into its cells, empty cells and escaped
// pipes are no cuts; a cell over the segment limit is cut further, between its words when it has
// no sentence end (a column of figures and words), and the row stays one block.
TEST(MarkdownBlocks, TableRowsAreSplitIntoTheirCells) {
  std::string long_cell = "Figures";
  // Each round adds 13 characters to the 7 of the first word: 7 + 300 * 13 = 3907. With no full
  // stop in the cell, the splitter has to fall back on the gaps between words.
  for (int i = 0; i < 300; ++i) long_cell += " 17,493 units";  // 3907 characters, no sentence end
  auto p = parse_markdown_blocks(
      "p", "| OS | Req |\n|----|-----|\n| GNU/Linux | kernel >= 4.18, glibc >= 2.36 |\n|  | a \\| b |\n| " + long_cell +
               " | z |\n");
  std::vector<std::string> texts;
  for (const Segment& s : p.segments) {
    texts.push_back(s.source_text);
    EXPECT_EQ(s.kind, "table_row");
    // Counts Unicode scalars, not bytes, so the limit means the same for text outside ASCII. It is
    // checked on every segment, the pieces of the long cell included.
    EXPECT_LE(unicode::scalar_count(s.source_text), MAX_SEGMENT_CHARS);
  }
  // Two from the header, two from the GNU/Linux row, one from the row with an empty first cell,
  // and four from the last row, whose long cell gives three pieces before z. Fatal, because the
  // checks below use fixed indexes.
  ASSERT_EQ(texts.size(), 9u);
  // The escaped pipe stays in the text with its backslash and does not end the cell. The extra
  // parentheses around the expected vector keep the macro from reading the commas inside the
  // braces as separators between its arguments.
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5),
            (std::vector<std::string>{"OS", "Req", "GNU/Linux", "kernel >= 4.18, glibc >= 2.36", "a \\| b"}));
  // Each cut falls on a space, and that space is in neither piece. Joining the three pieces with
  // single spaces must therefore give the cell back exactly, with no word lost, doubled or broken.
  EXPECT_EQ(texts[5] + " " + texts[6] + " " + texts[7], long_cell);
  EXPECT_EQ(texts[8], "z");
  EXPECT_EQ(p.segments[1].id, "p-block-1-segment-2");
  // The empty cell does not use up a number: a \| b stands in the second column but is segment 1
  // of its block. The id counts from 1, while segment_index_in_block counts from 0. In block 5 the
  // count goes on across cells, so z comes after three pieces and is segment 4.
  EXPECT_EQ(p.segments[4].id, "p-block-4-segment-1");
  EXPECT_EQ(p.segments[4].segment_index_in_block, 0u);
  EXPECT_EQ(p.segments[8].id, "p-block-5-segment-4");
  // The header and three body rows make four. The delimiter line is a block as well, which is why
  // the last row is block 5, but its type is metadata.
  EXPECT_EQ(
      std::count_if(p.blocks.begin(), p.blocks.end(), [](const VelmoraBlock& b) { return b.type == "table_row"; }), 4);
}

// What holds nothing to translate is kept in its place and not sent: a cell, heading or paragraph of
// dashes, a number or version, one code span or an autolink; a footnote's definition is prose
// without its label, each definition a block of its own.
TEST(MarkdownBlocks, LiteralsAreKeptAndFootnotesSent) {
  // The cases have no names, so the source text itself is used as the trace. Each text serves
  // twice: as the input to parse, and as the exact result expected from the export.
  const struct {
    const char* text;
    std::vector<std::string> sent;
  } cases[] = {
      {"| Name | State |\n|---|---|\n| - | `.ID` |\n| v20.10 | 1.2.3 |\n| <a@b.org> | on hold |\n",
       {"Name", "State", "on hold"}},
      {"<matz@ruby-lang.org>\n\n`make install`\n\n- --\n- 42\n- `x` and y\n", {"`x` and y"}},
      {"Text[^1].\n\n[^1]: First note.\n[^2]: Second note,\n    wrapped.\n",
       {"Text[^1].", "First note.", "Second note,\n    wrapped."}},
      {"Version 2. Done.\n\n1.0 is out\n", {"Version 2. Done.", "1.0 is out"}},
      {"### `socket.bind()`\n\nBinds it.\n", {"Binds it."}},
      // A task list's box is the item's syntax.
      {"- [x] Fix the error\n- [ ] Add support\n  for more\n", {"Fix the error", "Add support\nfor more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedSource p = parse_markdown_blocks("p", c.text);
    std::vector<std::string> sent;
    for (const Segment& s : p.segments) sent.push_back(s.source_text);
    // A literal is held back only when it is the whole content: `x` alone would not be sent, but
    // `x` and y goes out with its code span in place. The same holds for numbers, as 1.0 is out
    // shows. Task boxes and footnote labels are missing from the sent text.
    EXPECT_EQ(sent, c.sent);
    // Translated as itself, the file comes back as it was.
    std::vector<Segment> done = p.segments;
    // Works on a copy of the segments, giving each one its own source as a finished translation.
    // Any difference in the export must then come from cutting the text up or putting it together,
    // not from the wording.
    for (Segment& s : done) {
      s.translated_text = s.source_text;
      s.status = "done";
    }
    // Must match character for character. What the segments left out has to come back: list
    // markers, task boxes, footnote labels, the indentation of wrapped item lines, blank lines,
    // and the cells and blocks that were not sent. A change to how the parser strips or stores any
    // of these needs a matching change in the exporter, or this check fails.
    EXPECT_EQ(render_export_text(p.blocks, done, ExportKind::Translation, "markdown", c.text), c.text);
  }
}

}  // namespace
}  // namespace velmora::jobs
