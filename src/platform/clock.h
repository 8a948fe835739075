// clock.h: the system's time texts, and the system clock they are read from.
// Code asks its environment for the time (platform::Environment::unix_ms_now), which tests can
// fix; only the real environment reads the system clock here. Times before the Unix epoch count
// as 0. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::clock {

// The system clock in milliseconds since 1970-01-01T00:00:00Z; 0 when it reads earlier.
std::uint64_t system_unix_ms();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (the fraction dropped), the year zero-padded to
// at least four digits. A time before the epoch gives "1970-01-01T00:00:00Z".
std::string utc_iso8601(std::chrono::system_clock::time_point time);
std::string utc_iso8601_from_unix_seconds(std::uint64_t seconds);

}  // namespace velmora::clock
