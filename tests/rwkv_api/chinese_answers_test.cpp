// The Chinese stand-in answers are what the export-size and layout checks are judged by: they
// must be about half the source's length and keep every code token letter for letter.
#include "peers/answers/chinese_answers.h"

#include <gtest/gtest.h>

#include "peers/rwkv_batch_server/rwkv_batch_server.h"

namespace velmora::peers {
namespace {

std::size_t scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ChineseAnswers, KeepCodeTokensAndAnswerAboutHalfTheLength) {
  struct Case {
    std::string_view source;
    std::vector<std::string_view> kept;
  };
  const Case cases[] = {
      {"The function asn1_write_value sets the value of an element.", {"asn1_write_value"}},
      {"Run info <name> or pass --no-disable-eprt to {v2} the server.", {"<name>", "--no-disable-eprt", "{v2}"}},
      {"Files live under /usr/share/doc and at https://example.org/a.b today.",
       {"/usr/share/doc", "https://example.org/a.b"}},
      {"Set HOME before you start the program again.", {"HOME"}},
      // Typeset minus signs, hyphens and dashes are dashes too, typographic quotes are quotes.
      {"Example: 2006\u221208\u221214 02:34:56\u221206:00, or pass \u2212\u2212date to the program.",
       {"2006\u221208\u221214", "02:34:56\u221206:00", "\u2212\u2212date"}},
      {"Waves of 400\u2013750 nm and \u2018red1\u2019 or \u201c2005/06/27\u201d make the old colours.",
       {"400\u2013750", "red1", "2005/06/27"}},
      {"A gigabyte holds SIZE x 1024\u02C63 bytes of the archive.", {"1024\u02C63"}},
      // Figures with marks of any kind are kept, a letter beyond ASCII makes a word foreign.
      {"See the rules of \u00a74.14.1 or the value 0.5\u00b0 in the guide.", {"\u00a74.14.1", "0.5\u00b0"}},
  };
  for (const Case& c : cases) {
    const std::string answer = chinese_answer(c.source);
    for (std::string_view token : c.kept)
      EXPECT_NE(answer.find(token), std::string::npos) << c.source << " -> " << answer;
    EXPECT_EQ(answer.find("the"), std::string::npos) << answer;
    // Code tokens stay whole; the prose around them is answered at about half its length.
    std::size_t kept = 0;
    for (std::string_view token : c.kept) kept += token.size();
    const std::size_t prose = scalars(c.source) - kept, answered = scalars(answer) - kept;
    EXPECT_GT(answered, prose / 4) << answer;
    EXPECT_LT(answered, prose * 3 / 4) << answer;
  }
  EXPECT_TRUE(chinese_answer("Ends with a full stop.").ends_with("。"));
  EXPECT_FALSE(is_code_token("caf\u00e93"));
  EXPECT_FALSE(is_code_token("\u7b2c3"));
}

TEST(ChineseAnswers, TheBatchStandInAnswersThePromptsText) {
  const std::string prompt = "English: Read the manual page of asn1_read_value.\n\nChinese:";
  const std::string answer = RwkvBatchServer::chinese_translation(prompt);
  EXPECT_NE(answer.find("asn1_read_value"), std::string::npos);
  EXPECT_EQ(answer.find("English"), std::string::npos);
  EXPECT_EQ(answer.find("Chinese"), std::string::npos);
}

}  // namespace
}  // namespace velmora::peers
