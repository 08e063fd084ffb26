// The swarm: a host's transports, listeners and connections. It dials peers (in the order of a
// dial ranker), upgrades raw connections (multistream-select, Noise, yamux), keeps the table of
// open connections, enforces the limits of that table and of pending handshakes, and reports
// connections coming and going on the event bus. It knows nothing of protocols: inbound streams
// go to one callback, the host's.
//
// Thread-safety: every method is safe to call from any thread. Each connection lives on a
// strand of its own; the tables are guarded by a mutex never held across a suspension.
// Swarm::New returns a shared_ptr; the swarm lives until Close and its last task are done.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/core/handshake_budget.h"

#include "lib/libp2p/connmgr/connmgr.h"
#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/loops.h"
#include "lib/libp2p/core/metrics.h"
#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/core/stream.h"
#include "lib/libp2p/core/transport.h"
#include "lib/libp2p/eventbus/eventbus.h"
#include "lib/libp2p/mux/yamux/session.h"
#include "lib/libp2p/peerstore/peerstore.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::quic {
class Transport;
class Listener;
struct Conn;
}  // namespace libp2p::quic

namespace libp2p {

// One dial of a ranked plan: the address is tried Delay after the dial starts, unless a
// connection succeeded before.
struct AddrDelay {
  Multiaddr Addr;
  std::chrono::milliseconds Delay{0};
};
using DialRanker = std::function<std::vector<AddrDelay>(const std::vector<Multiaddr>&)>;
// The stack's default ranking: loopback and private addresses first without delay, then public
// IPv6 TCP, then public IPv4 TCP (250 ms later), then WebSocket and the rest; relayed addresses
// ("/p2p-circuit") last after the direct ones (500 ms later).
std::vector<AddrDelay> DefaultDialRanker(const std::vector<Multiaddr>& addrs);

struct HostLimits {
  size_t MaxStreamsPerConn = 1024;       // open streams per connection, both directions
  size_t MaxInboundStreamsPending = 64;  // inbound streams still negotiating
  size_t MaxPendingHandshakes = 64;      // inbound connections being upgraded, per transport
  // Of those, from one IPv4 address or one IPv6 /64: one source cannot take the whole budget.
  size_t MaxPendingHandshakesPerSource = 8;
  // QUIC answers a first Initial with a Retry (the client must show it receives at its address)
  // from this many pending handshakes on; unset: half of MaxPendingHandshakes.
  std::optional<size_t> QuicRetryWhenPending;
  size_t MaxConnsPerPeer = 8;
  uint32_t StreamWindow = 16 * 1024 * 1024;  // largest yamux receive window (starts at 256 KiB)
  std::chrono::milliseconds HandshakeTimeout{15000};
  // An inbound connection that has sent nothing at all by then is dropped (well before a
  // handshake that is under way times out).
  std::chrono::milliseconds SilentTimeout{3000};
  std::chrono::milliseconds NegotiateTimeout{10000};  // inbound stream protocol negotiation
};

struct SwarmOptions {
  HostLimits Limits;
  DialRanker Ranker;                              // DefaultDialRanker when empty
  std::optional<ConnManagerOptions> ConnManager;  // no trimming when absent
  bool EnableTCP = true;
  bool EnableWebSocket = true;
  // QUIC v1: its connections come secured and multiplexed, so they skip the upgrader.
  bool EnableQUIC = false;
  EventLoops* ConnectionLoops = nullptr;  // for TCP connections; see HostOptions
  LogSink Log;  // lines come prefixed with "[p2p] "; no logging when empty
};

struct SilentWatch;  // an inbound connection being upgraded, as its watchdogs see it

// One upgraded connection.
struct SwarmConn {
  std::string id;
  std::shared_ptr<yamux::Session> session;
  ConnInfo info;  // fixed at creation; NumStreams is filled in when reported
  std::atomic<size_t> pending_inbound{0};
  ConnInfo Info() const {
    ConnInfo c = info;
    c.NumStreams = session->NumStreams();
    return c;
  }
};
using SwarmConnPtr = std::shared_ptr<SwarmConn>;

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  // Gets each inbound stream on the connection's strand, before any protocol negotiation.
  using InboundStreamFn = std::function<void(SwarmConnPtr, StreamPtr)>;

  static std::shared_ptr<Swarm> New(boost::asio::io_context& ioc, PrivateKey key, SwarmOptions opts,
                                    std::shared_ptr<Peerstore> peerstore,
                                    std::shared_ptr<EventBus> bus);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Set once, before the first listener or dial.
  void SetInboundStreamHandler(InboundStreamFn fn);
  // A further transport (overlay, relay): consulted before the built-in ones.
  void AddTransport(std::shared_ptr<Transport> t);

  // Binds and starts accepting. Throws libp2p::Error ("listen <addr>: <cause>").
  void Listen(const Multiaddr& addr);
  // Accepts the connections of a listener that has no address of its own to advertise (a relay
  // client's inbound circuits); it is closed with the swarm.
  void AcceptFrom(std::shared_ptr<Listener> l);
  std::vector<Multiaddr> ListenAddrs() const;  // bound addresses (ports resolved)
  bool CanDial(const Multiaddr& addr) const;

  // Makes sure a connection to the peer exists; see Host::Connect.
  boost::asio::awaitable<void> Connect(const AddrInfo& info, std::chrono::milliseconds timeout);
  // See Host::ConnectDirect.
  boost::asio::awaitable<void> ConnectDirect(const AddrInfo& info,
                                             std::chrono::milliseconds timeout);

  // See Host::DialExact and Host::CloseConn.
  boost::asio::awaitable<std::string> DialExact(const PeerId& peer, const Multiaddr& addr,
                                                std::chrono::milliseconds timeout);
  void CloseConn(const std::string& conn_id);

  // See Host::SendHolePunchPriming.
  bool SendHolePunchPriming(const Multiaddr& addr);

  SwarmConnPtr BestConn(const PeerId& p) const;  // unlimited before limited, oldest first
  std::vector<SwarmConnPtr> ConnsOf(const PeerId& p) const;  // open ones, oldest first
  std::vector<SwarmConnPtr> Conns() const;
  SwarmConnPtr ConnByID(const std::string& id) const;  // nullptr when closed or unknown
  std::vector<PeerId> Peers() const;
  void ClosePeer(const PeerId& p);

  ConnManager& ConnMgr() { return *connmgr_; }
  const PeerId& ID() const { return id_; }
  boost::asio::io_context& Context() { return ioc_; }
  bool IsClosed() const { return closed_; }

  struct Stats {
    size_t Open = 0;
    uint64_t OpenedIn = 0, OpenedOut = 0, Closed = 0, DialFailures = 0, HandshakeFailures = 0;
  };
  Stats GetStats() const;

  // Stops listeners and closes every connection. Idempotent.
  void Close();

 private:
  Swarm(boost::asio::io_context& ioc, PrivateKey key, SwarmOptions opts,
        std::shared_ptr<Peerstore> peerstore, std::shared_ptr<EventBus> bus);
  void Log(std::string_view line) const;
  boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> l);
  // Admits one accepted connection against the listener's budget and starts its handshake.
  void AdmitInbound(std::unique_ptr<RawConn> raw, const std::shared_ptr<HandshakeBudget>& budget);
  boost::asio::awaitable<void> HandleInbound(std::unique_ptr<RawConn> raw,
                                             std::shared_ptr<HandshakeBudget::Ticket> ticket,
                                             std::shared_ptr<SilentWatch> watch);
  // The pending-handshake share that raw's remote address counts against: its IPv4 /24 or its
  // IPv6 /64; empty (no share) for other addresses.
  static std::string SourceKey(const Multiaddr& remote);
  // on_secured (inbound): called once the security handshake is done.
  boost::asio::awaitable<SwarmConnPtr> Upgrade(std::unique_ptr<RawConn> raw, bool outbound,
                                               std::optional<PeerId> expected,
                                               std::function<void()> on_secured);
  boost::asio::awaitable<void> Connect(const AddrInfo& info, std::chrono::milliseconds timeout,
                                       bool direct);
  boost::asio::awaitable<SwarmConnPtr> DialAddr(Multiaddr addr, PeerId peer, bool simopen);
  boost::asio::awaitable<void> QuicAcceptLoop(std::shared_ptr<quic::Listener> l);
  SwarmConnPtr FromQuic(quic::Conn qc, bool outbound);
  void AddConn(const SwarmConnPtr& c);
  void RemoveConn(const std::string& id, const std::string& reason);  // reason: for the log
  boost::asio::awaitable<void> TrimLoop();
  void MaybeTrim();

  boost::asio::io_context& ioc_;
  SwarmOptions opts_;
  PrivateKey key_;
  PeerId id_;
  std::shared_ptr<Peerstore> peerstore_;
  std::shared_ptr<EventBus> bus_;
  std::unique_ptr<ConnManager> connmgr_;
  InboundStreamFn on_stream_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Transport>> transports_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<quic::Transport> quic_;  // set at construction when enabled
  std::vector<std::shared_ptr<quic::Listener>> quic_listeners_;
  std::vector<std::shared_ptr<Listener>> unbound_listeners_;  // of AcceptFrom
  std::map<std::string, SwarmConnPtr> conns_;
  std::atomic<uint64_t> next_conn_id_{1};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> opened_in_{0}, opened_out_{0}, closed_count_{0}, dial_failures_{0},
      handshake_failures_{0};
};

}  // namespace libp2p
