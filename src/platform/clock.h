// clock.h: the system's time texts, from one wall clock that tests can fix.
// Times before the Unix epoch count as 0. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::clock {

// The system clock in milliseconds since 1970-01-01T00:00:00Z; 0 when it reads earlier. Code
// asks its environment (platform::Environment::unix_ms_now), which tests can fix; only the real
// environment reads this.
std::uint64_t system_unix_ms();

// Milliseconds / whole seconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
std::uint64_t unix_ms_now();
std::uint64_t unix_seconds_now();

// unix_ms_now() in decimal, e.g. "1765800000123".
std::string unix_ms_text();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (the fraction dropped), the year zero-padded to
// at least four digits. A time before the epoch gives "1970-01-01T00:00:00Z".
std::string utc_iso8601(std::chrono::system_clock::time_point time);
std::string utc_iso8601_from_unix_seconds(std::uint64_t seconds);

// utc_iso8601 of the current time.
std::string now_utc_iso8601();

// Test seam: while set, every "now" above reads this many milliseconds since the epoch
// instead of the system clock; std::nullopt goes back to the system clock.
void set_test_now_ms(std::optional<std::uint64_t> unix_ms);

}  // namespace velmora::clock
