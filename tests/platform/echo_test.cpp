// How much of an outside text a message repeats: whole up to 200 characters, else cut on a
// character boundary with "…".
#include <gtest/gtest.h>

#include <string>

#include "platform/echo.h"

namespace velmora {
namespace {

TEST(Echo, CutsLongTextsOnACharacterBoundary) {
  const std::string han = "译";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly the limit", std::string(200, 'a'), std::string(200, 'a')},
      {"one over", std::string(201, 'a'), std::string(200, 'a') + "…"},
      {"ten megabytes", std::string(10 << 20, '/'), std::string(200, '/') + "…"},
      {"counted by characters, not bytes", std::string(199, 'a') + han + han, std::string(199, 'a') + han + "…"},
      // Bytes that are not UTF-8 count one each, so a text of them is cut too.
      {"stray continuation bytes", std::string(300, '\x80'), std::string(200, '\x80') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echo(c.text), c.expected);
  }
}

}  // namespace
}  // namespace velmora
