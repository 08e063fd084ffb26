#include "internal/cli/render.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/timefmt.h"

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

std::string field(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it == j.end() ? "" : str(*it);
}

std::string fieldText(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return {};
  const json& v = j[key];
  return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
}

std::string fmtScore(const json& v) {
  if (v.is_number()) return fmtNum(v.get<double>());
  return str(v);
}

std::string formatUptime(std::string_view text) {
  long long secs;
  if (auto d = TryParseDuration(text)) {
    secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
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

std::string ReadLine() {
  std::fflush(stdout);  // the question first, as std::cin (tied to std::cout) had it
  std::string line;
  for (int c; (c = std::getc(stdin)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  return line;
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
  // fmt's shortest form (fixed or with an exponent) gives the digits and the exponent of the
  // first one. Not std::to_chars: its object drags the shared libm into the program.
  std::string s = fmt::format("{}", x);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  int exp = 0;
  if (size_t e = s.find('e'); e != std::string::npos) {
    exp = std::atoi(s.c_str() + e + 1);
    s.resize(e);
  }
  size_t dot = s.find('.');
  exp += static_cast<int>(dot == std::string::npos ? s.size() : dot) - 1;
  if (dot != std::string::npos) s.erase(dot, 1);
  size_t lead = s.find_first_not_of('0');
  exp -= static_cast<int>(lead);
  std::string digits = s.substr(lead, s.find_last_not_of('0') + 1 - lead);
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

std::string_view utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  for (size_t k = 1; k <= 3 && k <= n; k++) {
    const auto c = static_cast<unsigned char>(s[n - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return len > k ? s.substr(0, n - k) : s.substr(0, n);
  }
  return s.substr(0, n);
}

std::string shorten(std::string_view s, size_t limit) {
  if (limit == 0 || s.size() <= limit) return std::string(s);
  return std::string(utf8Prefix(s, limit - 1)) + "…";
}

std::string ttyCut(std::string_view s, size_t limit) {
  return stdoutTTY() ? shorten(s, limit) : std::string(s);
}

std::string stringMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

double numberMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

int64_t integerMember(const nlohmann::json& j, const char* key) {
  return static_cast<int64_t>(numberMember(j, key));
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
