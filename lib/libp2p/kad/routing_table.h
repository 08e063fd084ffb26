// The Kademlia routing table: peers in k-buckets by the length of the common prefix of the
// SHA-256 of their peer ID with ours. A full bucket takes no newcomer; peers leave when they
// fail to answer (the DHT removes them).
//
// Thread-safety: every method is safe for concurrent use; results are copies.
#pragma once
#include <array>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "lib/libp2p/core/peer.h"

namespace libp2p::kad {

using Key = std::array<unsigned char, 32>;  // a point of the keyspace

Key KeyOf(std::string_view bytes);  // SHA-256 of the bytes
Key KeyOfPeer(const PeerId& p);     // SHA-256 of the peer ID's multihash
int CommonPrefixLen(const Key& a, const Key& b);
bool CloserTo(const Key& target, const Key& a, const Key& b);  // a is strictly closer than b

class RoutingTable {
 public:
  RoutingTable(const PeerId& self, size_t bucket_size);

  // Adds or refreshes; false when the peer's bucket is full (or it is ourselves).
  bool Add(const PeerId& p);
  void Remove(const PeerId& p);
  bool Contains(const PeerId& p) const;
  size_t Size() const;
  std::vector<PeerId> Peers() const;
  // Up to count peers nearest to target, nearest first.
  std::vector<PeerId> Nearest(const Key& target, size_t count) const;
  size_t BucketSize() const { return k_; }

 private:
  PeerId self_;
  Key self_key_;
  size_t k_;
  mutable std::mutex mu_;
  std::array<std::list<std::pair<PeerId, Key>>, 257> buckets_;
};

}  // namespace libp2p::kad
