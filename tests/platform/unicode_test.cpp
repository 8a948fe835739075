/*
 * Runs the UTF-8 helpers over tables of inputs, mostly at the edges of what is white space or
 * valid encoding. Trimming, lossy conversion, counting, validation and single-step decoding must
 * agree on where a broken sequence starts and ends. So the tests derive one answer from another
 * where they can: a text is blank when its trimmed form is empty, valid when lossy conversion
 * leaves it unchanged, and an appended scalar must decode back to itself.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::unicode {
namespace {

using namespace std::string_view_literals;

TEST(UnicodeWhiteSpace, IsExactlyTheWhiteSpaceProperty) {
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                                       0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast prints the number: since C++20 a char32_t cannot be written to a narrow stream.
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

  // Neighbours of every range, and the look-alikes that are not White_Space.
  const std::vector<char32_t> not_white = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,    0xA1,
                                           0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x200D, 0x2027,  0x202A,
                                           0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
  for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

struct TrimCase {
  const char* name;
  std::string_view input;
  std::string_view start;  // trim_start
  std::string_view end;    // trim_end
  std::string_view both;   // trim
};

TEST(UnicodeTrim, RemovesWhiteSpaceAtTheRequestedEnds) {
  // Broken bytes are not white space, so trimming stops at them. In the last case trim_end has to
  // take the whole final E3 80 80 and leave the cut E3 80 before it, although the bytes look alike
  // when read backwards.
  const TrimCase cases[] = {
      {"empty", ""sv, ""sv, ""sv, ""sv},
      {"only ascii blanks", " \t\r\n\v\f"sv, ""sv, ""sv, ""sv},
      {"ascii around", "  a b \n"sv, "a b \n"sv, "  a b"sv, "a b"sv},
      {"ideographic and no-break", "\u3000\u00A0x\u00A0\u3000"sv, "x\u00A0\u3000"sv, "\u3000\u00A0x"sv, "x"sv},
      {"next line and separators", "\u0085\u2028\u2029y\u202F\u205F\u1680"sv, "y\u202F\u205F\u1680"sv,
       "\u0085\u2028\u2029y"sv, "y"sv},
      {"en quad to hair space", "\u2000\u200Az\u2006"sv, "z\u2006"sv, "\u2000\u200Az"sv, "z"sv},
      {"byte-order mark stays", "\uFEFF a \uFEFF"sv, "\uFEFF a \uFEFF"sv, "\uFEFF a \uFEFF"sv, "\uFEFF a \uFEFF"sv},
      {"zero-width space stays", "\u200B a\u200B"sv, "\u200B a\u200B"sv, "\u200B a\u200B"sv, "\u200B a\u200B"sv},
      {"inner white space kept", "a\u3000b"sv, "a\u3000b"sv, "a\u3000b"sv, "a\u3000b"sv},
      {"invalid byte stops trimming", " \xFF "sv, "\xFF "sv, " \xFF"sv, "\xFF"sv},
      // E3 80 80 is U+3000; a lone tail of it is not.
      {"truncated ideographic space", "\x80\x80 "sv, "\x80\x80 "sv, "\x80\x80"sv, "\x80\x80"sv},
      {"broken lead before white space", "a\xE3\x80\u3000"sv, "a\xE3\x80\u3000"sv, "a\xE3\x80"sv, "a\xE3\x80"sv},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
    EXPECT_EQ(trim(c.input), c.both);
    EXPECT_EQ(is_blank(c.input), c.both.empty());
  }
}

TEST(UnicodeTrim, ReturnsAViewIntoTheInput) {
  const std::string text = "\u3000 abc \u3000";
  const std::string_view trimmed = trim(text);
  // U+3000 takes three bytes and the blank one, so the view starts 4 bytes into the text. It
  // points into that buffer and is valid only as long as the text is.
  EXPECT_EQ(trimmed.data(), text.data() + 4);
  EXPECT_EQ(trimmed.size(), 3u);
}

struct LossyCase {
  const char* name;
  std::string_view input;
  std::string_view lossy;
  // Counted after replacement: a broken subpart counts as one scalar, however many bytes it had.
  std::size_t scalars;
};

TEST(UnicodeLossy, ReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  // Some literals are split because a hex escape swallows following hex digits: "\xF5foo" would
  // take the f as part of the number. A subpart is the longest start of a possible sequence: F1 80
  // 80 gives one replacement, but F4 BF gives two, since BF cannot follow F4.
  const LossyCase cases[] = {
      {"ascii", "hello"sv, "hello"sv, 5},
      {"valid multibyte", "中文 \U0001F600"sv, "中文 \U0001F600"sv, 4},
      {"truncated two-byte", "Hello\xC2 There\xFF Goodbye"sv, "Hello\uFFFD There\uFFFD Goodbye"sv, 21},
      {"byte above F4",
       "\xF5"
       "foo\xF5\x80"
       "bar"sv,
       "\uFFFD"
       "foo\uFFFD\uFFFD"
       "bar"sv,
       9},
      {"truncated four-byte",
       "\xF1"
       "foo\xF1\x80"
       "bar\xF1\x80\x80"
       "baz"sv,
       "\uFFFD"
       "foo\uFFFD"
       "bar\uFFFD"
       "baz"sv,
       12},
      {"F4 above the last scalar",
       "\xF4"
       "foo\xF4\x80"
       "bar\xF4\xBF"
       "baz"sv,
       "\uFFFD"
       "foo\uFFFD"
       "bar\uFFFD\uFFFD"
       "baz"sv,
       13},
      {"overlong four-byte",
       "\xF0\x80\x80\x80"
       "foo\xF0\x90\x80\x80"
       "bar"sv,
       "\uFFFD\uFFFD\uFFFD\uFFFD"
       "foo\U00010000"
       "bar"sv,
       11},
      {"four-byte cut short",
       "\xF0\x90\x80"
       "foo"sv,
       "\uFFFD"
       "foo"sv,
       4},
      {"surrogates",
       "\xED\xA0\x80"
       "foo\xED\xBF\xBF"
       "bar"sv,
       "\uFFFD\uFFFD\uFFFD"
       "foo\uFFFD\uFFFD\uFFFD"
       "bar"sv,
       12},
      {"overlong two-byte", "\xC0\xAF"sv, "\uFFFD\uFFFD"sv, 2},
      {"overlong three-byte", "\xE0\x80\xAF"sv, "\uFFFD\uFFFD\uFFFD"sv, 3},
      {"lone continuation",
       "a\x80"
       "b"sv,
       "a\uFFFD"
       "b"sv,
       3},
      {"cut at the end", "ab\xE4\xB8"sv, "ab\uFFFD"sv, 3},
      {"nul is valid", std::string_view("a\0b", 3), std::string_view("a\0b", 3), 3},
      {"largest scalar", "\xF4\x8F\xBF\xBF"sv, "\U0010FFFF"sv, 1},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.input), c.lossy);
    EXPECT_EQ(scalar_count(c.input), c.scalars);
    // Lossy conversion changes the text only where something is broken, so comparing the two gives
    // the expected validity.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy);
  }
}

// The check skips ASCII eight bytes at a time: a broken byte or a scalar split across that
// stride must be judged the same wherever it falls.
TEST(UnicodeValidity, LongAsciiRunsHideNoBrokenByteAtAnyOffset) {
  // Forty offsets cover each position within an eight-byte stride five times. At offset 7, for
  // example, a two-byte scalar has one byte on either side of the boundary.
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    const std::string run(40, 'a');
    for (std::string_view bad : {"\x80"sv, "\xC0\xAF"sv, "\xE4\xB8"sv, "\xED\xA0\x80"sv, "\xFF"sv}) {
      std::string text = run;
      // The offset stays below 40, so an 'a' follows the inserted bytes and E4 B8 is cut short by
      // a letter, not by the end of the text.
      text.insert(at, bad);
      EXPECT_FALSE(is_valid_utf8(text));
    }
    for (std::string_view good : {"\xC3\xA9"sv, "\xE4\xB8\xAD"sv, "\xF0\x9F\x98\x80"sv}) {
      std::string text = run;
      text.insert(at, good);
      EXPECT_TRUE(is_valid_utf8(text));
    }
  }
}

TEST(UnicodeDecode, GivesScalarLengthAndValidity) {
  const std::string_view text = "a\u00E9\u4E2D\U0001F600\xE4\xB8z"sv;
  std::vector<Decoded> steps;
  // The loop advances by the decoded length, so it ends only if decode_next consumes at least one
  // byte, even for a broken sequence.
  for (std::size_t pos = 0; pos < text.size();) {
    steps.push_back(decode_next(text, pos));
    pos += steps.back().length;
  }
  // The lengths 1, 2, 3, 4, 2 and 1 add up to the 13 bytes of the text.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0].scalar, U'a');
  EXPECT_EQ(steps[1].scalar, U'\u00E9');
  EXPECT_EQ(steps[1].length, 2u);
  EXPECT_EQ(steps[2].scalar, U'\u4E2D');
  EXPECT_EQ(steps[2].length, 3u);
  EXPECT_EQ(steps[3].scalar, U'\U0001F600');
  EXPECT_EQ(steps[3].length, 4u);
  EXPECT_FALSE(steps[4].valid);
  EXPECT_EQ(steps[4].scalar, kReplacementCharacter);
  // E4 B8 is the start of a three-byte sequence, so both bytes go in one step and decoding picks
  // up again at z.
  EXPECT_EQ(steps[4].length, 2u);
  EXPECT_TRUE(steps[5].valid);
  EXPECT_EQ(steps[5].scalar, U'z');
}

TEST(UnicodeAppend, EncodesAndRoundTripsEveryLengthClass) {
  // The first and last scalar of each encoded length, from one byte to four, plus D7FF and E000 on
  // either side of the surrogates.
  const std::vector<char32_t> scalars = {0x00, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t c : scalars) {
    std::string out;
    append_utf8(out, c);
    const Decoded d = decode_next(out, 0);
    EXPECT_TRUE(d.valid) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(d.scalar, c);
    EXPECT_EQ(d.length, out.size());
  }
  // The two ends of the surrogate range and the first value past the last scalar have no UTF-8
  // form, so U+FFFD is appended in their place.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    append_utf8(out, bad);
    EXPECT_EQ(out, "\uFFFD") << std::hex << static_cast<std::uint32_t>(bad);
  }
}

TEST(UnicodeAsciiLower, LowersOnlyAsciiLetters) {
  // The four signs at the end are the direct neighbours of A-Z and a-z, where a range check off by
  // one would show.
  EXPECT_EQ(ascii_lower("ON Yes tRUE @[`{"sv), "on yes true @[`{");
  EXPECT_EQ(ascii_lower("ÀÉ Ω"sv), "ÀÉ Ω");
  EXPECT_EQ(ascii_lower('Z'), 'z');
  // C3 is the first byte of "À" in UTF-8. Changing such a byte would break the character, so the
  // single-char form leaves it alone.
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
}

}  // namespace
}  // namespace velmora::unicode
