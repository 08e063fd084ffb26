// The libp2p host: one identity over a swarm (transports, listeners, the upgrader, dialling and
// the connection table, in lib/libp2p/swarm), with stream handlers by protocol id, the
// addresses it advertises (listen addresses and confirmed observed ones), the peer store, the
// event bus, the connection manager, and the identify, ping and perf protocols registered
// through its stream-handler table like any other protocol.
//
// The host runs on the caller's io_context (which may be run by several threads): each
// connection lives on a strand of its own, or on one of the connection loops it was given
// (HostOptions::ConnectionLoops); host tables are guarded by mutexes that are never held across
// a suspension. Every public method is safe to call from any thread. Host::New returns a
// shared_ptr; the host lives until Close and the last reference are gone.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/connmgr/connmgr.h"
#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/host.h"
#include "lib/libp2p/core/loops.h"
#include "lib/libp2p/core/metrics.h"
#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/core/stream.h"
#include "lib/libp2p/core/transport.h"
#include "lib/libp2p/eventbus/eventbus.h"
#include "lib/libp2p/peerstore/peerstore.h"
#include "lib/libp2p/swarm/swarm.h"

namespace boost::asio {
class io_context;
}

namespace libp2p {

// Called whenever the host computes the addresses it advertises; gets the listen addresses
// (unspecified ones expanded to the interface addresses) followed by the observed addresses
// that enough peers confirmed, and returns what to advertise.
using AddrsFactory = std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)>;

struct HostOptions {
  std::optional<PrivateKey> Identity;  // a fresh key when absent
  std::vector<Multiaddr> ListenAddrs;  // "/ip4/0.0.0.0/tcp/0", ".../tcp/0/ws"
  std::string AgentVersion = "cpp-libp2p-host/0.1";
  std::string ProtocolVersion = "ipfs/0.1.0";
  std::optional<ConnManagerOptions> ConnManager;  // no trimming when absent
  DialRanker Ranker;                              // DefaultDialRanker when empty
  AddrsFactory AddrFactory;                       // listen addresses as they are when empty
  MetricsRegisterer Metrics;                      // optional
  LogSink Log;                                    // optional; no logging when empty
  bool EnablePing = true;                         // serve "/ipfs/ping/1.0.0"
  bool EnableIdentify = true;                     // serve and run "/ipfs/id/1.0.0" and push
  bool EnablePerf = false;                        // serve "/perf/1.0.0"
  bool EnableSignedPeerRecord = true;             // send our signed address record in identify
  // How many distinct observers must report the same address of ours (identify's observed
  // address) before it is advertised too; zero never advertises observed addresses.
  int ObservedAddrActivation = 4;
  // kPublic or kPrivate: our reachability as the program knows it (announced at start with
  // EvtLocalReachabilityChanged and never changed by SetReachability); unknown when absent.
  std::optional<libp2p::Reachability> ForceReachability;
  bool EnableTCP = true;
  bool EnableWebSocket = true;
  bool EnableQUIC = false;  // QUIC v1 ("/udp/<port>/quic-v1")
  // TCP connections are spread over these loops, each kept on one (see loops.h); on the
  // host's io_context when null. Not owned: they must outlive the host.
  EventLoops* ConnectionLoops = nullptr;
  HostLimits Limits;
};

class Host {
 public:
  // Builds the host and starts listening on ListenAddrs. Throws libp2p::Error when an address
  // cannot be listened on ("listen <addr>: <cause>").
  static std::shared_ptr<Host> New(boost::asio::io_context& ioc, HostOptions opts);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerId& ID() const;
  const PrivateKey& Identity() const;
  std::vector<Multiaddr> Addrs() const;        // advertised: the factory's result
  std::vector<Multiaddr> ListenAddrs() const;  // bound listen addresses (ports resolved)
  // Addresses that enough peers reported seeing us at (part of Addrs, before the factory).
  std::vector<Multiaddr> ObservedAddrs() const;
  // Every address a peer reported seeing us at, confirmed by enough observers or not: for a
  // peer we punch a hole with (one relay may be the only observer), never for advertising.
  std::vector<Multiaddr> ObservedAddrCandidates() const;
  // Starts one more listener after construction. Throws like New.
  void Listen(const Multiaddr& addr);

  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;  // of the registered handlers, sorted
  // See ProtocolHost::AllowOnLimitedConn. Identify and ping are allowed from the start.
  void AllowOnLimitedConn(const std::string& protocol);

  // Opens a stream to peer for the first of protocols that the peer accepts, connecting first
  // when there is no usable connection (addresses from the peer store). Throws libp2p::Error:
  // kProtocolNotSupported, kNoAddresses, kDialFailed, kTimeout, kLimitedConn, kClosed.
  boost::asio::awaitable<StreamPtr> NewStream(const PeerId& peer,
                                              std::vector<std::string> protocols,
                                              NewStreamOptions opts);
  // With default options. (No default argument: g++ 12 mishandles class-type default
  // arguments of coroutines.)
  boost::asio::awaitable<StreamPtr> NewStream(const PeerId& peer,
                                              std::vector<std::string> protocols);
  // Opens a stream on one given connection (ConnInfo::ID), limited or not. Throws kClosed when
  // that connection is gone, kProtocolNotSupported, kTimeout.
  boost::asio::awaitable<StreamPtr> NewStreamOn(const std::string& conn_id,
                                                std::vector<std::string> protocols);

  // Makes sure a connection to the peer exists; returns at once when one does. The addresses
  // are added to the peer store (kTempAddrTTL) and dialled in the ranker's plan. Throws
  // kDialFailed (with each address's error in the message), kPeerIDMismatch, kTimeout.
  boost::asio::awaitable<void> Connect(
      const AddrInfo& info, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Dials exactly addr on a connection of its own, even when the peer is connected already, and
  // answers the new connection's id (for NewStreamOn and CloseConn): for checks whose verdict is
  // about that address. Throws like Connect.
  boost::asio::awaitable<std::string> DialExact(const PeerId& peer, const Multiaddr& addr,
                                                std::chrono::milliseconds timeout);
  void CloseConn(const std::string& conn_id);  // no-op when it is gone

  // Like Connect, for upgrading a relayed connection by hole punching: returns at once only when
  // an unlimited connection exists, dials only addresses that are not circuits, and lets the
  // upgrader settle the roles when the peer dials us at the same moment.
  boost::asio::awaitable<void> ConnectDirect(
      const AddrInfo& info, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // The other half of a QUIC hole punch, for the side that does not dial: one datagram of
  // random bytes to a QUIC address, from the socket we listen on (which the peer's dial will
  // reach through the hole it opens in our NAT). False, sending nothing, for an address that is
  // not QUIC or when no QUIC listener can reach it.
  bool SendHolePunchPriming(const Multiaddr& addr);

  Connectedness PeerConnectedness(const PeerId& peer) const;
  std::vector<PeerId> Peers() const;  // peers with at least one open connection
  std::vector<ConnInfo> ConnsToPeer(const PeerId& peer) const;  // oldest first
  std::vector<ConnInfo> Conns() const;
  void ClosePeer(const PeerId& peer);  // closes every connection to the peer

  Peerstore& PeerStore();
  EventBus& Events();
  ConnManager& ConnMgr();              // a manager that never trims when none was configured
  boost::asio::io_context& Context();  // the one the host runs on

  // Our reachability: the forced one, or the last SetReachability (kUnknown at first).
  libp2p::Reachability CurrentReachability() const;
  // Records a finding about our reachability (from the program or a later NAT check) and emits
  // EvtLocalReachabilityChanged when it differs. Returns false, changing nothing, when the
  // value is the same or reachability was forced by the options.
  bool SetReachability(libp2p::Reachability r);

  // A further transport (overlay, relay): consulted before the built-in ones.
  void AddTransport(std::shared_ptr<Transport> t);
  // Inbound connections from a listener without an address of its own (relayed circuits).
  void AddListener(std::shared_ptr<Listener> l);
  // Further addresses of ours (relay reservations), asked for on every Addrs and passed to the
  // address factory after the listen and observed ones. The source is called without host locks.
  void AddAddrSource(std::function<std::vector<Multiaddr>()> source);

  // Asks the peer for its round-trip time over "/ipfs/ping/1.0.0" (also recorded in the
  // peer store's latency average). Throws like NewStream, kMalformed on a wrong echo.
  boost::asio::awaitable<std::chrono::nanoseconds> Ping(const PeerId& peer);

  std::vector<MetricSample> Metrics() const;
  void Log(std::string_view line) const;  // "[p2p] " + line to the log sink

  // Stops listeners, closes every connection and ends the host's tasks. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Host(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p
