#include "internal/daemon/timefmt.h"

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace velk::daemon {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string trimmedFraction(uint64_t v, int digits) {
  std::string f = fmt::format("{:0{}d}", v, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? f : "." + f;
}

[[noreturn]] void badTime(std::string_view text) {
  throw Errorf("parsing time {}: not RFC 3339", Quote(text));
}

constexpr const char* kMicro = "\xC2\xB5s";  // "µs"

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = floorDiv(ns, 1000000000);
  return Time{sec, static_cast<int32_t>(ns - sec * 1000000000)};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t total = Nsec + d.count() % 1000000000;
  int64_t carry = floorDiv(total, 1000000000);
  return Time{Sec + d.count() / 1000000000 + carry,
              static_cast<int32_t>(total - carry * 1000000000)};
}

std::string FormatRFC3339Nano(const Time& t) {
  int64_t days = floorDiv(t.Sec, 86400);
  int64_t rem = t.Sec - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", y, m, d, rem / 3600,
                     rem / 60 % 60, rem % 60,
                     t.Nsec == 0 ? std::string() : trimmedFraction(t.Nsec, 9));
}

Time ParseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t n) {
    if (pos + n > s.size()) badTime(s);
    int64_t v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') badTime(s);
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    badTime(s);
  }
  int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
          sec = num(17, 2);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) badTime(s);
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start || i - start > 9) badTime(s);
    nsec = num(start, i - start);
    for (size_t k = i - start; k < 9; k++) nsec *= 10;
  }
  int64_t offset = 0;
  if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    offset = (num(i + 1, 2) * 3600 + num(i + 4, 2) * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    badTime(s);
  }
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Time{days * 86400 + h * 3600 + mi * 60 + sec - offset, static_cast<int32_t>(nsec)};
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t ns = dur.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit, int digits) {
    return std::to_string(v / unit) + trimmedFraction(v % unit, digits);
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, 3) + kMicro;
  if (u < 1000000000) return sign + frac(u, 1000000, 6) + "ms";
  std::string out = sign;
  uint64_t h = u / 3600000000000ull;
  uint64_t rest = u % 3600000000000ull;
  uint64_t m = rest / 60000000000ull;
  rest %= 60000000000ull;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + frac(rest, 1000000000, 9) + "s";
}

std::chrono::nanoseconds ParseDuration(std::string_view text) {
  const std::string orig(text);
  std::string_view s = text;
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) throw invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) throw Errorf("time: missing unit in duration {}", Quote(orig));
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == kMicro || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      throw Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    }
    total += v * mult;
    if (total > 9.2233720368547758e18L) throw invalid();
    s.remove_prefix(u);
  }
  int64_t ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace velk::daemon
