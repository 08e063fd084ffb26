// Package p2p, the node: the system's presence on the peer-to-peer network. One libp2p host with
// the node's Ed25519 identity, its transports and connection manager, the Kademlia DHT on the
// "/velk" prefix with the record namespaces of records.h, the gossip router with peer scoring and
// one joined handle and subscription per topic, the bootstrap loops, LAN discovery, the peer
// journal, peer exchange, the HTTPS seed list, the connectivity watchdog and the DHT refresh
// loop. NewNode builds all of it from the settings in one fixed order and returns it running;
// the daemon builds it once and keeps it for the life of the process.
//
// Runtime: every coroutine of the node runs on the io_context the caller gives (which may be run
// by several threads); the node's own loops run on one strand of it, so that Close ends them
// without racing their timers. The journal flush loop, the watchdog and the LAN service run on
// threads of their own. Every public method is safe to call from any thread. The node owns what
// it builds; Host, DHT, PubSub and Journal are shared so that callers may keep them, but they
// stop working after Close.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/p2p/journal.h"
#include "internal/p2p/records.h"
#include "internal/p2p/seeds.h"
#include "internal/p2p/topics.h"
#include "internal/p2p/watchdog.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/kad/dht.h"
#include "lib/libp2p/nat/natmap.h"
#include "lib/libp2p/pubsub/pubsub.h"

namespace boost::asio {
class io_context;
}

namespace velk::p2p {

namespace mdns {
class Service;
}
class PEXService;

// Application score of a peer for gossip peer scoring.
using AppScoreFunc = std::function<double(const mf::PeerId&)>;
using PeerScoreParamsFunc = std::function<libp2p::pubsub::PeerScoreParams(AppScoreFunc)>;
using PeerScoreThreshFunc = std::function<libp2p::pubsub::PeerScoreThresholds()>;

// One gossip message as subscribers see it.
struct NodeMessage {
  std::string Topic;
  std::string Data;
  std::string From;          // the author's peer ID text (its signature was checked)
  std::string ReceivedFrom;  // the delivering peer's ID text; this node's own for its messages
};

// One subscription of a joined topic. Next throws libp2p::Error once the subscription was
// cancelled or the node closed. Safe for concurrent use; one reader at a time.
class NodeSubscription {
 public:
  explicit NodeSubscription(std::shared_ptr<libp2p::pubsub::Subscription> sub)
      : sub_(std::move(sub)) {}
  boost::asio::awaitable<NodeMessage> Next();
  void Cancel() { sub_->Cancel(); }  // a pending Next fails; idempotent
  const std::string& Topic() const { return sub_->Topic(); }

 private:
  std::shared_ptr<libp2p::pubsub::Subscription> sub_;
};

// Intervals and hooks that tests shorten; the defaults are the node's real schedule.
struct NodeTuning {
  // Real wait of a bootstrap back-off step (the lines still name 5s, 10s, ... 5m0s).
  std::function<std::chrono::milliseconds(std::chrono::seconds)> BootstrapWait;
  std::chrono::milliseconds BootstrapDialTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds JournalFlushInterval{std::chrono::minutes(10)};
  std::chrono::milliseconds PEXFirstWait{std::chrono::seconds(30)};
  std::chrono::milliseconds PEXInterval{std::chrono::minutes(5)};
  std::chrono::milliseconds AutoRelayBootDelay{std::chrono::seconds(15)};
  bool HolePunching = true;  // off only for tests that look at a relayed connection itself
  // UPnP and NAT-PMP port mapping (off when both protocols are off).
  libp2p::nat::Options PortMapping;
  std::chrono::milliseconds AutoNATBootDelay{std::chrono::seconds(15)};
  bool AutoNATPrivateAddrs = false;  // also check (and serve checks of) private addresses
  // The refresh loop's three phases: pass interval and length of the phase (the last runs on).
  std::chrono::milliseconds RefreshPhase1Every{std::chrono::seconds(10)};
  std::chrono::milliseconds RefreshPhase1For{std::chrono::minutes(2)};
  std::chrono::milliseconds RefreshPhase2Every{std::chrono::minutes(2)};
  std::chrono::milliseconds RefreshPhase2For{std::chrono::minutes(10)};
  std::chrono::milliseconds RefreshPhase3Every{std::chrono::minutes(10)};
  WatchdogConfig Watchdog = DefaultWatchdogConfig();
  std::function<void(int status)> WatchdogExit;  // std::exit when empty
  std::vector<std::string> SeedURLs = kDefaultSeedURLs;
  SeedFetcherOptions Seeds;
  // LAN discovery: multicast port, group, interface address (any when empty), query interval.
  uint16_t MDNSPort = 5353;
  std::string MDNSGroup = "224.0.0.251";
  std::string MDNSInterface;
  std::chrono::milliseconds MDNSQueryInterval{std::chrono::seconds(10)};
};

// The process-wide registry the host's own metrics go to (served at "GET /metrics"); set it
// before NewNode. Without one the host's metrics are not registered anywhere.
void SetNetworkMetricsRegisterer(libp2p::MetricsRegisterer registerer);

struct ReachabilityCounts {
  int Reachable = 0, Unreachable = 0, Unknown = 0;
};

class Node;
// Applied in order to the fresh node after the host exists and before the DHT and gossip set-up.
using NodeOption = std::function<void(Node&)>;

NodeOption WithAppScoreFn(AppScoreFunc fn);
NodeOption WithKeyResolver(KeyResolver resolver);
// The validator of one DHT record namespace in place of the node's own (a feature's strict one).
NodeOption WithRecordValidator(std::string ns, std::shared_ptr<libp2p::kad::Validator> v);
NodeOption WithPeerScoring(PeerScoreParamsFunc params, PeerScoreThreshFunc thresholds);
// The folder of the peer journal, the seed cache and the watchdog's restart count; without it
// the settings' data-folder override, else the default data folder.
NodeOption WithDataDir(std::string dir);
// The orderly stop the watchdog runs before it ends the process (see SetOrderlyStop).
NodeOption WithOrderlyStop(std::function<void()> stop);
NodeOption WithTuning(NodeTuning tuning);

class Node : public std::enable_shared_from_this<Node> {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::shared_ptr<libp2p::Host> Host;
  std::shared_ptr<libp2p::kad::DHT> DHT;
  std::shared_ptr<libp2p::pubsub::GossipSub> PubSub;
  const config::Config* Config = nullptr;  // borrowed for the node's life
  AppScoreFunc AppScoreFn;                 // empty unless given by WithAppScoreFn
  PeerScoreParamsFunc PeerScoreParamsFn;   // empty unless given by WithPeerScoring
  PeerScoreThreshFunc PeerScoreThreshFn;
  std::shared_ptr<PeerJournal> Journal;

  // Adds one address to the advertised extras (once; equal addresses are listed once) and asks
  // the host to recompute and announce its addresses.
  void AddAdvertiseAddr(const mf::Multiaddr& addr);
  mf::PeerId PeerID() const;
  std::vector<mf::PeerId> ConnectedPeers() const;
  // Up to n connected peers other than this node, picked at random: the partners of one round
  // of a periodic sync.
  std::vector<mf::PeerId> RandomConnectedPeers(size_t n) const;
  // An open connection in the "connected" state; a limited (relayed-only) one does not count.
  bool IsConnected(const mf::PeerId& peer) const;

  // Joins and subscribes once; a second call returns the same subscription. A subscribe
  // failure keeps the joined handle, so a later call subscribes on it. Throws the router's
  // error.
  std::shared_ptr<NodeSubscription> JoinTopic(const std::string& name);
  // Cancels the topic's subscription and subscribes anew (joining when never joined).
  std::shared_ptr<NodeSubscription> ResubscribeTopic(const std::string& name);
  // Publishes on a joined topic. Throws velk::Error "not subscribed to topic %s" when the
  // topic was never joined here, or the router's error.
  void Publish(const std::string& name, std::string data);
  // A publish function for a feature's gossip: it holds the node weakly, since the node must
  // not outlive the io_context the daemon stops it on, and does nothing once the node is gone.
  static std::function<void(const std::string& topic, const std::string& data)> WeakPublisher(
      const std::shared_ptr<Node>& node);
  // The joined handle, or null.
  std::shared_ptr<libp2p::pubsub::Topic> Topic(const std::string& name) const;

  // Starts one retry loop per bootstrap peer of the settings (re-read on every call), except
  // for peers whose loop still runs. Returns at once.
  void connectBootstrapPeers();

  // How many of the host's own addresses the reachability checks found reachable, unreachable
  // and undecided; nullopt when the node runs no such checks.
  std::optional<ReachabilityCounts> ConfirmedAddrs() const;

  // The orderly stop the watchdog's last level runs before ending the process with status 75.
  void SetOrderlyStop(std::function<void()> stop);
  Watchdog* watchdog() const;
  // The folder of the journal, the seed cache and the watchdog's restart count.
  const std::string& DataDir() const;

  // Ends the node's loops, flushes the journal, closes LAN discovery, the DHT and the host.
  // Idempotent; never throws.
  void Close();

  struct Impl;
  Impl& impl() const { return *impl_; }
  std::shared_ptr<Impl> impl_shared() const { return impl_; }
  explicit Node(boost::asio::io_context& ioc);  // use NewNode

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds and starts the node. Throws velk::Error: "invalid listen addr %q: %w", "invalid
// announce addr %q: %w", "create libp2p host: %w", "setup DHT: %w", "setup PubSub: %w"; on
// failure nothing of the node keeps running. Bootstrap, LAN discovery and topic-join failures
// are printed and do not fail it. With connection_loops, TCP connections run on those loops
// (which must outlive the node; see libp2p::EventLoops), else on ioc.
std::shared_ptr<Node> NewNode(boost::asio::io_context& ioc, const libp2p::PrivateKey& private_key,
                              const config::Config& cfg, std::vector<NodeOption> options = {},
                              libp2p::EventLoops* connection_loops = nullptr);

}  // namespace velk::p2p
