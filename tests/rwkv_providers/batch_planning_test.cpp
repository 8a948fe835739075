// Adaptive batch planning and the managed llama.cpp limits read from the environment.
#include "rwkv_providers/batch_planning.h"
#include "shared/test_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace velmora::rwkv_providers {
namespace {

// Checks how segments are cut into batches whose size shrinks as their longest text grows, and how
// the limits of a managed server are read from the environment. Helpers build segments of a given
// length and reduce a plan to its batch sizes, verifying on the way that the plan covers the input
// in order. The length counts repetitions of the unit, so a multi-byte unit gives more bytes than
// characters. Ids come from the length alone and repeat within an input, which is why plans are
// compared by address.
jobs::Segment segment_of(std::size_t chars, const std::string& unit = "a") {
  jobs::Segment s;
  for (std::size_t i = 0; i < chars; ++i) s.source_text += unit;
  s.id = "s" + std::to_string(chars);
  return s;
}

// The sizes of the planned batches, after checking that they cover the input in order.
std::vector<std::size_t> plan_sizes(const std::vector<jobs::Segment>& segments, std::uint64_t batch_size) {
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  for (const auto& batch : plan_adaptive_batches(segments, batch_size)) {
    EXPECT_FALSE(batch.empty());
    // The batches point into the caller's vector, so that vector must outlive the plan. Comparing
    // addresses while advancing one index catches a skipped, repeated or reordered segment even
    // when the texts are equal.
    for (const jobs::Segment* s : batch) EXPECT_EQ(s, &segments[at++]);
    sizes.push_back(batch.size());
  }
  // Without this check, a plan that drops the tail of the input would pass the loop.
  EXPECT_EQ(at, segments.size());
  return sizes;
}

std::vector<jobs::Segment> repeat(std::size_t n, std::size_t chars) {
  return std::vector<jobs::Segment>(n, segment_of(chars));
}

TEST(AdaptiveBatchLimit, ShrinksWithTheLongestTextAtInclusiveThresholds) {
  struct Case {
    std::uint64_t size;
    std::size_t chars;
    std::uint64_t limit;
  };
  // The values fit a division rounded up: the full size up to 800 characters, half up to 1600, a
  // third up to 2500, then 1. Size 5 gives 5, 3, 2 and 1; size 16 gives 16, 8, 6 and 1. A size of
  // 0 still yields 1, so planning can always move forward.
  const Case cases[] = {
      {16, 0, 16},   {16, 800, 16}, {16, 801, 8}, {16, 1600, 8}, {16, 1601, 6},
      {16, 2500, 6}, {16, 2501, 1}, {5, 800, 5},  {5, 1000, 3},  {5, 2000, 2},
      {5, 9000, 1},  {1, 2000, 1},  {0, 100, 1},  {0, 1000, 1},  {4, 2000, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adaptive_batch_limit(c.size, c.chars), c.limit) << "size " << c.size << " chars " << c.chars;
  }
}

TEST(PlanAdaptiveBatches, CutsByTheLimitOfEachBatchsOwnLongestText) {
  struct Case {
    const char* name;
    std::vector<jobs::Segment> input;
    std::uint64_t batch_size;
    std::vector<std::size_t> sizes;
  };
  auto concat = [](std::initializer_list<std::vector<jobs::Segment>> parts) {
    std::vector<jobs::Segment> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A segment joins if the batch, with it included, stays within the limit its longest text then
  // sets. Seven short texts and a medium one make 8, which that limit of 8 allows; after ten short
  // ones it would be the eleventh, so it opens a new batch. A short text following the medium one
  // is held to 8 as well.
  const Case cases[] = {
      {"empty input", {}, 16, {}},
      {"size 0 acts as 1", repeat(3, 10), 0, {1, 1, 1}},
      {"40 short by 16", repeat(40, 800), 16, {16, 16, 8}},
      {"medium by 16", repeat(10, 1600), 16, {8, 2}},
      {"medium by 5", repeat(7, 801), 5, {3, 3, 1}},
      {"long by 16", repeat(7, 2500), 16, {6, 1}},
      {"long by 4", repeat(4, 1601), 4, {2, 2}},
      {"ten short then a medium opens the next batch", concat({repeat(10, 5), repeat(9, 1000)}), 16, {10, 8, 1}},
      {"seven short then a medium joins", concat({repeat(7, 5), repeat(1, 1000), repeat(1, 5)}), 16, {8, 1}},
      {"five short then a long one joins", concat({repeat(5, 5), repeat(1, 2000), repeat(1, 5)}), 16, {6, 1}},
      {"a very long one stands alone", concat({repeat(2, 5), repeat(1, 3000), repeat(2, 5)}), 16, {2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_sizes(c.input, c.batch_size), c.sizes);
  }
}

TEST(PlanAdaptiveBatches, CountsCharactersNotBytes) {
  // 800 Chinese characters are 2,400 bytes and still short.
  const std::vector<jobs::Segment> input(20, segment_of(800, "好"));
  // Measured in bytes, these texts would fall under the limit of 6 and give batches of 6, 6, 6 and
  // 2.
  EXPECT_EQ(plan_sizes(input, 16), (std::vector<std::size_t>{16, 4}));
  const std::vector<jobs::Segment> longer(9, segment_of(801, "好"));
  EXPECT_EQ(plan_sizes(longer, 16), (std::vector<std::size_t>{8, 1}));
}

class EnvReader : public ::testing::Test {
 protected:
  static constexpr const char* kName = "VELMORA_TEST_USIZE";
  void SetUp() override {
    // All the variables are cleared before a test, so the defaults it expects do not depend on
    // values set elsewhere.
    for (const char* name : {kName, "VELMORA_MANAGED_LLAMA_CPP_CTX_SIZE", "VELMORA_MANAGED_LLAMA_CPP_PARALLEL"}) {
      env.unset(name);
    }
  }
  velmora::test::TestEnvironment env;
};

TEST_F(EnvReader, TakesOnlyPositiveDecimalsAndFallsBackSilently) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  // Surrounding blanks are trimmed, including U+00A0 and U+3000, and one leading plus sign and
  // leading zeros are accepted. The largest 64-bit value is taken, while one more falls back to 7
  // instead of wrapping to 0.
  const Case cases[] = {
      {std::nullopt, 7}, {"", 7},      {" \t\u3000", 7},
      {"+", 7},          {"-", 7},     {"-8", 7},
      {"0", 7},          {"+0", 7},    {"8abc", 7},
      {"1_000", 7},      {"0x10", 7},  {"8.0", 7},
      {"++8", 7},        {"8 8", 7},   {"18446744073709551616", 7},
      {"\xff", 7},       {"  8  ", 8}, {"\u00a08\u3000", 8},
      {"+8", 8},         {"0008", 8},  {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    // Unset and empty are separate cases, though both end at the default.
    if (c.value) env.set(kName, *c.value);
    else env.unset(kName);
    EXPECT_EQ(env_usize_or_default(env, kName, 7), c.expected) << "value «" << c.value.value_or("<unset>") << "»";
  }
}

TEST_F(EnvReader, ManagedLimitsAreReadAtEveryCall) {
  ManagedLlamaCppLimits limits = managed_llama_cpp_limits(env);
  EXPECT_EQ(limits.ctx_size, 16384u);
  EXPECT_EQ(limits.parallel, 16u);
  env.set("VELMORA_MANAGED_LLAMA_CPP_PARALLEL", "4");
  limits = managed_llama_cpp_limits(env);
  EXPECT_EQ(limits.ctx_size, 16384u);
  EXPECT_EQ(limits.parallel, 4u);
  env.set("VELMORA_MANAGED_LLAMA_CPP_CTX_SIZE", "8192");
  env.set("VELMORA_MANAGED_LLAMA_CPP_PARALLEL", "0");
  limits = managed_llama_cpp_limits(env);
  EXPECT_EQ(limits.ctx_size, 8192u);
  // The two limits fall back independently: the 0 brings back the default of 16 here, while the
  // valid 8192 beside it is kept.
  EXPECT_EQ(limits.parallel, 16u);
}

}  // namespace
}  // namespace velmora::rwkv_providers
