#include "internal/daemon/gossip.h"

#include <openssl/sha.h>

#include <algorithm>
#include <random>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/daemon/runtime.h"
#include "internal/observability/metrics.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kDedupWindow = 300s;
constexpr size_t kDedupPurgeAbove = 10000;
constexpr size_t kDedupCap = 1 << 16;
constexpr size_t kRatePruneAbove = 4096;

std::mutex& rngMutex() {
  static std::mutex mu;
  return mu;
}
std::mt19937_64& rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

// Reads one subscription until it fails; returns when Next throws.
boost::asio::awaitable<void> gossipReadLoop(const GossipLoopDeps& deps, const std::string& topic,
                                            GossipSubscription& sub, const GossipHandler& handler) {
  const std::string self = deps.source->LocalPeerID();
  for (;;) {
    GossipMessage msg;
    try {
      msg = co_await sub.Next();
    } catch (const std::exception& e) {
      if (!deps.ctx->Done()) log::Linef("[gossip] {} read error: {}", topic, e.what());
      co_return;
    }
    if (!self.empty() && msg.ReceivedFrom == self) continue;
    if (deps.orgAllow && !deps.orgAllow(msg.ReceivedFrom)) continue;
    int64_t limit = 100;
    if (deps.appScore && deps.appScore(msg.ReceivedFrom) < -300) limit = 10;
    if (!GossipRateLimiter().allowN(msg.ReceivedFrom, limit)) {
      if (deps.gossipIn) deps.gossipIn->Inc({{"topic", topic + "_ratelimited"}});
      continue;
    }
    if (GossipDedupCache().isDuplicate(msg.Data)) continue;
    if (deps.gossipIn) deps.gossipIn->Inc({{"topic", topic}});
    try {
      handler(msg);
    } catch (const std::exception& e) {
      log::Linef("[gossip] {} handler panic: {}", topic, e.what());
    } catch (...) {
      log::Linef("[gossip] {} handler panic: unknown failure", topic);
    }
  }
}

// Runs one subscription with a cancellation hook, so that ending the root context ends a read
// that is waiting for the next message.
boost::asio::awaitable<void> readWithCancel(const GossipLoopDeps& deps, const std::string& topic,
                                            std::shared_ptr<GossipSubscription> sub,
                                            const GossipHandler& handler) {
  int id = deps.ctx->OnCancel([sub] { sub->Cancel(); });
  co_await gossipReadLoop(deps, topic, *sub, handler);
  deps.ctx->RemoveOnCancel(id);
}

}  // namespace

bool gossipRateLimiter::allowN(const std::string& peer, int64_t n, int64_t unix_seconds) {
  const int64_t w = unix_seconds / 60;
  std::shared_ptr<peerCounter> c;
  {
    std::shared_lock lock(mu_);
    auto it = peers_.find(peer);
    if (it != peers_.end()) c = it->second;
  }
  if (!c) {
    std::unique_lock lock(mu_);
    // Peers choose their IDs: counters of minutes gone by are dropped before the table grows.
    if (peers_.size() >= kRatePruneAbove) {
      std::erase_if(peers_, [&](const auto& kv) { return kv.second->window.load() < w; });
    }
    auto& slot = peers_[peer];
    if (!slot) slot = std::make_shared<peerCounter>();
    c = slot;
  }
  if (c->window.load() != w) {
    c->window.store(w);
    c->count.store(1);
    return true;
  }
  return c->count.fetch_add(1) + 1 <= n;
}

size_t gossipRateLimiter::size() {
  std::shared_lock lock(mu_);
  return peers_.size();
}

bool gossipRateLimiter::allowN(const std::string& peer, int64_t n) {
  return allowN(peer, n,
                std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
}

bool gossipDedupCache::isDuplicate(std::string_view payload,
                                   std::chrono::system_clock::time_point now) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
  const std::string key = HexEncode(std::string_view(reinterpret_cast<char*>(digest), 16));
  std::lock_guard lock(mu_);
  // Sweeps are whole-table scans: each runs only once the table has doubled since the last.
  if (seen_.size() > purgeAt_ || (seen_.size() > kDedupPurgeAbove && now - lastSweep_ >= 1s)) {
    lastSweep_ = now;
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > kDedupWindow; });
    // Many peers sending unique payloads within the window: the older half goes, so that
    // memory stays bounded (a late duplicate of an old payload may then pass once more).
    if (seen_.size() > kDedupCap) {
      std::vector<std::chrono::system_clock::time_point> times;
      times.reserve(seen_.size());
      for (const auto& kv : seen_) times.push_back(kv.second);
      auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
      std::nth_element(times.begin(), mid, times.end());
      const auto cutoff = *mid;
      std::erase_if(seen_, [&](const auto& kv) { return kv.second < cutoff; });
    }
    purgeAt_ = std::max(kDedupPurgeAbove, std::min(2 * seen_.size(), kDedupCap));
  }
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second < kDedupWindow) return true;
  seen_[key] = now;
  return false;
}

bool gossipDedupCache::isDuplicate(std::string_view payload) {
  return isDuplicate(payload, std::chrono::system_clock::now());
}

size_t gossipDedupCache::size() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

gossipRateLimiter& GossipRateLimiter() {
  static gossipRateLimiter r;
  return r;
}

gossipDedupCache& GossipDedupCache() {
  static gossipDedupCache c;
  return c;
}

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds d) {
  const double cap = 120e9;
  const int64_t m = static_cast<int64_t>(std::min(2.0 * static_cast<double>(d.count()), cap));
  int64_t jitter = 0;
  if (m / 2 > 0) {
    std::lock_guard lock(rngMutex());
    jitter = std::uniform_int_distribution<int64_t>(0, m / 2 - 1)(rng());
  }
  return std::chrono::nanoseconds(m * 3 / 4 + jitter);
}

boost::asio::awaitable<void> runGossipLoop(GossipLoopDeps deps, std::string topic,
                                           GossipHandler handler) {
  auto sleep = deps.sleep ? deps.sleep
                          : [ctx = deps.ctx](std::chrono::nanoseconds d) { return ctx->Sleep(d); };
  std::shared_ptr<GossipSubscription> sub;
  try {
    sub = deps.source->JoinTopic(topic);
  } catch (const std::exception& e) {
    log::Linef("[gossip] {} initial subscribe failed: {}", topic, e.what());
  }
  if (sub) {
    co_await readWithCancel(deps, topic, sub, handler);
    if (deps.ctx->Done()) co_return;
  }
  std::chrono::nanoseconds backoff = 2s;
  for (;;) {
    log::Linef("[gossip] {} resubscribing in {}", topic, FormatDuration(backoff));
    if (!co_await sleep(backoff) || deps.ctx->Done()) co_return;
    try {
      sub = deps.source->ResubscribeTopic(topic);
    } catch (const std::exception& e) {
      log::Linef("[gossip] {} resubscribe failed: {}", topic, e.what());
      backoff = nextBackoff(backoff);
      continue;
    }
    co_await readWithCancel(deps, topic, sub, handler);
    if (deps.ctx->Done()) co_return;
    backoff = nextBackoff(2s);
  }
}

}  // namespace velk::daemon
