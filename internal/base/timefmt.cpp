#include "internal/base/timefmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace velk {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms). Out
// of range days of a month carry into the next, as timegm does.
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

// The fields of an RFC 3339 text, before either reader's own limits are applied.
struct Stamp {
  int64_t Sec = 0;  // since the epoch, the offset applied
  int64_t Nsec = 0;
  int64_t SecondField = 0;
  size_t FractionDigits = 0;
  int64_t OffsetHours = 0, OffsetMinutes = 0;
};

// "YYYY-MM-DDTHH:MM:SS[.F+](Z|+hh:mm)" with the field ranges both readers share; digits of the
// fraction past the ninth are cut off.
std::optional<Stamp> scanRFC3339(std::string_view s) {
  bool ok = true;
  auto num = [&](size_t pos, size_t n) {
    int64_t v = 0;
    if (pos + n > s.size()) {
      ok = false;
      return v;
    }
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') ok = false;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
                sec = num(17, 2);
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  Stamp st;
  st.SecondField = sec;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return std::nullopt;
    st.FractionDigits = i - start;
    const size_t kept = std::min<size_t>(st.FractionDigits, 9);
    st.Nsec = num(start, kept);
    for (size_t k = kept; k < 9; k++) st.Nsec *= 10;
  }
  int64_t offset = 0;
  if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    st.OffsetHours = num(i + 1, 2);
    st.OffsetMinutes = num(i + 4, 2);
    if (!ok) return std::nullopt;
    offset = (st.OffsetHours * 3600 + st.OffsetMinutes * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  st.Sec = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return st;
}

constexpr const char* kMicro = "\xC2\xB5s";  // "µs"

enum class DurationFault { kNone, kInvalid, kMissingUnit, kUnknownUnit };

struct DurationRead {
  std::chrono::nanoseconds Value{0};
  DurationFault Fault = DurationFault::kNone;
  std::string_view Unit;  // the unknown one
};

DurationRead readDuration(std::string_view s) {
  auto fail = [](DurationFault f, std::string_view unit = {}) {
    return DurationRead{std::chrono::nanoseconds(0), f, unit};
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return DurationRead{};
  if (s.empty()) return fail(DurationFault::kInvalid);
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
    if (!digits) return fail(DurationFault::kInvalid);
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return fail(DurationFault::kMissingUnit);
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
      return fail(DurationFault::kUnknownUnit, unit);
    }
    total += v * mult;
    if (total > 9.2233720368547758e18L) return fail(DurationFault::kInvalid);
    s.remove_prefix(u);
  }
  const auto ns = static_cast<int64_t>(total);
  return DurationRead{std::chrono::nanoseconds(neg ? -ns : ns)};
}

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

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  // Whole seconds toward zero, as std::chrono::system_clock::to_time_t counts them.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  return FormatRFC3339Nano(Time{secs.count(), 0});
}

std::string FormatRFC3339Nano(const Time& t) {
  int64_t days = floorDiv(t.Sec, 86400);
  int64_t rem = t.Sec - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  if (y >= 0 && y <= 9999 && t.Nsec >= 0 && t.Nsec < 1000000000) {
    // Written by hand: every served request stamps two of these.
    char buf[32];
    auto put = [&buf](size_t at, uint64_t v, int width) {
      for (int i = width - 1; i >= 0; i--, v /= 10)
        buf[at + static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    };
    put(0, static_cast<uint64_t>(y), 4);
    buf[4] = '-';
    put(5, m, 2);
    buf[7] = '-';
    put(8, d, 2);
    buf[10] = 'T';
    put(11, static_cast<uint64_t>(rem / 3600), 2);
    buf[13] = ':';
    put(14, static_cast<uint64_t>(rem / 60 % 60), 2);
    buf[16] = ':';
    put(17, static_cast<uint64_t>(rem % 60), 2);
    size_t n = 19;
    if (t.Nsec != 0) {
      buf[n] = '.';
      put(n + 1, static_cast<uint64_t>(t.Nsec), 9);
      n += 10;
      while (buf[n - 1] == '0') n--;
    }
    buf[n++] = 'Z';
    return std::string(buf, n);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", y, m, d, rem / 3600,
                     rem / 60 % 60, rem % 60,
                     t.Nsec == 0 ? std::string() : trimmedFraction(t.Nsec, 9));
}

Time ParseRFC3339(std::string_view text) {
  auto st = scanRFC3339(text);
  if (!st || st->FractionDigits > 9) throw Errorf("parsing time {}: not RFC 3339", Quote(text));
  return Time{st->Sec, static_cast<int32_t>(st->Nsec)};
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339Clock(std::string_view text) {
  auto st = scanRFC3339(text);
  if (!st || st->SecondField > 59 || st->OffsetHours > 23 || st->OffsetMinutes > 59) {
    return std::nullopt;
  }
  // The clock counts nanoseconds in 64 bits: only times within about 142 years of 1970 keep
  // the difference of any two of them representable; others (the zero time among them) count
  // as unreadable.
  if (st->Sec < -4500000000LL || st->Sec > 4500000000LL) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(st->Sec)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(st->Nsec));
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t ns = dur.count();
  if (ns == 0) return "0s";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Written into one buffer: the uptime of every status answer is one of these.
  char buf[48];
  size_t n = 0;
  auto num = [&](uint64_t v) {
    n = static_cast<size_t>(std::to_chars(buf + n, buf + sizeof buf, v).ptr - buf);
  };
  // "." and the digits of v, digits wide with leading zeros, trailing zeros cut; nothing for 0.
  auto frac = [&](uint64_t v, int digits) {
    if (v == 0) return;
    buf[n] = '.';
    for (int i = digits; i >= 1; i--, v /= 10)
      buf[n + static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    n += static_cast<size_t>(digits) + 1;
    while (buf[n - 1] == '0') n--;
  };
  auto text = [&](std::string_view t) {
    std::memcpy(buf + n, t.data(), t.size());
    n += t.size();
  };
  if (ns < 0) buf[n++] = '-';
  if (u < 1000) {
    num(u);
    text("ns");
  } else if (u < 1000000) {
    num(u / 1000);
    frac(u % 1000, 3);
    text(kMicro);
  } else if (u < 1000000000) {
    num(u / 1000000);
    frac(u % 1000000, 6);
    text("ms");
  } else {
    uint64_t h = u / 3600000000000ull;
    uint64_t rest = u % 3600000000000ull;
    uint64_t m = rest / 60000000000ull;
    rest %= 60000000000ull;
    if (h > 0) {
      num(h);
      buf[n++] = 'h';
    }
    if (h > 0 || m > 0) {
      num(m);
      buf[n++] = 'm';
    }
    num(rest / 1000000000);
    frac(rest % 1000000000, 9);
    buf[n++] = 's';
  }
  return std::string(buf, n);
}

std::chrono::nanoseconds ParseDuration(std::string_view text) {
  const DurationRead r = readDuration(text);
  switch (r.Fault) {
    case DurationFault::kNone:
      return r.Value;
    case DurationFault::kMissingUnit:
      throw Errorf("time: missing unit in duration {}", Quote(text));
    case DurationFault::kUnknownUnit:
      throw Errorf("time: unknown unit {} in duration {}", Quote(r.Unit), Quote(text));
    case DurationFault::kInvalid:
      break;
  }
  throw Errorf("time: invalid duration {}", Quote(text));
}

std::optional<std::chrono::nanoseconds> TryParseDuration(std::string_view text) {
  const DurationRead r = readDuration(text);
  if (r.Fault != DurationFault::kNone) return std::nullopt;
  return r.Value;
}

std::string FormatLocal(std::chrono::system_clock::time_point t, const char* layout) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

std::string RelativeFromNow(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto d = system_clock::now() - t;
  const char* suffix = d >= system_clock::duration::zero() ? "前" : "后";
  auto mag = d >= system_clock::duration::zero() ? d : -d;
  long long secs = duration_cast<seconds>(mag).count();
  if (mag < seconds(5)) return "刚刚";
  if (mag < minutes(1)) return fmt::format("{} 秒{}", secs, suffix);
  if (mag < hours(1)) return fmt::format("{} 分钟{}", secs / 60, suffix);
  if (mag < hours(24)) return fmt::format("{} 小时{}", secs / 3600, suffix);
  if (mag < hours(24 * 7)) return fmt::format("{} 天{}", secs / 3600 / 24, suffix);
  if (mag < hours(24 * 30)) return fmt::format("{} 周{}", secs / 3600 / 168, suffix);
  return FormatLocal(t, "%Y-%m-%d");
}

std::string FormatTimeHuman(std::string_view text) {
  if (text.empty()) return "";
  auto t = ParseRFC3339Clock(text);
  if (!t) return std::string(text);
  return fmt::format("{} ({})", RelativeFromNow(*t), FormatLocal(*t, "%Y-%m-%d %H:%M"));
}

}  // namespace velk
