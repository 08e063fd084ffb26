// The peer store: what the host knows about other peers — addresses with lifetimes, supported
// protocols, public keys, round-trip latency, small metadata (agent and protocol version) and
// the peer's own signed record of its addresses.
// Everything is in memory and bounded (per-peer address and protocol counts, total peers).
//
// Thread-safety: every method is safe for concurrent use; results are copies.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/record/record.h"

namespace libp2p {

using Duration = std::chrono::nanoseconds;

// Address lifetimes of the usual libp2p kind.
inline constexpr Duration kTempAddrTTL = std::chrono::minutes(2);
inline constexpr Duration kRecentlyConnectedAddrTTL = std::chrono::minutes(15);
inline constexpr Duration kOwnObservedAddrTTL = std::chrono::minutes(30);
inline constexpr Duration kAddressTTL = std::chrono::hours(1);
inline constexpr Duration kProviderAddrTTL = std::chrono::hours(24);
// Kept while a connection exists; lowered to kRecentlyConnectedAddrTTL when the last one ends.
inline constexpr Duration kConnectedAddrTTL = std::chrono::hours(24 * 365 * 100);
inline constexpr Duration kPermanentAddrTTL =
    std::chrono::hours(24 * 365 * 100) + std::chrono::hours(1);

class Peerstore {
 public:
  Peerstore();
  ~Peerstore();
  Peerstore(const Peerstore&) = delete;
  Peerstore& operator=(const Peerstore&) = delete;

  // Adds addresses ("/p2p/" suffixes are removed); a known address keeps the longer lifetime.
  void AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Duration ttl);
  void AddAddr(const PeerId& p, const Multiaddr& addr, Duration ttl) { AddAddrs(p, {addr}, ttl); }
  // Sets the lifetime of these addresses, whatever it was; a zero ttl removes them.
  void SetAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Duration ttl);
  // Every address of p whose lifetime is old_ttl gets new_ttl.
  void UpdateAddrs(const PeerId& p, Duration old_ttl, Duration new_ttl);
  std::vector<Multiaddr> Addrs(const PeerId& p) const;  // unexpired, in insertion order
  void ClearAddrs(const PeerId& p);
  AddrInfo PeerInfo(const PeerId& p) const;
  std::vector<PeerId> Peers() const;  // every peer known for anything
  std::vector<PeerId> PeersWithAddrs() const;

  void AddProtocols(const PeerId& p, const std::vector<std::string>& protos);
  void SetProtocols(const PeerId& p, const std::vector<std::string>& protos);
  void RemoveProtocols(const PeerId& p, const std::vector<std::string>& protos);
  std::vector<std::string> GetProtocols(const PeerId& p) const;
  // The subset of protos that p is known to support, in the order of protos.
  std::vector<std::string> SupportsProtocols(const PeerId& p,
                                             const std::vector<std::string>& protos) const;

  // The protobuf-encoded public key. AddPubKey refuses (libp2p::Error) a key whose peer ID is not p.
  void AddPubKey(const PeerId& p, const std::string& key_proto);
  std::optional<std::string> PubKey(const PeerId& p) const;

  // Exponentially weighted moving average of round-trip times (weight 0.1 for a new sample).
  void RecordLatency(const PeerId& p, Duration rtt);
  Duration LatencyEWMA(const PeerId& p) const;  // zero when unknown

  // Small metadata: "AgentVersion", "ProtocolVersion".
  void Put(const PeerId& p, const std::string& key, std::string value);
  std::optional<std::string> Get(const PeerId& p, const std::string& key) const;

  // Keeps a verified peer record (record::OpenPeerRecord) of its peer when its sequence number
  // is higher than that of the record kept so far: its addresses become the peer's certified
  // addresses and are added with ttl. Returns false, changing nothing, for an older or equal
  // record (not an error: records arrive again with every identify).
  bool ConsumePeerRecord(const record::SignedPeerRecord& r, Duration ttl);
  // The envelope of the record kept, as it was received (to hand on to others).
  std::optional<std::string> SignedPeerRecord(const PeerId& p) const;
  std::vector<Multiaddr> CertifiedAddrs(const PeerId& p) const;  // empty without a record

  // Forgets everything about p (not the key of a connected peer: callers decide).
  void RemovePeer(const PeerId& p);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace libp2p
