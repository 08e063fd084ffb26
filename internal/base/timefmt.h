// Time texts of the whole program, in one place: RFC 3339 time stamps (whole seconds in files and
// log lines, up to nine fraction digits in the local API), Go-style duration texts ("1h2m3.5s")
// both ways, and the forms the command line shows people: a local-time layout and the relative
// form ("42 秒前", "in" being "后").
//
// Pure functions apart from reading the clock and the local time zone; safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// A wall-clock instant that can also be the zero time (0001-01-01T00:00:00Z), which a
// std::chrono::system_clock reading (nanoseconds in 64 bits) cannot hold.
struct Time {
  int64_t Sec = kZeroSec;  // seconds since the Unix epoch
  int32_t Nsec = 0;        // 0 to 999999999
  static constexpr int64_t kZeroSec = -62135596800;

  bool IsZero() const { return Sec == kZeroSec && Nsec == 0; }
  static Time Now();
  static Time FromSystem(std::chrono::system_clock::time_point t);
  Time Add(std::chrono::nanoseconds d) const;
  bool After(const Time& o) const { return Sec > o.Sec || (Sec == o.Sec && Nsec > o.Nsec); }
  bool operator==(const Time&) const = default;
};

// "2026-12-15T05:59:00Z": UTC with whole seconds (the fraction is cut off).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
inline std::string NowRFC3339() { return FormatRFC3339(std::chrono::system_clock::now()); }
// "2026-12-15T04:02:42.5Z": UTC with up to nine fraction digits, trailing zeros dropped.
std::string FormatRFC3339Nano(const Time& t);

// RFC 3339 with "T" or "t", "Z", "z" or a numeric offset "+hh:mm", and an optional fraction.
//
// ParseRFC3339 reads back what the program writes: up to nine fraction digits, a seconds field
// up to 60, any two-digit offset, the zero time. It throws velk::Error
// `parsing time "<text>": not RFC 3339`.
Time ParseRFC3339(std::string_view text);
// ParseRFC3339Clock takes the reading of a clock, as Go's time.Parse does: any number of fraction
// digits (cut after nine), seconds up to 59, offsets up to 23:59; and, since it returns a
// system_clock reading, only times within about 142 years of 1970 (the zero time is none).
// nullopt for anything else; never an error.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339Clock(std::string_view text);

// "1h2m3.5s", "0s", "1.5ms", "1.5µs", "12ns", with "-" before a negative one.
std::string FormatDuration(std::chrono::nanoseconds d);
// "24h", "1h30m", "-5m", "1.5s", "300ms", "2us"/"2µs"/"2μs", "7ns", "0"; throws velk::Error
// `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"` or
// `time: unknown unit "<unit>" in duration "<text>"`.
std::chrono::nanoseconds ParseDuration(std::string_view text);
// The same parse; nullopt where ParseDuration throws.
std::optional<std::chrono::nanoseconds> TryParseDuration(std::string_view text);

// t in local time laid out with strftime's layout (at most 63 bytes of output).
std::string FormatLocal(std::chrono::system_clock::time_point t, const char* layout);
// How long ago (or ahead) t is: "刚刚" within 5 seconds, then "<n> 秒|分钟|小时|天|周" with "前"
// (past) or "后" (future), and from 30 days on the local date "2026-03-01".
std::string RelativeFromNow(std::chrono::system_clock::time_point t);
// "<relative> (<local 2006-01-02 15:04>)" for a text ParseRFC3339Clock reads; the text as it is
// otherwise (empty stays empty).
std::string FormatTimeHuman(std::string_view text);

}  // namespace velk
