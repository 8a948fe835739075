#include "velmora_jobs/segmenter/segmenter.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.h"
#include "velmora_jobs/store/segments.h"

namespace velmora::jobs {
namespace {

std::vector<Segment> split(std::string_view text, std::uint64_t& counter, std::uint64_t block_order = 3) {
  std::vector<Segment> out;
  split_long_text(out, "b", "paragraph", block_order, text, counter);
  return out;
}

TEST(SplitLongText, ShortTextIsOneTrimmedSegmentWithAllDefaults) {
  std::uint64_t counter = 7;
  auto segments = split("  Hello world.\n", counter);
  ASSERT_EQ(segments.size(), 1u);
  const Segment& s = segments[0];
  EXPECT_EQ(s.id, "b-segment-1");
  EXPECT_EQ(s.block_id, "b");
  EXPECT_FALSE(s.file_id);
  EXPECT_EQ(s.order, 7u);
  EXPECT_EQ(s.source_text, "Hello world.");
  EXPECT_FALSE(s.translated_text);
  EXPECT_EQ(s.source_lang, "en");
  EXPECT_EQ(s.target_lang, "zh-CN");
  EXPECT_EQ(s.kind, "paragraph");
  EXPECT_TRUE(s.preserve_whitespace);
  EXPECT_EQ(s.status, "pending");
  EXPECT_EQ(s.block_order, 3u);
  EXPECT_EQ(s.segment_index_in_block, 0u);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(s.translation_history.empty());
  EXPECT_EQ(counter, 8u);
}

TEST(SplitLongText, LengthsAndCutsFollowTheLimitRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> lengths;  // characters of each segment
  };
  const std::string a1000(1000, 'a'), b900(900, 'b');
  const Case cases[] = {
      {"exactly 1800 with sentence ends", std::string(900, 'x') + "." + std::string(899, 'y'), {1800}},
      {"1801 without a sentence end or a space", std::string(1801, 'q'), {1800, 1}},
      {"two sentences over the limit", a1000 + ". " + b900 + ".", {1001, 901}},
      {"packed as if joined by a space",
       std::string(899, 'x') + ". " + std::string(898, 'y') + ". " + std::string(10, 'z'),
       {1800, 10}},
      {"a stop inside a word is no cut",
       std::string(899, 'x') + "." + std::string(899, 'y') + "." + std::string(10, 'z'),
       {1800, 10}},
      {"a sentence over the limit is cut at the limit",
       std::string(2000, 's') + ". " + std::string(5, 't'),
       {1800, 207}},
      {"only white space over the limit", std::string(1900, ' '), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t counter = 1;
    auto segments = split(c.text, counter);
    ASSERT_EQ(segments.size(), c.lengths.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(unicode::scalar_count(segments[i].source_text), c.lengths[i]) << i;
      EXPECT_EQ(segments[i].segment_index_in_block, i);
      EXPECT_EQ(segments[i].id, "b-segment-" + std::to_string(i + 1));
      EXPECT_EQ(segments[i].order, i + 1);
    }
    EXPECT_EQ(counter, segments.size() + 1);
  }
}

// A long text is cut where a translator would cut it: at a sentence end, not after an
// abbreviation, an initial or a section number, nor before a lower-case word; else after a
// clause mark followed by white space; else between words; never inside a token or a code span.
// Each case stands between 1000 letters and 900 more, so a cut must fall inside it.
TEST(SplitLongText, CutsWhereATranslatorWould) {
  struct Case {
    std::string middle;
    std::string first_ends;  // how the first segment ends
  };
  const Case cases[] = {
      {" It ends here. Next one ", "here."},
      {" He said \"stop.\" Then ", "stop.\""},
      {" He met Dr. Nick ", "Nick"},
      {" by Gunung P. Wibisono ", "Wibisono"},
      {" see section 3.1.6. You are ", "are"},
      {" read 19.4. Neomuttrc ", "Neomuttrc"},
      {" for e.g. --ies and ", "and"},
      {" ends. but goes on ", "on"},
      {" run `a. B c` now ", "now"},
      {" first part; second part ", "part;"},
      {" src=\"https://opencollective.com/a\" ", "/a\""},
      {" \":cd\" and ", "and"},
  };
  const std::string before(1000, 'x'), after(900, 'y');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.middle);
    std::uint64_t counter = 1;
    const std::string text = before + c.middle + after + ".";
    auto segments = split(text, counter);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_TRUE(segments[0].source_text.ends_with(c.first_ends)) << segments[0].source_text.substr(990);
    EXPECT_NE(text.find(segments[1].source_text), std::string::npos);
  }
}

// Chunks of a text over the limit were rebuilt from trimmed pieces joined by a space: a real
// manual's "child_process.md" became "child_process. md" and "https://github.com/" became
// "https://github. com/", in the segments and so in the export.
TEST(SplitLongText, ChunksOverTheLimitAreVerbatimSlicesOfTheText) {
  const std::string filler = std::string(1799, 'f') + ".";  // 1800: any piece more closes it
  struct Case {
    const char* name;
    std::string tail;  // follows the filler, so the text is over the limit
    std::string second_segment;
  };
  const Case cases[] = {
      {"dots in a row", "\nWait... what?", "Wait... what?"},
      {"dotted file name", " See child_process.md; then go on.", "See child_process.md; then go on."},
      {"address", " Read https://github.com/nodejs/node.git now.", "Read https://github.com/nodejs/node.git now."},
      {"number", " Pi is 3.14 or so.", "Pi is 3.14 or so."},
      {"Chinese sentences", "第一句。第二句。", "第一句。第二句。"},
      {"line feed between sentences", "\nOne.\nTwo.  \n", "One.\nTwo."},
      // A table row was cut after "2." of "2.36", and an abbreviation inside code was a cut.
      {"version", " Needs glibc >= 2.36 | Tier 1. Or v1.2.3.", "Needs glibc >= 2.36 | Tier 1. Or v1.2.3."},
      {"abbreviation inside code", " Run `make e.g. all` now.", "Run `make e.g. all` now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t counter = 1;
    auto segments = split(filler + c.tail, counter);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].source_text, filler);
    EXPECT_EQ(segments[1].source_text, c.second_segment);
  }

  // Many chunks: each one lies in the text as it stands.
  std::string zh;
  for (int i = 0; i < 700; ++i) zh += i % 3 == 0 ? "第一句。\n" : "第二句！";
  std::uint64_t counter = 1;
  auto segments = split(zh, counter);
  ASSERT_GE(segments.size(), 2u);
  for (const Segment& segment : segments) {
    EXPECT_NE(zh.find(segment.source_text), std::string::npos) << segment.id;
    EXPECT_LE(unicode::scalar_count(segment.source_text), MAX_SEGMENT_CHARS) << segment.id;
  }
}

// A text no model can take was one segment: a paragraph without a sentence end (36,284
// characters in a real README, 5.1 million for a 4.9 MB line), and chunks counted as their
// pieces joined by spaces overshot to 1,870 with line breaks and indentation.
TEST(SplitLongText, EverySegmentFitsTheLimitAsSent) {
  std::string words, clauses, lines, chinese;
  while (words.size() < 40000) words += "word ";
  for (int i = 0; clauses.size() < 9000; ++i) clauses += "a clause of a long list, ";
  for (int i = 0; lines.size() < 9000; ++i) lines += "    an indented line of a paragraph;\n";
  for (int i = 0; i < 2000; ++i) chinese += i % 50 == 49 ? "，" : "字";
  struct Case {
    const char* name;
    std::string text;
    std::string first_ends_with;
  };
  const Case cases[] = {
      {"words without a sentence end: cut between words", words, "word"},
      {"clauses: cut after a comma", clauses, "list,"},
      {"line breaks and indentation count", lines, ";"},
      {"Chinese clauses: cut after the full-width comma", chinese, "，"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t counter = 1;
    auto segments = split(c.text, counter);
    ASSERT_GE(segments.size(), 2u);
    EXPECT_TRUE(segments[0].source_text.ends_with(c.first_ends_with)) << segments[0].source_text.substr(1700);
    std::size_t from = 0;
    for (const Segment& segment : segments) {
      EXPECT_LE(unicode::scalar_count(segment.source_text), MAX_SEGMENT_CHARS) << segment.id;
      if (&segment != &segments.back()) {
        EXPECT_GT(unicode::scalar_count(segment.source_text), MAX_SEGMENT_CHARS / 2) << segment.id;
      }
      // In order, each a slice of the text: nothing lost, nothing added.
      const std::size_t at = c.text.find(segment.source_text, from);
      ASSERT_NE(at, std::string::npos) << segment.id;
      EXPECT_TRUE(unicode::is_blank(std::string_view(c.text).substr(from, at - from))) << segment.id;
      from = at + segment.source_text.size();
    }
    EXPECT_TRUE(unicode::is_blank(std::string_view(c.text).substr(from)));
  }
}

// A table of numbers gave a segment of 1,826 characters: the white space a long sentence's cut
// left between two of its pieces was not counted when they were packed together again; and a
// table of contents was cut right after a section number ("11.4. Colours 12." | "Header").
TEST(SplitLongText, WideGapsCountAndNumbersKeepTheirText) {
  std::string words;
  while (words.size() < 1790) words += "word ";
  words.pop_back();
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> ends;  // how each segment ends
  };
  const Case cases[] = {
      {"the padding at the cut counts", words + std::string(40, ' ') + "tail words", {"word", "tail words"}},
      {"no cut after a section number", words + " 12. HeaderDisplay and more", {"word", "more"}},
      {"nor after a nested one", words.substr(0, words.size() - 2) + " 4.1. HeaderDisplay too", {"wo", "too"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t counter = 1;
    const std::vector<Segment> segments = split(c.text, counter);
    ASSERT_EQ(segments.size(), c.ends.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_LE(unicode::scalar_count(segments[i].source_text), MAX_SEGMENT_CHARS);
      EXPECT_TRUE(segments[i].source_text.ends_with(c.ends[i])) << segments[i].source_text.substr(1700);
    }
  }
}

// Markdown reads a line break and inline HTML: a tag with attributes stays out of what is sent,
// each line a break ends stays a segment of its own, and the joined translation puts them back.
TEST(SplitLongText, MarkdownKeepsTagsAndLineBreaksOutOfSegments) {
  const struct {
    const char* text;
    std::vector<std::string> sent;
  } cases[] = {
      {"Plain text here.", {"Plain text here."}},
      {"Logo <img align=\"right\"\n  src=\"x.png\"> and text.", {"Logo", "and text."}},
      {"<a href=\"/docs\">Read the docs</a> first.", {"Read the docs</a> first."}},
      {"<b>bold</b> stays", {"<b>bold</b> stays"}},
      {"First line\\\nSecond line  \nThird line", {"First line", "Second line", "Third line"}},
      {"Escaped \\\\\nno break", {"Escaped \\\\\nno break"}},
      {"Code `<a href=\"x\">` stays", {"Code `<a href=\"x\">` stays"}},
      {"See <!-- hidden --> this", {"See", "this"}},
      {"<img src=a> <img src=b>, then text", {", then text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Segment> segments;
    std::uint64_t counter = 1;
    split_markdown_text(segments, "b", "paragraph", 1, c.text, counter);
    std::vector<std::string> sent, answers;
    for (const Segment& s : segments) {
      sent.push_back(s.source_text);
      answers.push_back("<" + s.source_text + ">");
      EXPECT_EQ(s.id, "b-segment-" + std::to_string(s.segment_index_in_block.value_or(0) + 1));
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(counter, 1 + segments.size());
    // Each answer in place, what was kept out as read around it.
    std::string expected = c.text;
    for (std::size_t i = segments.size(); i-- > 0;) {
      const std::size_t at = expected.rfind(sent[i]);
      expected.replace(at, sent[i].size(), answers[i]);
    }
    EXPECT_EQ(join_segment_texts(c.text, segments, answers, " "), expected);
  }
}

TEST(SplitLongText, CountsScalarValuesNotBytes) {
  std::string zh;
  for (int i = 0; i < 1800; ++i) zh += "你";
  std::uint64_t counter = 1;
  EXPECT_EQ(split(zh, counter).size(), 1u);
}

Segment seg(std::string id, std::string block_id, std::uint64_t order, std::optional<std::uint64_t> block_order) {
  Segment s;
  s.id = std::move(id);
  s.block_id = std::move(block_id);
  s.order = order;
  s.block_order = block_order;
  return s;
}

VelmoraBlock block(std::string id, std::uint64_t order) {
  VelmoraBlock b;
  b.id = std::move(id);
  b.order = order;
  b.path = "blocks." + std::to_string(order);
  return b;
}

TEST(RenumberBlocks, ClosesGapsAndCarriesNewBlockOrders) {
  std::vector<VelmoraBlock> blocks = {block("A", 1), block("C", 3), block("D", 4)};
  std::vector<Segment> segments = {seg("a1", "A", 1, 1), seg("c1", "C", 4, 3), seg("c2", "C", 5, 3),
                                   seg("d1", "D", 6, 4)};
  std::uint64_t next_block = 1, next_segment = 1;
  renumber_blocks(blocks, segments, next_block, next_segment);
  EXPECT_EQ(blocks[1].order, 2u);
  EXPECT_EQ(blocks[2].path, "blocks.3");
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[2].id, "c2");
  EXPECT_EQ(segments[2].order, 3u);
  EXPECT_EQ(segments[2].block_order, 2u);
  EXPECT_EQ(segments[3].block_order, 3u);
  EXPECT_EQ(next_block, 4u);
  EXPECT_EQ(next_segment, 5u);
}

TEST(RenumberBlocks, SortsSegmentsByTheOldBlockOrders) {
  // A (old order 5) comes first in the list, yet B's segments (old block order 2) sort first.
  std::vector<VelmoraBlock> blocks = {block("A", 5), block("B", 2)};
  std::vector<Segment> segments = {seg("a1", "A", 1, 5), seg("b1", "B", 2, 2), seg("x1", "gone", 9, std::nullopt)};
  std::uint64_t next_block = 1, next_segment = 1;
  renumber_blocks(blocks, segments, next_block, next_segment);
  EXPECT_EQ(blocks[0].order, 1u);
  EXPECT_EQ(blocks[1].order, 2u);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].id, "x1");  // no block order sorts first
  EXPECT_FALSE(segments[0].block_order);
  EXPECT_EQ(segments[0].order, 1u);
  EXPECT_EQ(segments[1].id, "b1");
  EXPECT_EQ(segments[1].block_order, 2u);
  EXPECT_EQ(segments[2].id, "a1");
  EXPECT_EQ(segments[2].block_order, 1u);
}

TEST(RenumberBlocks, RunsOnFromTheCallersCounters) {
  std::vector<VelmoraBlock> blocks = {block("F2-1", 1), block("F2-2", 2)};
  std::vector<Segment> segments = {seg("s1", "F2-1", 1, 1), seg("s2", "F2-2", 2, 2)};
  std::uint64_t next_block = 4, next_segment = 10;
  renumber_blocks(blocks, segments, next_block, next_segment);
  EXPECT_EQ(blocks[0].order, 4u);
  EXPECT_EQ(blocks[0].path, "blocks.4");
  EXPECT_EQ(segments[0].order, 10u);
  EXPECT_EQ(segments[1].block_order, 5u);
  EXPECT_EQ(next_block, 6u);
  EXPECT_EQ(next_segment, 12u);
}

}  // namespace
}  // namespace velmora::jobs
