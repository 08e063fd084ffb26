// The Kademlia DHT on a libp2p host: a routing table of DHT servers, alpha-parallel iterative
// lookups, records under namespaced keys (validated and selected by the record validator),
// provider records for content, and the server side that answers other peers.
//
// The protocol id is the prefix followed by "/kad/1.0.0". A server registers the protocol
// (so peers add it to their routing tables and query it); a client only asks. Peers enter the
// routing table when identify shows they serve the protocol, or when they answer a query;
// they leave when a query to them fails.
//
// Thread-safety: every method is safe to call from any thread. DHT::New returns a shared_ptr;
// the DHT lives until Close and the last reference are gone. Operations that run on the network
// are coroutines; cancelling one (for example through a time-out race) abandons its queries.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/kad/store_limits.h"
#include "lib/libp2p/kad/validator.h"
#include "lib/multiformats/cid.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::kad {

// kAutoServer: a server until SetReachability says the node is privately reachable only.
enum class Mode { kClient, kServer, kAutoServer };

struct Options {
  std::string ProtocolPrefix = "/ipfs";  // the protocol id is prefix + "/kad/1.0.0"
  Mode DHTMode = Mode::kAutoServer;
  std::shared_ptr<const Validator> RecordValidator;  // refuses every record when empty
  size_t BucketSize = 20;                            // k
  size_t Concurrency = 3;                            // alpha
  size_t Quorum = 16;  // GetValue stops once this many valid values arrived
  std::chrono::milliseconds RequestTimeout{10000};  // one request to one peer
  size_t MaxMessageSize = 4 << 20;
  Clock::duration RecordRepublish = std::chrono::hours(1);
  Clock::duration ProviderRepublish = std::chrono::hours(22);
  Clock::duration MaintenanceInterval = std::chrono::minutes(1);
  StoreLimits Limits;
};

// GetValue found nothing valid; FindPeer found no address.
class NotFound : public Error {
 public:
  NotFound() : Error(Errc::kOther, "routing: not found") {}
};

class DHT : public std::enable_shared_from_this<DHT> {
 public:
  // Registers the protocol handler (server mode) and follows the host's peers. Never dials.
  static std::shared_ptr<DHT> New(boost::asio::io_context& ioc, std::shared_ptr<Host> host,
                                  Options opts);
  ~DHT();
  DHT(const DHT&) = delete;
  DHT& operator=(const DHT&) = delete;

  const std::string& Protocol() const;
  Mode CurrentMode() const;               // kClient or kServer
  void SetMode(Mode m);                   // kAutoServer re-applies the reachability rule
  void SetReachability(bool is_private);  // for kAutoServer: private means client

  // One refresh of the routing table: a lookup of our own ID and of a random key. Returns at
  // once (without error) when the routing table is empty.
  boost::asio::awaitable<void> Bootstrap();
  size_t RoutingTableSize() const;
  std::vector<PeerId> RoutingTablePeers() const;

  // Validates, stores locally (in server mode) and at the k closest peers. Throws what the
  // validator throws for a refused record, libp2p::Error "failed to find any peer in table" with
  // an empty routing table, or "put to every peer failed".
  boost::asio::awaitable<void> PutValue(const std::string& key, const std::string& value);
  // Validates and stores the record on this node alone, at once: GetValue here sees it from now
  // on, also before a PutValue started alongside has run. Throws what the validator throws, or
  // libp2p::Error when a better record is already stored.
  void PutLocal(const std::string& key, const std::string& value);
  // The best valid value from this node and the closest peers. Throws NotFound.
  boost::asio::awaitable<std::string> GetValue(const std::string& key);

  // Announces this node as a provider of the CID to the k closest peers (and re-announces it
  // until Close). Throws libp2p::Error "failed to find any peer in table" with no peers.
  boost::asio::awaitable<void> Provide(const mf::Cid& cid);
  // Providers of the CID (with the addresses learnt), up to count. Never throws for "none".
  boost::asio::awaitable<std::vector<AddrInfo>> FindProviders(const mf::Cid& cid,
                                                              size_t count = 20);
  // The addresses of a peer. Throws NotFound.
  boost::asio::awaitable<AddrInfo> FindPeer(const PeerId& p);
  // The k closest peers to key that answered.
  boost::asio::awaitable<std::vector<PeerId>> GetClosestPeers(const std::string& key);

  // Stops serving and ends the background tasks. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit DHT(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p::kad
