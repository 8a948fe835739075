#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "shared/test_environment.h"

namespace velmora::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at_ms(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(ClockIso8601, FormatsCivilDatesInUtc) {
  struct Case {
    std::int64_t unix_ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},  // the fraction is dropped, not rounded
      {1'797'239'103'000, "2026-12-14T09:05:03Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},   // leap day of a 400-year leap year
      {4'107'456'000'000, "2100-02-28T00:00:00Z"},  // 2100 is no leap year...
      {4'107'542'400'000, "2100-03-01T00:00:00Z"},  // ...so March follows 28 February
      {1'704'067'199'000, "2023-12-31T23:59:59Z"},
      {1'704'067'200'000, "2024-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utc_iso8601(at_ms(c.unix_ms)), c.text);
  }
}

TEST(ClockIso8601, ClampsTimesBeforeTheEpochToZero) {
  EXPECT_EQ(utc_iso8601(at_ms(-1)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_iso8601(at_ms(-86'400'000LL * 365 * 10)), "1970-01-01T00:00:00Z");
}

// Past what a system_clock time point holds (year 2262), through the seconds form.
TEST(ClockIso8601, KeepsYearsPastFourDigitsWhole) {
  EXPECT_EQ(utc_iso8601_from_unix_seconds(253'402'300'799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(utc_iso8601_from_unix_seconds(253'402'300'800), "10000-01-01T00:00:00Z");
}

// The environment's "now" texts all come from its one clock reading.
TEST(EnvironmentClock, EveryNowReadsTheFixedTime) {
  test::TestEnvironment env;
  env.clock_reads(1'797'239'103'456);
  EXPECT_EQ(env.unix_ms_now(), 1'797'239'103'456u);
  EXPECT_EQ(env.unix_ms_text(), "1797239103456");
  EXPECT_EQ(env.unix_seconds_now(), 1'797'239'103u);
  EXPECT_EQ(env.now_utc_iso8601(), "2026-12-14T09:05:03Z");
}

TEST(EnvironmentClock, ClearingTheFixedTimeReturnsToTheSystemClock) {
  test::TestEnvironment env;
  env.clock_reads(5);
  env.clock_reads(std::nullopt);
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  const std::uint64_t now = env.unix_ms_now();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60'000u);
}

}  // namespace
}  // namespace velmora::clock
