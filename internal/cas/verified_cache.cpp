#include "internal/cas/verified_cache.h"

namespace velk::cas {

uint64_t VerifiedCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::shared_ptr<const Envelope> VerifiedCache::Find(const mf::Cid& cid) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(cid.Hash().Bytes());
  // The same multihash under another codec is another CID: its check would fail, so no hit.
  if (it == by_key_.end() || !(it->second->cid == cid)) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->envelope;
}

void VerifiedCache::Insert(const mf::Cid& cid, std::shared_ptr<const Envelope> e, size_t bytes,
                           uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || bytes > max_bytes_ || max_entries_ == 0) return;
  std::string key = cid.Hash().Bytes();
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    by_key_.erase(it);
  }
  lru_.push_front(Entry{key, cid, std::move(e), bytes});
  by_key_.emplace(std::move(key), lru_.begin());
  bytes_ += bytes;
  evictLocked();
}

void VerifiedCache::evictLocked() {
  while (!lru_.empty() && (bytes_ > max_bytes_ || lru_.size() > max_entries_)) {
    bytes_ -= lru_.back().bytes;
    by_key_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

void VerifiedCache::Erase(const mf::Cid& cid) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = by_key_.find(cid.Hash().Bytes());
  if (it == by_key_.end()) return;
  bytes_ -= it->second->bytes;
  lru_.erase(it->second);
  by_key_.erase(it);
}

void VerifiedCache::Clear() {
  std::lock_guard lock(mu_);
  ++generation_;
  lru_.clear();
  by_key_.clear();
  bytes_ = 0;
}

size_t VerifiedCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t VerifiedCache::Entries() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace velk::cas
