// The server side of the DHT without sockets: the node's records and provider records with
// their lifetimes and bounds, and the answer to each request a peer sends. The network side
// (dht.cpp) reads frames and calls Handle; tests call it directly.
//
// Thread-safety: every method is safe for concurrent use (one mutex, never held while calling
// out, except into the validator and the peer store, which are thread-safe themselves).
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kad.pb.h"
#include "lib/libp2p/core/stream.h"
#include "lib/libp2p/kad/routing_table.h"
#include "lib/libp2p/kad/store_limits.h"
#include "lib/libp2p/kad/validator.h"
#include "lib/libp2p/peerstore/peerstore.h"

namespace libp2p::kad {

using ClockFn = std::function<Clock::time_point()>;

// The peers of a message as address information; entries that do not parse are skipped.
std::vector<AddrInfo> PeersOf(const google::protobuf::RepeatedPtrField<pb::Message::Peer>& peers,
                              size_t max_addrs);

class Handler {
 public:
  Handler(PeerId self, RoutingTable& rt, std::shared_ptr<const Validator> validator, Peerstore& ps,
          std::function<std::vector<Multiaddr>()> self_addrs, size_t k, StoreLimits limits,
          ClockFn now);

  // The reply to req from peer from, or nullopt when the request takes none (ADD_PROVIDER).
  // Throws libp2p::Error kMalformed for a request that is refused (bad key, invalid record).
  std::optional<pb::Message> Handle(const PeerId& from, const pb::Message& req);

  // Stores a record that the caller validated (and selected against the stored one).
  // Returns false when the stored record is better and was kept.
  bool PutLocal(const std::string& key, const std::string& value);
  std::optional<std::string> GetLocal(const std::string& key);
  void AddProvider(const std::string& key, const PeerId& p);
  std::vector<PeerId> Providers(const std::string& key);
  // Forgets expired records and provider records.
  void Expire();
  size_t RecordCount();

  // Up to k peers of the routing table nearest to key (not from), with their addresses.
  void AddCloserPeers(const std::string& key, const PeerId& from, pb::Message& out);
  pb::Message::Peer PeerEntry(const PeerId& p);

 private:
  struct StoredRecord {
    std::string Value;
    std::string TimeReceived;
    Clock::time_point Expire{};
  };
  void checkKey(const std::string& key) const;

  PeerId self_;
  RoutingTable& rt_;
  std::shared_ptr<const Validator> validator_;
  Peerstore& ps_;
  std::function<std::vector<Multiaddr>()> self_addrs_;
  size_t k_;
  StoreLimits limits_;
  ClockFn now_;
  std::mutex mu_;
  std::map<std::string, StoredRecord> records_;
  std::map<std::string, std::map<PeerId, Clock::time_point>> providers_;
};

}  // namespace libp2p::kad
