#include "internal/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace velk::log {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex mu;
Sink sink;

// Repeats: guarded by mu.
struct repeats {
  std::chrono::seconds interval{0};
  int burst = 10;
  Clock::time_point start{};
  std::map<std::string, int, std::less<>> seen;  // lines of each kind in this interval
  std::map<std::string, int, std::less<>> left;  // lines of each kind left out
} rep;
constexpr size_t kMaxKinds = 4096;

// Rotation: guarded by mu.
struct rotation {
  std::string path;
  int64_t max = 0;
  int keep = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool stderr_too = false;
  int64_t since_check = 0;
  int64_t check_every = 0;  // bytes written between two size checks
} rot;
constexpr int64_t kCheckEvery = 64 << 10;

void emit(std::string_view text, bool to_stderr) {
  if (sink) {
    sink(text, to_stderr);
    return;
  }
  std::string line(text);
  line.push_back('\n');
  FILE* f = to_stderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
  rot.since_check += static_cast<int64_t>(line.size());
}

void rotateIfLarge() {
  if (rot.path.empty() || rot.since_check < rot.check_every) return;
  rot.since_check = 0;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || st.st_dev != rot.dev || st.st_ino != rot.ino ||
      st.st_size < rot.max) {
    return;
  }
  for (int g = rot.keep; g >= 1; g--) {
    const std::string to = rot.path + "." + std::to_string(g);
    const std::string from = g == 1 ? rot.path : rot.path + "." + std::to_string(g - 1);
    if (g == rot.keep) ::unlink(to.c_str());
    ::rename(from.c_str(), to.c_str());
  }
  int fd = ::open(rot.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  if (rot.stderr_too) ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  if (::fstat(STDOUT_FILENO, &st) == 0) {
    rot.dev = st.st_dev;
    rot.ino = st.st_ino;
  }
}

// Writes the counts of an ended interval and starts a new one. Called with mu held.
void rollOver(Clock::time_point now) {
  if (now - rep.start < rep.interval) return;
  for (const auto& [kind, n] : rep.left) {
    emit(fmt::format("[log] {} lines like this were left out in {} s: {}", n, rep.interval.count(),
                     kind),
         false);
  }
  rep.left.clear();
  rep.seen.clear();
  rep.start = now;
}

// Whether a line may be written now. Called with mu held.
bool admit(std::string_view text) {
  if (rep.interval.count() == 0) return true;
  rollOver(Clock::now());
  std::string kind = KindOf(text);
  auto it = rep.seen.find(kind);
  if (it == rep.seen.end()) {
    if (rep.seen.size() >= kMaxKinds) rep.seen.clear();
    it = rep.seen.emplace(std::move(kind), 0).first;
  }
  if (++it->second <= rep.burst) return true;
  if (rep.left.size() < kMaxKinds || rep.left.contains(it->first)) rep.left[it->first]++;
  return false;
}

void Write(std::string_view text, bool to_stderr) {
  std::lock_guard lock(mu);
  if (!admit(text)) return;
  emit(text, to_stderr);
  rotateIfLarge();
}

bool wordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

void Line(std::string_view text) { Write(text, false); }
void ErrLine(std::string_view text) { Write(text, true); }

void SetSink(Sink s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

std::string KindOf(std::string_view line) {
  constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < line.size() && out.size() < kMax;) {
    if (!wordChar(line[i])) {
      out += line[i++];
      continue;
    }
    size_t end = i;
    bool digit = false;
    while (end < line.size() && wordChar(line[end])) digit |= std::isdigit(line[end++]) != 0;
    if (digit) {
      out += '#';
    } else {
      out.append(line.substr(i, end - i));
    }
    i = end;
  }
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

void LimitRepeats(std::chrono::seconds interval, int burst) {
  std::lock_guard lock(mu);
  rep.interval = interval;
  rep.burst = burst < 1 ? 1 : burst;
  rep.start = Clock::now();
  rep.seen.clear();
  rep.left.clear();
}

void FlushRepeats() {
  std::lock_guard lock(mu);
  if (rep.interval.count() == 0) return;
  rollOver(Clock::now());
}

void RotateAt(std::string path, int64_t max_bytes, int keep) {
  std::lock_guard lock(mu);
  rot = rotation{};
  struct stat out {
  }, file{}, err{};
  if (path.empty() || max_bytes <= 0 || keep < 1 || ::fstat(STDOUT_FILENO, &out) != 0 ||
      ::stat(path.c_str(), &file) != 0 || out.st_dev != file.st_dev || out.st_ino != file.st_ino) {
    return;
  }
  rot.path = std::move(path);
  rot.max = max_bytes;
  rot.keep = keep;
  rot.dev = out.st_dev;
  rot.ino = out.st_ino;
  rot.stderr_too =
      ::fstat(STDERR_FILENO, &err) == 0 && err.st_dev == out.st_dev && err.st_ino == out.st_ino;
  rot.check_every = std::min<int64_t>(kCheckEvery, max_bytes / 8 + 1);
  rot.since_check = rot.check_every;  // a file already over the size rotates at the next line
}

}  // namespace velk::log
