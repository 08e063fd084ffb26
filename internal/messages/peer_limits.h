// Bounds on what peers may put in this node's message table: the size of one message, a rate
// per sending DID (a direct message is taken only from the peer its sender DID names, so this is
// also the rate per peer), the count stored per sender and the count stored in all.
//
// RateLimiter is safe for concurrent use; its memory is bounded by its key cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace velk::messages {

// Sealed bytes (ciphertext, encapsulated key and nonce together) of one message from a peer:
// what the largest direct-stream frame can carry, whichever way the message came.
inline constexpr size_t kMaxPeerDMBytes = 1 << 20;
// Messages a sending DID may deliver: a burst, then one a second.
inline constexpr double kPeerDMBurst = 30;
inline constexpr double kPeerDMPerSecond = 1;

// A token bucket per key. Keys beyond max_keys push out the one seen longest ago, which then
// starts again with a full bucket: a flood of fresh keys costs memory only up to the cap.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiter(double burst, double per_second, size_t max_keys = 4096)
      : burst_(burst), rate_(per_second), max_keys_(max_keys < 1 ? 1 : max_keys) {}
  // True when key may act now (and takes one token).
  bool Allow(const std::string& key, Clock::time_point now = Clock::now());
  size_t Keys() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  const double burst_, rate_;
  const size_t max_keys_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace velk::messages
