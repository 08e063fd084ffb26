// The host's internals, shared by host.cpp and the built-in protocols (identify, ping, perf).
// Not part of the public interface.
#pragma once
#include <atomic>
#include <map>
#include <mutex>

#include "lib/libp2p/host/host.h"
#include "lib/libp2p/host/obsaddr.h"
#include "lib/libp2p/mux/yamux/session.h"

namespace boost::asio {
class io_context;
}

namespace p2p {

// One upgraded connection.
struct HostConn {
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

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  Impl(boost::asio::io_context& ioc, HostOptions opts);

  boost::asio::io_context& ioc;
  HostOptions opts;
  PrivateKey key;
  PeerId id;
  Peerstore peerstore;
  EventBus bus;
  std::unique_ptr<ConnManager> connmgr;
  std::vector<EventBus::Subscription> subs;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<Transport>> transports;
  std::map<std::string, StreamHandler> handlers;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::map<std::string, std::shared_ptr<HostConn>> conns;
  std::atomic<uint64_t> next_conn_id{1};
  std::atomic<size_t> pending_handshakes{0};
  std::atomic<bool> closed{false};

  // Counters for metrics.
  std::atomic<uint64_t> conns_opened_in{0}, conns_opened_out{0}, conns_closed{0};
  std::atomic<uint64_t> streams_in{0}, streams_out{0}, dial_failures{0}, handshake_failures{0};

  std::atomic<Reachability> reachability{Reachability::kUnknown};
  ObservedAddrManager observed;
  // Identify's observed address from the peer of conn; feeds the manager and announces a change
  // of the advertised addresses.
  void OnObservedAddr(const ConnInfo& conn, const Multiaddr& addr);
  std::vector<Multiaddr> ExpandedListenAddrs() const;

  // Our signed peer record of the advertised addresses, sealed again when they change.
  std::string SignedRecord();
  std::mutex rec_mu;
  std::vector<Multiaddr> rec_addrs;
  uint64_t rec_seq = 0;
  std::string rec_envelope;

  void Log(std::string_view line) const;
  std::vector<Multiaddr> ListenAddrsLocked() const;
  std::vector<Multiaddr> AdvertisedAddrs() const;
  std::optional<StreamHandler> HandlerFor(const std::string& proto) const;
  std::vector<std::string> Protocols() const;

  std::shared_ptr<HostConn> BestConn(const PeerId& p) const;
  std::vector<std::shared_ptr<HostConn>> ConnsOf(const PeerId& p) const;

  // Opens a stream on this connection and negotiates one of protocols (on any executor).
  boost::asio::awaitable<StreamPtr> OpenStreamOn(std::shared_ptr<HostConn> c,
                                                 std::vector<std::string> protocols);
  boost::asio::awaitable<void> Connect(const AddrInfo& info, std::chrono::milliseconds timeout);

  void StartListener(const Multiaddr& addr);
  boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> l);
  boost::asio::awaitable<void> HandleInbound(std::unique_ptr<RawConn> raw);
  boost::asio::awaitable<std::shared_ptr<HostConn>> Upgrade(std::unique_ptr<RawConn> raw,
                                                            bool outbound,
                                                            std::optional<PeerId> expected);
  boost::asio::awaitable<std::shared_ptr<HostConn>> DialAddr(Multiaddr addr, PeerId peer);
  void AddConn(const std::shared_ptr<HostConn>& c);
  void RemoveConn(const std::string& id);
  void OnInboundStream(std::shared_ptr<HostConn> c, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> ServeStream(std::shared_ptr<HostConn> c, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> TrimLoop();
  void Close();
};

// Built-in protocols; each registers its handlers on the host.
namespace identify {
inline constexpr std::string_view kID = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushID = "/ipfs/id/push/1.0.0";
void Install(const std::shared_ptr<Host::Impl>& h);
// Runs identify on a fresh connection (spawned by the host).
void OnNewConnection(const std::shared_ptr<Host::Impl>& h, std::shared_ptr<HostConn> c);
// Sends identify push to every connected peer.
void PushAll(const std::shared_ptr<Host::Impl>& h);
}  // namespace identify
namespace ping {
inline constexpr std::string_view kID = "/ipfs/ping/1.0.0";
void Install(const std::shared_ptr<Host::Impl>& h);
boost::asio::awaitable<std::chrono::nanoseconds> Ping(std::shared_ptr<Host::Impl> h, PeerId p);
}  // namespace ping
namespace perf {
inline constexpr std::string_view kID = "/perf/1.0.0";
void Install(const std::shared_ptr<Host::Impl>& h);
}  // namespace perf

}  // namespace p2p
