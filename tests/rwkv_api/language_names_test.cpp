#include "rwkv_api/language_names.h"

#include <gtest/gtest.h>

namespace velmora::rwkv_api {
namespace {

TEST(LanguageNames, MatchCodesExactlyWithEachFallback) {
  struct Case {
    const char* code;
    const char* name;
    const char* llama_name;
  };
  const Case cases[] = {
      {"zh-CN", "Chinese", "Chinese"},
      {"zh-TW", "Chinese", "Chinese"},
      {"zh", "Chinese", "Chinese"},
      {"en", "English", "English"},
      {"ja", "Japanese", "Japanese"},
      {"vi", "Vietnamese", "Vietnamese"},
      {"id", "Indonesian", "Indonesian"},
      // No trimming, no case folding, no region fallback.
      {"zh-cn", "English", "Chinese"},
      {"EN", "English", "Chinese"},
      {" en", "English", "Chinese"},
      {"pt-BR", "English", "Chinese"},
      {"", "English", "Chinese"},
      {"xx", "English", "Chinese"},
      {"english", "English", "Chinese"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(language_name(c.code), c.name);
    EXPECT_EQ(llama_cpp_language_name(c.code), c.llama_name);
  }
}

TEST(CollapseRepeatedPunctuation, CollapsesOnlyAMarkRepeatedAcrossWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Hello!!!", "Hello!"},
      {"好。。。", "好。"},
      {"、、", "、"},
      {"，，", "，"},
      {"好。。。然后", "好。然后"},  // a full-width run needs no space after it
      {"Why?? Because,, then.. done", "Why? Because, then. done"},
      {"Wow! ! next", "Wow! next"},
      {"!?!?", "!?!?"},
      {"?!", "?!"},
      {"！!", "！!"},
      {"\xEF\xBC\x8E\xEF\xBC\x8E", "\xEF\xBC\x8E\xEF\xBC\x8E"},  // two U+FF0E: not a mark
      {"……", "……"},
      {"Hi! ", "Hi! "},
      {"Hi!! ", "Hi! "},
      {"Hi!\xC2\xA0!", "Hi!"},                    // U+00A0 is white space
      {"Hi!\xE2\x80\x8B!", "Hi!\xE2\x80\x8B!"},  // U+200B is not
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(collapse_repeated_punctuation(c.in), c.out);
    EXPECT_EQ(has_repeated_punctuation(c.in), std::string(c.in) != c.out);
  }
}

// "'::1'" reached the model as "':1'": marks that belong to a token (an address, an option, an
// operator, a path, an ellipsis) are not prose punctuation and stay as written.
TEST(CollapseRepeatedPunctuation, LeavesTokensAsWritten) {
  const char* kept[] = {
      "listen on '::1' and fe80::1",
      "the prefix fe80:: is local",
      "std::vector and a::b",
      "begin with -- or --force",
      "a -> b, C++ and x != y",
      "Wait... what",
      "f(...args) and 1..2",
      "see ../docs and ./run",
      "a ! ! b",
      "a. .b",
      "End.\n.Next",
      "!! at the start",
      "'!!' quoted",
      "csv a,,b and ;;",
      "case x in a) b;; esac",
      // A line of marks after a line's own mark: a Debian copyright text's separator lines.
      "any later version.\n .\n This program",
      "Done!\n!\nNext",
  };
  for (const char* text : kept) {
    SCOPED_TRACE(text);
    EXPECT_EQ(collapse_repeated_punctuation(text), text);
    EXPECT_FALSE(has_repeated_punctuation(text));
  }
}

// Code in a text reached the model with its punctuation collapsed: `...args` came back `.args`.
TEST(CollapseRepeatedPunctuation, LeavesCodeAsWritten) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"inline span", "Use `f(...args)`!!", "Use `f(...args)`!"},
      {"double-backtick span holds a backtick", "See `` a`b... `` now..", "See `` a`b... `` now."},
      {"marks either side of a span stay", "end.`x`.next", "end.`x`.next"},
      {"unclosed backtick is prose", "a `b!! c", "a `b! c"},
      {"span over a line break", "`a\n...b` c!!", "`a\n...b` c!"},
      {"fenced block", "Run:\n```js\nf(...a);;\n```\nDone!!", "Run:\n```js\nf(...a);;\n```\nDone!"},
      {"tilde fence, indented", "x\n  ~~~\nwait...\n  ~~~\nok??", "x\n  ~~~\nwait...\n  ~~~\nok?"},
      {"unclosed fence runs to the end", "a!!\n```\nb!!", "a!\n```\nb!!"},
      {"a shorter fence does not close", "````\n```\nx..\n````\ny..", "````\n```\nx..\n````\ny."},
      {"backticks after the fence make a span", "```a``` b..", "```a``` b."},
      {"fence only at a line start", "a ```\nb..", "a ```\nb."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collapse_repeated_punctuation(c.in), c.out);
    EXPECT_EQ(has_repeated_punctuation(c.in), std::string(c.in) != c.out);
  }
}

}  // namespace
}  // namespace velmora::rwkv_api
