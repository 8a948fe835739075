/*
 * Reads the system clock and turns Unix times into UTC text with integer arithmetic alone, using
 * no time zone data or shared state.
 */
#include "platform/clock.h"

#include <fmt/format.h>

namespace velmora::clock {

namespace {

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // A negative count would wrap to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::uint64_t system_unix_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

std::string utc_iso8601_from_unix_seconds(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86'400;
  const std::uint64_t hour = seconds / 3'600 % 24;
  const std::uint64_t minute = seconds / 60 % 60;
  const std::uint64_t second = seconds % 60;

  // Civil date from a day count: years start on 1 March, eras are 400 years (146,097 days).
  const std::uint64_t shifted = days + 719'468;
  const std::uint64_t era = shifted / 146'097;
  const std::uint64_t day_of_era = shifted % 146'097;
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  // Day 0 gives era 4, day_of_era 135080, year_of_era 369 and day_of_year 306, which is 1 January.
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // March to July have 153 days, and the pattern repeats from August. Day 306 gives index 10, so
  // month 1; January and February belong to the next calendar year, hence 369 + 1600 + 1 = 1970.
  const std::uint64_t month_index = (5 * day_of_year + 2) / 153;
  const std::uint64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::uint64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::uint64_t year = year_of_era + 400 * era + (month <= 2 ? 1 : 0);

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
}

std::string utc_iso8601(std::chrono::system_clock::time_point time) {
  return utc_iso8601_from_unix_seconds(ms_since_epoch(time) / 1000);
}

}  // namespace velmora::clock
