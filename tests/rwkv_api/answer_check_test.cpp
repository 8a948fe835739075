// What an answer must be before it is kept: the cases where the source itself decides.
#include "rwkv_api/answer_check.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::rwkv_api {
namespace {

TEST(AnswerCheck, AControlCharacterIsRefusedUnlessItsSourceHoldsIt) {
  struct Case {
    std::string source;
    std::string answer;
    bool kept;
  };
  const Case cases[] = {
      {"plain text", "纯文本\t换行\r\n", true},
      {"plain text", std::string("纯\0文本", 7), false},
      {"plain text", "纯文本\x7f", false},
      // A PDF's text layer as TeX's fonts map some glyphs: handed back, not made up.
      {"the \x10quoted\x11 word", "\x10引用\x11 的词", true},
      {"the \x10quoted\x11 word", "\x10引用\x12 的词", false},
  };
  for (const Case& c : cases) { EXPECT_EQ(!answer_refusal(c.source, c.answer).has_value(), c.kept) << c.answer; }
  EXPECT_EQ(answer_refusal("plain text", std::string("纯\0文本", 7)).value_or(""), "含有控制字符 U+0000");
}

TEST(AnswerCheck, BrokenUtf8AndFarLongerAnswersAreRefused) {
  EXPECT_TRUE(answer_refusal("text", "\xff\xfe").has_value());
  EXPECT_FALSE(answer_refusal("text", std::string(64 * 4 + 4096, 'x')).has_value());
  EXPECT_TRUE(answer_refusal("text", std::string(64 * 4 + 4097, 'x')).has_value());
}

}  // namespace
}  // namespace velmora::rwkv_api
