// The one read loop every gossip subscription of the daemon goes through: it keeps the
// subscription alive across errors with jittered back-off, and drops the node's own messages,
// peers the organisation filter refuses, peers over their per-minute limit and payloads seen in
// the last 5 minutes, before a feature's handler runs. Handlers of one topic run one at a time
// on the loop's task; a handler that throws is logged and the next message is handled.
//
// The rate table and the duplicate table are process-wide and shared by every loop; both are
// safe for concurrent use.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/daemon/feature.h"

namespace velk::observability {
class Counter;
}

namespace velk::daemon {

class Context;

// One subscription of the gossip router. Next throws once the subscription failed or was
// cancelled.
class GossipSubscription {
 public:
  virtual ~GossipSubscription() = default;
  virtual boost::asio::awaitable<GossipMessage> Next() = 0;
  virtual void Cancel() = 0;
};

// What the read loop needs of the peer-to-peer node; both calls throw on failure.
class GossipSource {
 public:
  virtual ~GossipSource() = default;
  virtual std::shared_ptr<GossipSubscription> JoinTopic(const std::string& topic) = 0;
  virtual std::shared_ptr<GossipSubscription> ResubscribeTopic(const std::string& topic) = 0;
  virtual std::string LocalPeerID() const = 0;
};

// The per-peer clock-minute counters.
class gossipRateLimiter {
 public:
  bool allowN(const std::string& peer, int64_t n, int64_t unix_seconds);
  bool allowN(const std::string& peer, int64_t n);
  size_t size();

 private:
  struct peerCounter {
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> window{0};
  };
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<peerCounter>, std::less<>> peers_;
};

// Payloads seen in the last 5 minutes, keyed by the first 16 bytes of their SHA-256.
class gossipDedupCache {
 public:
  bool isDuplicate(std::string_view payload, std::chrono::system_clock::time_point now);
  bool isDuplicate(std::string_view payload);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> seen_;
  size_t purgeAt_ = 10000;
  std::chrono::system_clock::time_point lastSweep_{};
};

gossipRateLimiter& GossipRateLimiter();
gossipDedupCache& GossipDedupCache();

// min(2d, 120 s) = m, then a uniform draw in [0.75 m, 1.25 m).
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds d);

// What a loop borrows from the daemon; every member but source and ctx may be empty.
struct GossipLoopDeps {
  GossipSource* source = nullptr;
  Context* ctx = nullptr;
  observability::Counter* gossipIn = nullptr;
  std::function<double(const std::string&)> appScore{};  // unset: the limit is always 100
  std::function<bool(const std::string&)> orgAllow{};    // unset: no organisation filter
  // Waits between subscriptions; tests shorten them. Returns false when ctx ended.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)> sleep{};
};

// Runs until deps.ctx ends; never throws.
boost::asio::awaitable<void> runGossipLoop(GossipLoopDeps deps, std::string topic,
                                           GossipHandler handler);

}  // namespace velk::daemon
