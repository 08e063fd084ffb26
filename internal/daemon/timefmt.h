// Time and duration texts of the API: RFC 3339 in UTC with up to nine fraction digits (trailing
// zeros dropped), the zero time (year 1), and duration texts such as "1h30m" both ways.
// Pure functions, safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::daemon {

// A wall-clock instant that can also be the zero time (0001-01-01T00:00:00Z).
struct Time {
  int64_t Sec = kZeroSec;  // seconds since the Unix epoch
  int32_t Nsec = 0;
  static constexpr int64_t kZeroSec = -62135596800;

  bool IsZero() const { return Sec == kZeroSec && Nsec == 0; }
  static Time Now();
  static Time FromSystem(std::chrono::system_clock::time_point t);
  Time Add(std::chrono::nanoseconds d) const;
  bool After(const Time& o) const { return Sec > o.Sec || (Sec == o.Sec && Nsec > o.Nsec); }
  bool operator==(const Time&) const = default;
};

// "2026-12-15T04:02:42.5Z".
std::string FormatRFC3339Nano(const Time& t);
// Accepts "Z" or a numeric offset and up to nine fraction digits; throws velk::Error.
Time ParseRFC3339(std::string_view text);

// Duration text: "1h2m3.5s", "0s", "1.5ms", "µs"/"ns" below a microsecond/millisecond.
std::string FormatDuration(std::chrono::nanoseconds d);
// "24h", "1h30m", "-5m", "1.5s", "300ms", "2us"/"2µs", "7ns"; throws velk::Error with texts
// like `time: invalid duration "x"`.
std::chrono::nanoseconds ParseDuration(std::string_view text);

}  // namespace velk::daemon
