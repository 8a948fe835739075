/*
 * Pins how a PDF unit's text becomes chunks for a translation model and how the answers are put
 * back. Whitespace is folded, units are split into text to translate, placeholders and verbatim
 * runs, and long text is cut by cost against a target and a maximum. Translate pieces name their
 * chunks by index, so assembly finds the answers by that number and spaces them to suit the target
 * language.
 */
#include "pdf_runs/unit_chunks.h"

#include <gtest/gtest.h>

namespace velmora::pdf_runs {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The figures fit a fixed 12 plus a quarter per ASCII letter and one per CJK character: 304
// letters give 12 + 76 = 88, and one more gives 88.25, which rounds up to 89. 88 is also the
// maximum the cutting tests pass.
TEST(ChunkCost, SumsSinglePrecisionWeightsAndRoundsUp) {
  struct Case {
    std::string text;
    std::uint64_t cost;
  } cases[] = {
      {"", 12},
      {"abc", 13},
      {repeat("a", 304), 88},
      {repeat("a", 305), 89},
      {repeat("字", 76), 88},
      {repeat("字", 77), 89},
      {repeat("这是第一句话。", 15), 117},
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_cost(c.text), c.cost) << c.text.substr(0, 20);
}

// "begin with -- x" reached the model as "begin with -x": only a word broken at a line end
// loses its "- "; every other hyphen is a mark of its own (an option, an operator, a bullet).
TEST(CollapseWhitespace, JoinsBrokenWordsOnlyThenFoldsSpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "1- 2" has a figure before its hyphen and "- item" has nothing there, so neither counts as a
  // broken word. The ideographic space U+3000 folds like an ASCII one.
  const Case cases[] = {
      {"well- known", "wellknown"},
      {"transla- tion", "translation"},
      {"Über- setzung", "Übersetzung"},
      {"a - b", "a - b"},
      {"begin with -- the rest", "begin with -- the rest"},
      {"begin with --", "begin with --"},
      {"use -- x or -- y", "use -- x or -- y"},
      {"C++ - fast, a -> b", "C++ - fast, a -> b"},
      {"- item", "- item"},
      {"1- 2", "1- 2"},
      {"  x\t\n y\u3000z ", "x y z"},
      {"- ", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_whitespace(c.in), c.out) << c.in;
}

TEST(ChunkUnitText, CutsAtSentenceEndsAndPacksUpToTheTarget) {
  // Ten sentences (cost 82) fit under the chat maximum and come back unchanged.
  std::string ten = repeat("这是第一句话。", 10);
  EXPECT_EQ(chunk_unit_text(ten, 72, 88), std::vector<std::string>{ten});
  // Eight sentences are 56 characters; with the fixed 12 and the joining spaces they cost 69. A
  // ninth would add 7 and pass the target of 72. Of 15 sentences 7 remain: 49 + 12 and the spaces
  // round up to 62.
  struct Case {
    int sentences;
    std::vector<std::uint64_t> costs;
  } cases[] = {{15, {69, 62}}, {12, {69, 41}}, {11, {69, 34}}};
  for (const Case& c : cases) {
    auto chunks = chunk_unit_text(repeat("这是第一句话。", c.sentences), 72, 88);
    std::vector<std::uint64_t> costs;
    for (const auto& chunk : chunks) costs.push_back(chunk_cost(chunk));
    EXPECT_EQ(costs, c.costs) << c.sentences;
  }
  // Sentences are joined by one ASCII space, also for CJK text.
  auto chunks = chunk_unit_text(repeat("这是第一句话。", 15), 72, 88);
  EXPECT_EQ(chunks[0],
            "这是第一句话。 这是第一句话。 这是第一句话。 这是第一句话。 这是第一句话。 这是第一句话。 这是第一句话。 "
            "这是第一句话。");
}

// 400 letters cost 112, above the maximum of 88, yet come back as one chunk, since a single word
// offers no place to cut. The dots in 3.14 and Hello.World have no space after them and end no
// sentence.
TEST(ChunkUnitText, KeepsNumbersAndGluedStopsTogetherAndLongWordsWhole) {
  std::string word(400, 'x');
  EXPECT_EQ(chunk_unit_text(word, 72, 88), std::vector<std::string>{word});
  std::string filler = repeat("word ", 60);
  auto chunks = chunk_unit_text("Pi is 3.14 and Hello.World stays. " + filler, 72, 88);
  ASSERT_FALSE(chunks.empty());
  EXPECT_TRUE(chunks[0].starts_with("Pi is 3.14 and Hello.World stays.")) << chunks[0];
  for (const auto& c : chunks) EXPECT_LE(chunk_cost(c), 88u) << c;
}

// One or two ASCII letters are too few to be sent ("p. 3", "OK"), three are enough ("ABC"), and so
// is one letter beyond ASCII. "{v}" has no number and "{v1" no closing brace, so u7 stays plain
// text.
TEST(PrepareUnitChunks, SplitsPlaceholdersAndKeepsLetterlessRunsVerbatim) {
  auto prepared = prepare_unit_chunks({{"u1", "See {v1} and {v2} here"},
                                       {"u2", "12.5 %"},
                                       {"u3", "p. 3"},
                                       {"u4", "OK"},
                                       {"u5", "é"},
                                       {"u6", "ABC"},
                                       {"u7", "keep {v} and {v1"},
                                       {"u8", "{v1}{v2}"},
                                       {"u9", "- "}},
                                      true);
  auto kinds = [&](const std::string& id) {
    std::string out;
    // The variant's index picks the letter, so the string must keep the order of the alternatives:
    // translate, placeholder, verbatim.
    for (const UnitPiece& p : prepared.pieces.at(id)) out += "TPV"[p.index()];
    return out;
  };
  EXPECT_EQ(kinds("u1"), "TPTPT");
  EXPECT_EQ(std::get<PlaceholderPiece>(prepared.pieces.at("u1")[1]).text, "{v1}");
  EXPECT_EQ(kinds("u2"), "V");
  EXPECT_EQ(kinds("u3"), "V");
  EXPECT_EQ(kinds("u4"), "V");
  EXPECT_EQ(kinds("u5"), "T");
  EXPECT_EQ(kinds("u6"), "T");
  EXPECT_EQ(kinds("u7"), "T");
  EXPECT_EQ(kinds("u8"), "PP");
  EXPECT_EQ(kinds("u9"), "V");  // a lone bullet is kept, not dropped
  std::vector<std::string> texts;
  for (const UnitChunk& c : prepared.chunks) texts.push_back(c.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"See", "and", "here", "é", "ABC", "keep {v} and {v1"}));
  // Indexes run on across units without gaps, because translate pieces refer to chunks by them.
  for (std::size_t i = 0; i < prepared.chunks.size(); ++i) EXPECT_EQ(prepared.chunks[i].index, i);
}

TEST(PrepareUnitChunks, BatchModeCutsAtConsecutiveReferenceMarkersFortyBytesApart) {
  auto pieces_of = [](const std::string& text) {
    auto prepared = prepare_unit_chunks({{"u", text}}, false);
    std::vector<std::string> out;
    for (const UnitChunk& c : prepared.chunks) out.push_back(c.text);
    return out;
  };
  std::string gap36(36, 'a');  // "[1] " + 36 letters puts "[2]" at byte 40
  EXPECT_EQ(pieces_of("[1] " + gap36 + "[2] b"), (std::vector<std::string>{"[1] " + gap36, "[2] b"}));
  std::string gap35(35, 'a');
  EXPECT_EQ(pieces_of("[1] " + gap35 + "[2] b").size(), 1u);
  EXPECT_EQ(pieces_of("[1] " + gap36 + "[3] b").size(), 1u);
  // One qualifying pair opens the text to cuts at its other markers too: the lead is split off,
  // and "[7]" starts a chunk although it stands only six bytes after "[2]".
  EXPECT_EQ(pieces_of("Lead " + std::string("[1] ") + gap36 + "[2] b [7] c"),
            (std::vector<std::string>{"Lead", "[1] " + gap36, "[2] b", "[7] c"}));
}

// German gets a space between pieces, even before the verbatim comma; Chinese gets none. An index
// beyond the answers is an error that names the chunk.
TEST(AssembleUnitText, SpacesPlaceholdersAndVerbatimPunctuationByTargetLanguage) {
  std::vector<UnitPiece> pieces{TranslatePiece{{0}}, PlaceholderPiece{"{v1}"}, VerbatimPiece{","}};
  EXPECT_EQ(assemble_unit_text(pieces, {"Siehe"}, "de").value(), "Siehe {v1} ,");
  EXPECT_EQ(assemble_unit_text(pieces, {"参见"}, "zh-CN").value(), "参见{v1},");
  auto missing = assemble_unit_text({TranslatePiece{{3}}}, {"a"}, "en");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing translated chunk 3");
  // A final placeholder leaves no trailing space.
  EXPECT_EQ(assemble_unit_text({TranslatePiece{{0}}, PlaceholderPiece{"{v2}"}}, {"x"}, "en").value(), "x {v2}");
}

TEST(AssembleUnitTranslations, NeedsPiecesForEveryUnit) {
  auto prepared = prepare_unit_chunks({{"a", "Hello world"}}, true);
  auto ok = assemble_unit_translations({{"a", "Hello world"}}, prepared, {"你好世界"}, "zh-CN");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front(), (TranslatedUnit{"a", "你好世界"}));
  auto missing = assemble_unit_translations({{"b", "x"}}, prepared, {"y"}, "en");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing prepared chunks for unit b");
}

// Case and outer spaces are ignored, and a region counts only after a hyphen, so "zh_TW" fails.
// Joining trims the answers and drops the empty one, which leaves English a single space.
TEST(CjkLanguage, MatchesTheThreeCodesAndTheirRegions) {
  for (const char* yes : {"zh", " ja ", "KO", "zh-Hant", "ZH-tw"}) EXPECT_TRUE(is_cjk_language(yes)) << yes;
  for (const char* no : {"zh_TW", "zhx", "z", "", "zht"}) EXPECT_FALSE(is_cjk_language(no)) << no;
  EXPECT_EQ(join_chunk_translations({"Hello ", "", " world"}, "en"), "Hello world");
  EXPECT_EQ(join_chunk_translations({"Hello ", "", " world"}, "zh-CN"), "Helloworld");
}

}  // namespace
}  // namespace velmora::pdf_runs
