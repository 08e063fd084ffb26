#include "internal/messages/rate.h"

#include <algorithm>

#include "internal/crypto/sha256.h"

namespace velk::messages {

bool RateLimiter::Allow(std::string_view key, Clock::time_point now) {
  const std::string id = crypto::SHA256(key);
  std::lock_guard lock(mu_);
  auto it = buckets_.find(id);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_keys_) {
      auto oldest =
          std::min_element(buckets_.begin(), buckets_.end(),
                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      buckets_.erase(oldest);
    }
    it = buckets_.emplace(id, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  if (elapsed > 0) b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  b.at = std::max(b.at, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

size_t RateLimiter::Keys() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace velk::messages
