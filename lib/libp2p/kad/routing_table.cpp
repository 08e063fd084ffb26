#include "lib/libp2p/kad/routing_table.h"

#include <openssl/sha.h>

#include <algorithm>

namespace libp2p::kad {

Key KeyOf(std::string_view bytes) {
  Key k;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), k.data());
  return k;
}

Key KeyOfPeer(const PeerId& p) { return KeyOf(p.Bytes()); }

int CommonPrefixLen(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i] ^ b[i];
    if (x == 0) continue;
    return static_cast<int>(i * 8) + __builtin_clz(static_cast<unsigned>(x)) - 24;
  }
  return 256;
}

bool CloserTo(const Key& t, const Key& a, const Key& b) {
  for (size_t i = 0; i < t.size(); i++) {
    unsigned char da = a[i] ^ t[i], db = b[i] ^ t[i];
    if (da != db) return da < db;
  }
  return false;
}

RoutingTable::RoutingTable(const PeerId& self, size_t bucket_size)
    : self_(self), self_key_(KeyOfPeer(self)), k_(bucket_size) {}

bool RoutingTable::Add(const PeerId& p) {
  if (p == self_ || p.Empty()) return false;
  Key k = KeyOfPeer(p);
  std::lock_guard lk(mu_);
  auto& b = buckets_[CommonPrefixLen(self_key_, k)];
  auto it = std::find_if(b.begin(), b.end(), [&](const auto& e) { return e.first == p; });
  if (it != b.end()) {
    b.splice(b.begin(), b, it);  // most recently seen first
    return true;
  }
  if (b.size() >= k_) return false;
  b.emplace_front(p, k);
  return true;
}

void RoutingTable::Remove(const PeerId& p) {
  Key k = KeyOfPeer(p);
  std::lock_guard lk(mu_);
  buckets_[CommonPrefixLen(self_key_, k)].remove_if([&](const auto& e) { return e.first == p; });
}

bool RoutingTable::Contains(const PeerId& p) const {
  Key k = KeyOfPeer(p);
  std::lock_guard lk(mu_);
  const auto& b = buckets_[CommonPrefixLen(self_key_, k)];
  return std::any_of(b.begin(), b.end(), [&](const auto& e) { return e.first == p; });
}

size_t RoutingTable::Size() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

std::vector<PeerId> RoutingTable::Peers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> v;
  for (const auto& b : buckets_)
    for (const auto& e : b) v.push_back(e.first);
  return v;
}

std::vector<PeerId> RoutingTable::Nearest(const Key& target, size_t count) const {
  std::vector<std::pair<PeerId, Key>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& b : buckets_) all.insert(all.end(), b.begin(), b.end());
  }
  std::sort(all.begin(), all.end(),
            [&](const auto& a, const auto& b) { return CloserTo(target, a.second, b.second); });
  std::vector<PeerId> v;
  for (size_t i = 0; i < all.size() && i < count; i++) v.push_back(all[i].first);
  return v;
}

}  // namespace libp2p::kad
