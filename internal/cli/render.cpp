#include "internal/cli/render.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace velk::cli {
namespace {

using json = nlohmann::json;

bool ComputeStdoutTTY() {
  const char* nt = std::getenv("VELK_NO_TRUNCATE");
  if (nt && *nt) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// State of the colour filter, alive between MaybeStripStdoutANSI and FlushStdoutANSI.
struct StripState {
  std::once_flag once;
  std::mutex mu;
  int saved_stdout = -1;
  std::thread* copier = nullptr;
};
StripState& Strip() {
  static StripState* s = new StripState;  // never destroyed: used up to process exit
  return *s;
}

}  // namespace

bool stdoutTTY() {
  static const bool tty = ComputeStdoutTTY();
  return tty;
}

std::string fmtNum(double x) {
  if (std::isfinite(x) && x >= -9.2e18 && x <= 9.2e18 &&
      x == static_cast<double>(static_cast<long long>(x))) {
    return std::to_string(static_cast<long long>(x));
  }
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  std::string s = fmt::format("{:.2f}", x);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

namespace {

// The "[a b]" / "map[k:v]" text of a JSON value; null and numbers in the caller's form.
std::string valueText(const json& v, std::string_view null_text, std::string (*num)(double)) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return std::string(null_text);
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return num(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + valueText(v[i], null_text, num);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        out += (first ? "" : " ") + k + ":" + valueText(e, null_text, num);
        first = false;
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

}  // namespace

std::string str(const json& v) { return valueText(v, "", fmtNum); }

std::string fmtScore(const json& v) {
  if (v.is_number()) return fmtNum(v.get<double>());
  return str(v);
}

bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (i == 0) return false;
    std::string num(s.substr(0, i));
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return false;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return false;
    total += std::strtold(num.c_str(), nullptr) * mult;
  }
  if (total > 9.2e18L) return false;
  out = std::chrono::nanoseconds(static_cast<long long>(neg ? -total : total));
  return true;
}

std::string formatUptime(std::string_view text) {
  long long secs;
  std::chrono::nanoseconds d;
  if (ParseDuration(text, d)) {
    secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  } else {
    std::string t(text);
    char* end = nullptr;
    errno = 0;
    double f = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size() || errno != 0 || !std::isfinite(f)) {
      return std::string(text);
    }
    secs = static_cast<long long>(f);
  }
  long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

namespace {

std::string LocalFormat(std::chrono::system_clock::time_point t, const char* layout) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// RFC 3339 ("2006-01-02T15:04:05.999Z07:00"), or with require_z only the "...05Z" form.
bool ParseTimestamp(std::string_view s, bool require_z,
                    std::chrono::system_clock::time_point& out) {
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec)) {
    return false;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return false;
  size_t pos = 19;
  long long nanos = 0;
  if (!require_z && pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return false;
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || (!require_z && s[pos] == 'z'))) {
    pos++;
  } else if (!require_z && pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') &&
             s[pos + 3] == ':') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om) || oh > 23 || om > 59) return false;
    offset = (oh * 3600LL + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  long long epoch = static_cast<long long>(timegm(&tm)) - offset;
  // The clock counts nanoseconds in 64 bits: only times within about 142 years of 1970 keep
  // the difference of any two of them representable; others (a Go zero time
  // "0001-01-01T00:00:00Z" among them) count as unreadable.
  if (epoch < -4500000000LL || epoch > 4500000000LL) return false;
  out = std::chrono::system_clock::time_point(std::chrono::seconds(epoch)) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos));
  return true;
}

}  // namespace

bool ParseRFC3339(std::string_view text, std::chrono::system_clock::time_point& out) {
  return ParseTimestamp(text, false, out) || ParseTimestamp(text, true, out);
}

std::string FormatLocal(std::chrono::system_clock::time_point t, const char* layout) {
  return LocalFormat(t, layout);
}

std::string relativeFromNow(std::chrono::system_clock::time_point t) {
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
  return LocalFormat(t, "%Y-%m-%d");
}

std::string FormatTimeHuman(std::string_view text) {
  if (text.empty()) return "";
  std::chrono::system_clock::time_point t;
  if (!ParseTimestamp(text, false, t) && !ParseTimestamp(text, true, t)) return std::string(text);
  return fmt::format("{} ({})", relativeFromNow(t), LocalFormat(t, "%Y-%m-%d %H:%M"));
}

long ansiStripper::Write(std::string_view bytes) {
  std::string buf = pending_ + std::string(bytes);
  pending_.clear();
  std::string out;
  out.reserve(buf.size());
  for (size_t i = 0; i < buf.size(); i++) {
    char c = buf[i];
    if (c != '\x1b') {
      out += c;
      continue;
    }
    if (i + 1 == buf.size()) {
      pending_ = buf.substr(i);
      break;
    }
    if (buf[i + 1] != '[') {
      out += c;
      continue;
    }
    size_t j = i + 2;
    while (j < buf.size() && !(buf[j] >= 0x40 && buf[j] <= 0x7e)) j++;
    if (j == buf.size()) {
      pending_ = buf.substr(i);
      break;
    }
    i = j;  // drop ESC through the final byte
  }
  if (fd_ < 0) {
    captured_ += out;
    return static_cast<long>(bytes.size());
  }
  if (!WriteAll(fd_, out)) return -1;
  return static_cast<long>(bytes.size());
}

void MaybeStripStdoutANSI() {
  auto& st = Strip();
  std::call_once(st.once, [&] {
    if (stdoutTTY()) return;
    const char* force = std::getenv("VELK_FORCE_COLOR");
    if (force && std::string_view(force) == "1") return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) {
      ::close(p[0]);
      ::close(p[1]);
      return;
    }
    std::fflush(stdout);
    if (::dup2(p[1], STDOUT_FILENO) < 0) {
      ::close(p[0]);
      ::close(p[1]);
      ::close(saved);
      return;
    }
    ::close(p[1]);  // fd 1 is now the pipe's only write end
    int rd = p[0];
    std::lock_guard lock(st.mu);
    st.saved_stdout = saved;
    st.copier = new std::thread([rd, saved] {
      // Signals are for the main thread (the foreground daemon waits for them there).
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      ansiStripper s(saved);
      char buf[8192];
      bool ok = true;
      for (;;) {
        ssize_t n = ::read(rd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (ok && s.Write(std::string_view(buf, static_cast<size_t>(n))) < 0) ok = false;
      }
      ::close(rd);
    });
  });
}

void FlushStdoutANSI() {
  std::fflush(stdout);
  auto& st = Strip();
  std::lock_guard lock(st.mu);
  if (!st.copier) return;
  ::dup2(st.saved_stdout, STDOUT_FILENO);  // closes the pipe's write end: the copier sees EOF
  st.copier->join();
  delete st.copier;
  st.copier = nullptr;
  ::close(st.saved_stdout);
  st.saved_stdout = -1;
}

std::string Bold(std::string_view s) { return fmt::format("\x1b[1m{}\x1b[0m", s); }
std::string Green(std::string_view s) { return fmt::format("\x1b[32m{}\x1b[0m", s); }
std::string Yellow(std::string_view s) { return fmt::format("\x1b[33m{}\x1b[0m", s); }
std::string Red(std::string_view s) { return fmt::format("\x1b[31m{}\x1b[0m", s); }
std::string Dim(std::string_view s) { return fmt::format("\x1b[2m{}\x1b[0m", s); }

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void Err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Exit(int status) {
  FlushStdoutANSI();
  std::fflush(stderr);
  std::exit(status);
}

void fatal(std::string_view text) {
  Err("error: " + std::string(text) + "\n");
  Exit(1);
}

std::string goFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  // Shortest round-trip digits in the %g layout: exponent form below 1e-4 and from 1e6 up.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  auto int_len = static_cast<size_t>(exp + 1);
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string vText(const json& v) { return valueText(v, "<nil>", goFloat); }

std::string vMember(const json& obj, const char* key) {
  if (!obj.is_object()) return "<nil>";
  auto it = obj.find(key);
  return it == obj.end() ? "<nil>" : vText(*it);
}

std::string shorten(std::string_view s, size_t limit) {
  if (limit == 0 || s.size() <= limit) return std::string(s);
  return std::string(s.substr(0, limit - 1)) + "…";
}

namespace {
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
}  // namespace

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      row_.push_back(std::move(cell_));
      cell_.clear();
    } else if (c == '\n') {
      row_.push_back(std::move(cell_));
      cell_.clear();
      rows_.push_back(std::move(row_));
      row_.clear();
    } else {
      cell_ += c;
    }
  }
}

std::string TabWriter::Flush() {
  if (!cell_.empty() || !row_.empty()) Write("\n");
  // A column is as wide as its widest tab-terminated cell; the last cell of a row is free.
  std::vector<size_t> width;
  for (const auto& row : rows_) {
    for (size_t i = 0; i + 1 < row.size(); i++) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], runeCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); i++) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(width[i] + padding_ - runeCount(row[i]), ' ');
    }
    out += "\n";
  }
  rows_.clear();
  return out;
}

}  // namespace velk::cli
