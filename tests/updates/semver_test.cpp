/*
 * Checks how version texts are parsed, ordered and refused.
 */
#include "updates/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::updates {
namespace {

TEST(SemVer, OrdersPreReleasesBeforeTheirReleaseAndNumericPartsAsNumbers) {
  const std::vector<std::string> ascending{
      "0.1.0-beta.2", "0.1.0-beta.24", "0.1.0-beta.25", "0.1.0-beta.100", "0.1.0-beta.100.1",
      "0.1.0-rc.1",   "0.1.0",         "0.1.1",         "0.2.0",          "1.0.0"};
  // Neighbours are compared in pairs. As text, beta.100 would sort before beta.24; as numbers, 100
  // follows 25.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  // Build metadata after the plus sign does not count in a comparison.
  EXPECT_EQ(*parse_semver("1.2.3+build.7"), *parse_semver("1.2.3"));
}

TEST(SemVer, RefusesTextsThatAreNotSemanticVersions) {
  // Leading zeros are refused in the main part (01.2.3) and in a numeric pre-release part
  // (1.2.3-01), and so are empty parts.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-beta..1", "1.2.3-01", "v1.2.3", "1.2.x"}) {
    SCOPED_TRACE(bad);
    auto v = parse_semver(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), std::string("invalid semantic version: ") + bad);
  }
}

}  // namespace
}  // namespace velmora::updates
