// The application score the gossip mesh gives a peer's DID. The mesh asks for it on every
// message it takes, and computing it reads the account; a score kept for the mesh's heartbeat
// (over which it also refreshes its own counters) spares a burst of messages those reads.
//
// Thread-safety: PeerScoreCache is safe for concurrent use; the score function may run on any
// caller's thread, outside the cache's lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velk::reputation {

class PeerScoreCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kMaxKept = 4096;

  PeerScoreCache(std::function<double(const std::string& did)> score,
                 std::chrono::steady_clock::duration keep, Clock now = {})
      : score_(std::move(score)),
        keep_(keep),
        now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

  // The score computed at most keep ago.
  double Score(const std::string& did) {
    const auto now = now_();
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(did); it != kept_.end() && now - it->second.at < keep_) {
        return it->second.score;
      }
    }
    const double s = score_(did);
    std::lock_guard lock(mu_);
    // Many DIDs seen once would grow the table without end: past the bound it starts over.
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_[did] = kept{.score = s, .at = now};
    return s;
  }

 private:
  struct kept {
    double score = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::function<double(const std::string&)> score_;
  std::chrono::steady_clock::duration keep_;
  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, kept> kept_;
};

}  // namespace velk::reputation
