// Test support: one time scale for every deadline and wait bound of the tests, and waits on a
// condition under such a deadline. A loaded or small machine runs daemons, js peers and timers
// more slowly than a developer's; VELK_TEST_TIME_SCALE (a number, e.g. 2.5; default 1)
// multiplies every limit that the tests and their helpers hold, so such a machine gets more
// time without a test being edited. scripts/test raises it when few cores are present.
//
// Header only, so that every test target (and the libp2p test helpers) can use it without a
// link dependency. Safe for concurrent use.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace velk::testsupport {

// The factor that a VELK_TEST_TIME_SCALE value names: 1 when it is unset or empty, nullopt
// when it is not a positive number.
inline std::optional<double> ParseTimeScale(const char* v) {
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  if (end == v || *end != '\0' || !std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

// The factor from VELK_TEST_TIME_SCALE, read once; 1 (with a warning) when it is not a positive
// number.
inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("VELK_TEST_TIME_SCALE");
    auto d = ParseTimeScale(v);
    if (!d) std::fprintf(stderr, "VELK_TEST_TIME_SCALE=%s is not a positive number; using 1\n", v);
    return d.value_or(1.0);
  }();
  return scale;
}

// d multiplied by the time scale.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  double ms = std::chrono::duration<double, std::milli>(d).count() * TimeScale();
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(ms)));
}
inline int ScaledMillis(int ms) {
  return static_cast<int>(Scaled(std::chrono::milliseconds(ms)).count());
}
inline int ScaledSeconds(int s) { return static_cast<int>(std::ceil(s * TimeScale())); }

// Checks cond every `every` until it holds or the scaled limit has passed; the last answer.
template <class F>
bool WaitUntil(F&& cond, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  auto end = std::chrono::steady_clock::now() + Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return static_cast<bool>(cond());
}

// One scaled limit shared by several waits in turn, so that together they meet it: a behaviour
// that must be seen whole within a time (all of a restart's effects in 5 s).
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + Scaled(limit)) {}
  // Checks cond every `every` until it holds or the deadline has passed; the last answer.
  template <class F>
  bool Until(F&& cond, std::chrono::milliseconds every = std::chrono::milliseconds(50)) const {
    while (std::chrono::steady_clock::now() < end_) {
      if (cond()) return true;
      std::this_thread::sleep_for(every);
    }
    return static_cast<bool>(cond());
  }
  // What is left, unscaled, for a helper that scales the time-out it is given.
  std::chrono::milliseconds LeftUnscaled() const {
    const auto left = std::max(end_ - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    return std::chrono::milliseconds(static_cast<long long>(
        std::chrono::duration<double, std::milli>(left).count() / TimeScale()));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Lets time pass that the behaviour under test needs, a window, lease or timer running out: the
// time itself stays as it is, the margin for a slow machine is scaled.
inline void SleepPast(std::chrono::milliseconds needed,
                      std::chrono::milliseconds margin = std::chrono::milliseconds(0)) {
  std::this_thread::sleep_for(needed + Scaled(margin));
}

// Lets d (scaled) pass for what no test can observe from outside: a quiet period in which
// something must not happen (a second copy, an answer that is held), or gossip heartbeats that
// form a mesh. A slow machine does both late, hence the scale.
inline void Settle(std::chrono::milliseconds d) { std::this_thread::sleep_for(Scaled(d)); }

}  // namespace velk::testsupport
