// A token bucket per key, for what this node lets others do at a rate: the direct messages a
// local agent sends per token, and those a peer delivers per sender DID. A bucket holds burst
// tokens and refills at per_second; an act takes one.
//
// Keys are kept as their SHA-256, never as given, so that a token used as a key is not held in
// memory. A new key beyond max_keys pushes out the one seen longest ago, which then starts again
// with a full bucket: a flood of fresh keys costs memory only up to the cap.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velk::messages {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiter(double burst, double per_second, size_t max_keys = 4096)
      : burst_(burst), rate_(per_second), max_keys_(max_keys < 1 ? 1 : max_keys) {}

  // True when key may act at now, taking one token.
  bool Allow(std::string_view key, Clock::time_point now = Clock::now());
  size_t Keys() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  const double burst_, rate_;
  const size_t max_keys_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket> buckets_;  // by SHA-256 of the key
};

}  // namespace velk::messages
