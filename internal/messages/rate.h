// A rate per caller for the messages a local agent sends: each key (a token) has a bucket of
// per_minute sends that refills evenly over a minute. Keys are kept as hashes, never the token.
//
// Thread-safe. The number of buckets is bounded: full ones are forgotten first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace velk::messages {

class SendRate {
 public:
  using Clock = std::chrono::steady_clock;

  // True, taking one send, when key has one left at now.
  bool Take(std::string_view key, int per_minute, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    const double cap = per_minute;
    if (buckets_.size() >= kMaxKeys) forgetFull(cap, now);
    auto [it, fresh] = buckets_.try_emplace(std::hash<std::string_view>{}(key), bucket{cap, now});
    bucket& b = it->second;
    if (!fresh) refill(b, cap, now);
    if (b.left < 1) return false;
    b.left -= 1;
    return true;
  }

 private:
  struct bucket {
    double left;
    Clock::time_point at;
  };
  static constexpr size_t kMaxKeys = 4096;

  static void refill(bucket& b, double cap, Clock::time_point now) {
    const double minutes = std::chrono::duration<double>(now - b.at).count() / 60;
    b.left = std::min(cap, b.left + minutes * cap);
    b.at = now;
  }
  void forgetFull(double cap, Clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second, cap, now);
      it = it->second.left >= cap ? buckets_.erase(it) : std::next(it);
    }
    if (buckets_.size() >= kMaxKeys) buckets_.clear();  // a flood of keys: start over
  }

  std::mutex mu_;
  std::unordered_map<size_t, bucket> buckets_;
};

}  // namespace velk::messages
