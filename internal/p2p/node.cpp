#include "internal/p2p/node.h"

#include "internal/p2p/iwtransport/iwtransport.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/p2p/bootstrap.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/mdns_service.h"
#include "internal/p2p/pex.h"
#include "lib/libp2p/protocol/autonat/autonat.h"
#include "lib/libp2p/protocol/dcutr/dcutr.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/transport/quic/quic.h"

namespace velk::p2p {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::milliseconds;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

std::mutex g_metrics_mu;
libp2p::MetricsRegisterer g_metrics;

}  // namespace

void SetNetworkMetricsRegisterer(libp2p::MetricsRegisterer r) {
  std::lock_guard lock(g_metrics_mu);
  g_metrics = std::move(r);
}

awaitable<NodeMessage> NodeSubscription::Next() {
  auto m = co_await sub_->Next();
  co_return NodeMessage{.Topic = std::move(m.Topic),
                        .Data = std::move(m.Data),
                        .From = m.From.ToString(),
                        .ReceivedFrom = m.ReceivedFrom.ToString()};
}

struct Node::Impl {
  explicit Impl(asio::io_context& io) : ioc(io), strand(asio::make_strand(io)) {}

  asio::io_context& ioc;
  Strand strand;
  // The node context: set and read on the strand only, as are the timers of its sleeps.
  bool done = false;
  std::set<asio::steady_timer*> timers;
  std::atomic<bool> closed{false};

  KeyResolver key_resolver;
  std::vector<std::pair<std::string, std::shared_ptr<libp2p::kad::Validator>>> record_validators;
  std::optional<std::string> data_dir_option;
  std::string data_dir;
  NodeTuning tuning;
  std::mutex stop_mu;
  std::function<void()> orderly_stop;

  std::vector<mf::Multiaddr> announce;
  bool advertise_all = false;
  std::shared_ptr<std::vector<mf::Multiaddr>> extra =
      std::make_shared<std::vector<mf::Multiaddr>>();
  std::shared_ptr<std::shared_mutex> extra_mu = std::make_shared<std::shared_mutex>();

  std::unique_ptr<TopicTable<libp2p::pubsub::Topic, NodeSubscription>> topics;
  BootstrapLoops loops;
  std::unique_ptr<mdns::Service> mdns_service;
  std::shared_ptr<PEXService> pex;
  std::unique_ptr<SeedFetcher> seeds;
  std::unique_ptr<Watchdog> watchdog;
  libp2p::EventBus::Subscription conn_sub;
  libp2p::EventBus::Subscription reach_sub;  // host reachability -> DHT mode
  // Relay parts the settings asked for (the host options "relay transport", "relay service"
  // and "auto-relay"); made once the host exists.
  bool want_relay_client = false;
  std::optional<libp2p::relay::Resources> relay_resources;
  std::vector<libp2p::AddrInfo> autorelay_peers;
  std::shared_ptr<libp2p::relay::Client> relay_client;
  std::shared_ptr<libp2p::relay::Service> relay_service;
  std::shared_ptr<libp2p::relay::AutoRelay> autorelay;
  bool want_portmap = false;  // the host option "nat port mapping"
  std::shared_ptr<libp2p::nat::PortMapper> portmap;
  bool want_holepunch = false;  // the host option "hole punching"
  std::shared_ptr<libp2p::dcutr::Service> holepunch;
  bool want_autonat = false;  // the host option "autonat v2"
  std::shared_ptr<libp2p::autonat::Server> autonat_server;
  std::shared_ptr<libp2p::autonat::Client> autonat_client;
  std::shared_ptr<libp2p::autonat::AutoNAT> autonat;

  // Waits d on the strand; false when the node context ended first (or had ended).
  awaitable<bool> Sleep(milliseconds d) {
    if (done) co_return false;
    asio::steady_timer t(strand, d);
    timers.insert(&t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timers.erase(&t);
    co_return !done;
  }

  void CancelContext(std::shared_ptr<Impl> self) {
    asio::post(strand, [self] {
      self->done = true;
      for (auto* t : self->timers) t->cancel();
    });
  }
};

// ------------------------------------------------------------------ options

NodeOption WithAppScoreFn(AppScoreFunc fn) {
  return [fn = std::move(fn)](Node& n) { n.AppScoreFn = fn; };
}
NodeOption WithKeyResolver(KeyResolver resolver) {
  return [r = std::move(resolver)](Node& n) { n.impl().key_resolver = r; };
}
NodeOption WithRecordValidator(std::string ns, std::shared_ptr<libp2p::kad::Validator> v) {
  return [ns = std::move(ns), v = std::move(v)](Node& n) {
    n.impl().record_validators.emplace_back(ns, v);
  };
}
NodeOption WithPeerScoring(PeerScoreParamsFunc params, PeerScoreThreshFunc thresholds) {
  return [params = std::move(params), thresholds = std::move(thresholds)](Node& n) {
    n.PeerScoreParamsFn = params;
    n.PeerScoreThreshFn = thresholds;
  };
}
NodeOption WithDataDir(std::string dir) {
  return [dir = std::move(dir)](Node& n) { n.impl().data_dir_option = dir; };
}
NodeOption WithOrderlyStop(std::function<void()> stop) {
  return [stop = std::move(stop)](Node& n) { n.SetOrderlyStop(stop); };
}
NodeOption WithTuning(NodeTuning tuning) {
  return [tuning = std::move(tuning)](Node& n) { n.impl().tuning = tuning; };
}

// ------------------------------------------------------------------ host options

namespace {

// What the host options are made from (steps 2 to 5 of the construction).
struct HostPlan {
  const libp2p::PrivateKey* key = nullptr;
  const config::Config* cfg = nullptr;
  std::vector<mf::Multiaddr> listen;
  std::vector<mf::Multiaddr> announce;
  std::vector<PeerAddr> relay_candidates;
  bool advertise_all = false;
  std::shared_ptr<std::vector<mf::Multiaddr>> extra;
  std::shared_ptr<std::shared_mutex> extra_mu;
  Node::Impl* node = nullptr;  // receives what can be made only once the host exists
};

// The relay service's resources: the stack's defaults with the node's four changes.
libp2p::relay::Resources NodeRelayResources() {
  libp2p::relay::Resources r;
  r.CircuitLimit = libp2p::relay::Limit{std::chrono::hours(24), 1ull << 30};
  r.MaxReservations = 1024;
  r.MaxCircuits = 256;
  r.MaxReservationsPerIP = 64;
  return r;
}

// One entry of the host option list, in the order the host gets them. An entry whose apply is
// empty names a transport or service the stack does not provide yet; it is skipped, so adding
// it later is filling in one function here.
struct HostOptionEntry {
  const char* name;
  std::function<bool(const HostPlan&)> wanted;  // always when empty
  std::function<void(const HostPlan&, libp2p::HostOptions&)> apply;
};

bool Always(const HostPlan&) { return true; }

const std::vector<HostOptionEntry>& HostOptionList() {
  static const std::vector<HostOptionEntry> list = {
      {"identity", Always, [](const HostPlan& p, libp2p::HostOptions& o) { o.Identity = *p.key; }},
      {"listen addresses", Always,
       [](const HostPlan& p, libp2p::HostOptions& o) { o.ListenAddrs = p.listen; }},
      // Noise ("/noise") is the stack's one security protocol.
      {"security noise", Always, [](const HostPlan&, libp2p::HostOptions&) {}},
      {"transport tcp", Always,
       [](const HostPlan&, libp2p::HostOptions& o) { o.EnableTCP = true; }},
      {"transport quic-v1", Always,
       [](const HostPlan&, libp2p::HostOptions& o) { o.EnableQUIC = true; }},
      {"transport websocket", Always,
       [](const HostPlan&, libp2p::HostOptions& o) { o.EnableWebSocket = true; }},
      {"nat port mapping", Always,
       [](const HostPlan& p, libp2p::HostOptions&) { p.node->want_portmap = true; }},
      {"hole punching", Always,
       [](const HostPlan& p, libp2p::HostOptions&) { p.node->want_holepunch = true; }},
      {"autonat v2", Always,
       [](const HostPlan& p, libp2p::HostOptions&) { p.node->want_autonat = true; }},
      // Overlay addresses are a late fallback behind every direct address.
      {"dial ranker", Always,
       [](const HostPlan&, libp2p::HostOptions& o) { o.Ranker = iwtransport::VelkOverlayRanker; }},
      {"metrics registerer", Always,
       [](const HostPlan&, libp2p::HostOptions& o) {
         std::lock_guard lock(g_metrics_mu);
         o.Metrics = g_metrics;
       }},
      {"ping", Always, [](const HostPlan&, libp2p::HostOptions& o) { o.EnablePing = true; }},
      {"transport webrtc-direct", [](const HostPlan& p) { return p.cfg->WebRTCDirectEnabled; },
       nullptr},
      {"connection manager", Always,
       [](const HostPlan& p, libp2p::HostOptions& o) {
         auto [low, high] = ConnManagerWaterMarks(p.cfg->MaxConnections);
         if (high <= 0 || low > high) return;  // cannot be made: left out
         o.ConnManager = libp2p::ConnManagerOptions{
             .LowWater = low, .HighWater = high, .GracePeriod = std::chrono::seconds(60)};
       }},
      {"address factory", Always,
       [](const HostPlan& p, libp2p::HostOptions& o) {
         o.AddrFactory = [extra = p.extra, mu = p.extra_mu, announce = p.announce,
                          all = p.advertise_all](std::vector<mf::Multiaddr> host_addrs) {
           std::vector<mf::Multiaddr> extras;
           {
             std::shared_lock lock(*mu);
             extras = *extra;
           }
           return AdvertisedAddrs(host_addrs, announce, extras, all);
         };
       }},
      // Both may be given; the later (public) is then the one in force.
      {"forced reachability private", [](const HostPlan& p) { return p.cfg->ForcePrivate; },
       [](const HostPlan&, libp2p::HostOptions& o) {
         o.ForceReachability = libp2p::Reachability::kPrivate;
       }},
      {"forced reachability public", [](const HostPlan& p) { return p.cfg->ForcePublic; },
       [](const HostPlan&, libp2p::HostOptions& o) {
         o.ForceReachability = libp2p::Reachability::kPublic;
       }},
      {"relay transport", [](const HostPlan& p) { return p.cfg->RelayEnabled; },
       [](const HostPlan& p, libp2p::HostOptions&) { p.node->want_relay_client = true; }},
      {"relay service", [](const HostPlan& p) { return p.cfg->RelayEnabled; },
       [](const HostPlan& p, libp2p::HostOptions&) {
         p.node->relay_resources = NodeRelayResources();
       }},
      {"auto-relay",
       [](const HostPlan& p) { return p.cfg->RelayEnabled && !p.relay_candidates.empty(); },
       [](const HostPlan& p, libp2p::HostOptions&) {
         for (const auto& c : p.relay_candidates)
           p.node->autorelay_peers.push_back(libp2p::AddrInfo{c.ID, c.Addrs});
       }},
  };
  return list;
}

// Listen addresses of transports the stack does not have yet would make the host refuse to
// start; they are left out with a line until those transports exist.
bool TransportAvailable(const mf::Multiaddr& a) {
  std::string s = a.ToString();
  if (libp2p::quic::IsQuicAddr(a)) return true;
  for (const char* p : {"/quic", "/webrtc", "/webtransport", "/p2p-circuit"}) {
    if (s.find(p) != std::string::npos) return false;
  }
  return true;
}

bool HasPrefixContaining(const std::vector<std::string>& addrs, std::string_view prefix) {
  for (const auto& a : addrs) {
    if (a.rfind(prefix, 0) == 0 && a.find("/webrtc-direct") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------------ node

Node::Node(asio::io_context& ioc) : impl_(std::make_shared<Impl>(ioc)) {}

Node::~Node() { Close(); }

const std::string& Node::DataDir() const { return impl_->data_dir; }
Watchdog* Node::watchdog() const { return impl_->watchdog.get(); }

std::optional<ReachabilityCounts> Node::ConfirmedAddrs() const {
  if (!impl_->autonat) return std::nullopt;
  auto c = impl_->autonat->Counts();
  return ReachabilityCounts{c.Reachable, c.Unreachable, c.Unknown};
}

void Node::SetOrderlyStop(std::function<void()> stop) {
  std::lock_guard lock(impl_->stop_mu);
  impl_->orderly_stop = std::move(stop);
}

void Node::AddAdvertiseAddr(const mf::Multiaddr& addr) {
  if (!impl_->extra || !impl_->extra_mu) return;
  {
    std::unique_lock lock(*impl_->extra_mu);
    for (const auto& a : *impl_->extra) {
      if (a.Bytes() == addr.Bytes()) return;
    }
    impl_->extra->push_back(addr);
  }
  if (Host) Host->Events().Emit(libp2p::EvtLocalAddressesUpdated{true, {}, {}});
}

mf::PeerId Node::PeerID() const { return Host->ID(); }

std::vector<mf::PeerId> Node::ConnectedPeers() const { return Host->Peers(); }

std::vector<mf::PeerId> Node::RandomConnectedPeers(size_t n) const {
  std::vector<mf::PeerId> peers = Host->Peers();
  std::erase(peers, Host->ID());
  std::shuffle(peers.begin(), peers.end(), std::mt19937_64(std::random_device{}()));
  if (peers.size() > n) peers.resize(n);
  return peers;
}

bool Node::IsConnected(const mf::PeerId& peer) const {
  return Host->PeerConnectedness(peer) == libp2p::Connectedness::kConnected;
}

std::shared_ptr<NodeSubscription> Node::JoinTopic(const std::string& name) {
  return impl_->topics->JoinTopic(name);
}

std::shared_ptr<NodeSubscription> Node::ResubscribeTopic(const std::string& name) {
  return impl_->topics->ResubscribeTopic(name);
}

std::function<void(const std::string&, const std::string&)> Node::WeakPublisher(
    const std::shared_ptr<Node>& node) {
  std::weak_ptr<Node> weak = node;
  return [weak](const std::string& topic, const std::string& data) {
    if (auto n = weak.lock()) n->Publish(topic, data);
  };
}

void Node::Publish(const std::string& name, std::string data) {
  auto topic = impl_->topics->Topic(name);
  if (!topic) throw Error(NotSubscribedText(name));
  topic->Publish(std::move(data));
}

std::shared_ptr<libp2p::pubsub::Topic> Node::Topic(const std::string& name) const {
  return impl_->topics->Topic(name);
}

namespace {

awaitable<void> BootstrapRetryLoop(std::shared_ptr<Node> n, PeerAddr peer) {
  Node::Impl& im = n->impl();
  std::chrono::seconds backoff(5);
  std::string short_id = ShortPeerID(peer.ID);
  for (;;) {
    std::optional<std::string> err;
    // A named value: g++ 12 mishandles temporaries passed by reference into a coroutine.
    libp2p::AddrInfo info{peer.ID, peer.Addrs};
    try {
      co_await n->Host->Connect(info, im.tuning.BootstrapDialTimeout);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (im.done) break;
    if (!err) {
      log::Linef("[p2p] bootstrap {}: connected", short_id);
      n->Host->ConnMgr().Protect(peer.ID, "bootstrap");
      break;
    }
    log::Linef("[p2p] bootstrap {}: {} (retry in {})", short_id, *err, FormatBackoff(backoff));
    milliseconds wait = im.tuning.BootstrapWait ? im.tuning.BootstrapWait(backoff) : backoff;
    if (!co_await im.Sleep(wait)) break;
    backoff = NextBackoff(backoff);
  }
  im.loops.Done(peer.ID);
}

// One routing-table refresh; the error text, or nullopt.
awaitable<std::optional<std::string>> TryBootstrap(std::shared_ptr<libp2p::kad::DHT> dht) {
  try {
    co_await dht->Bootstrap();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

awaitable<void> BoundedDHTBootstrap(std::shared_ptr<Node> n, milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  Node::Impl& im = n->impl();
  if (!n->DHT || im.done) co_return;
  asio::steady_timer t(im.strand, timeout);
  boost::system::error_code ec;
  auto r = co_await (TryBootstrap(n->DHT) ||
                     t.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (r.index() != 0 || im.done) co_return;  // the time-out ended it: not worth a line
  if (auto err = std::get<0>(r)) log::Linef("[p2p] DHT bootstrap: {}", *err);
}

void RecoverIfEmpty(const std::shared_ptr<Node>& n) {
  if (!n->DHT || n->DHT->RoutingTableSize() > 0 || !n->Host->Peers().empty()) return;
  log::Line("[p2p] routing table empty, reconnecting bootstrap peers");
  n->connectBootstrapPeers();
}

awaitable<void> DHTRefreshLoop(std::shared_ptr<Node> n) {
  Node::Impl& im = n->impl();
  const NodeTuning& t = im.tuning;
  struct Phase {
    milliseconds every, length, timeout;
    bool aggressive;
  };
  const Phase phases[] = {
      {t.RefreshPhase1Every, t.RefreshPhase1For, std::chrono::seconds(10), true},
      {t.RefreshPhase2Every, t.RefreshPhase2For, std::chrono::seconds(30), false},
      {t.RefreshPhase3Every, milliseconds::max(), std::chrono::seconds(60), false},
  };
  for (const auto& ph : phases) {
    auto start = std::chrono::steady_clock::now();
    for (int k = 1;; k++) {
      auto due = start + ph.every * k;
      if (ph.length != milliseconds::max() && due > start + ph.length) break;
      auto wait = std::chrono::duration_cast<milliseconds>(due - std::chrono::steady_clock::now());
      if (!co_await im.Sleep(std::max(wait, milliseconds(0)))) co_return;
      co_await BoundedDHTBootstrap(n, ph.timeout);
      if (im.done) co_return;
      RecoverIfEmpty(n);
      if (ph.aggressive) {
        size_t peers = n->Host->Peers().size();
        if (peers > 0) log::Linef("[p2p] DHT aggressive: {} peers found", peers);
      }
    }
  }
}

// A dial whose outcome goes to done (may be empty); never throws.
awaitable<void> DialPeer(std::shared_ptr<libp2p::Host> host, libp2p::AddrInfo info,
                         milliseconds timeout, std::function<void(bool, std::string)> done) {
  std::string err;
  try {
    co_await host->Connect(info, timeout);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (done) done(err.empty(), err);
}

std::vector<mf::Multiaddr> MDNSAddrs(const std::shared_ptr<libp2p::Host>& host) {
  auto addrs = host->Addrs();
  std::vector<mf::Multiaddr> out;
  for (auto& a : addrs) {
    if (a.ToString().find("/p2p-circuit") == std::string::npos) out.push_back(std::move(a));
  }
  return out;
}

void HandlePeerFound(std::weak_ptr<Node> weak, const mdns::FoundPeer& found) {
  auto n = weak.lock();
  if (!n || n->impl().closed) return;
  if (found.ID == n->PeerID()) return;
  std::string short_form = mdns::ShortPeerForm(found.ID);
  log::Linef("[mdns] discovered LAN peer: {}", short_form);
  asio::co_spawn(
      n->impl().ioc,
      DialPeer(n->Host, libp2p::AddrInfo{found.ID, found.Addrs}, std::chrono::seconds(10),
               [short_form](bool ok, std::string err) {
                 if (!ok) log::Linef("[mdns] connect {}: {}", short_form, err);
               }),
      asio::detached);
}

}  // namespace

void Node::connectBootstrapPeers() {
  if (impl_->closed || !Config) return;
  auto self = shared_from_this();
  for (auto& p : ParseBootstrapPeers(Config->BootstrapPeers, Host->ID())) {
    // One loop per peer: a restart while the loop still dials would only double the dials.
    if (!impl_->loops.TryStart(p.ID)) continue;
    asio::co_spawn(impl_->strand, BootstrapRetryLoop(self, std::move(p)), asio::detached);
  }
}

void Node::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->CancelContext(impl_);
  if (impl_->watchdog) impl_->watchdog->Stop();
  impl_->conn_sub.Close();
  impl_->reach_sub.Close();
  if (Journal) Journal->Close();
  if (impl_->mdns_service) impl_->mdns_service->Close();
  if (impl_->autorelay) impl_->autorelay->Close();
  if (impl_->portmap) impl_->portmap->Close();  // deletes the mappings on the gateway
  if (impl_->holepunch) impl_->holepunch->Close();
  if (impl_->autonat) impl_->autonat->Close();
  if (impl_->autonat_client) impl_->autonat_client->Close();
  if (impl_->autonat_server) impl_->autonat_server->Close();
  if (impl_->relay_service) impl_->relay_service->Close();
  if (impl_->relay_client) impl_->relay_client->Close();
  if (DHT) DHT->Close();
  if (PubSub) PubSub->Close();
  if (Host) {
    Host->RemoveStreamHandler(kPEXProtocol);
    Host->Close();
  }
}

// ------------------------------------------------------------------ construction

namespace {

// The relay, hole-punching and reachability parts the host options asked for, over the host that
// exists now.
void StartRelay(Node& n) {
  auto& im = n.impl();
  if (im.want_relay_client) im.relay_client = libp2p::relay::Client::Install(n.Host);
  if (im.relay_resources)
    im.relay_service = libp2p::relay::Service::Start(n.Host, *im.relay_resources);
  if (!im.autorelay_peers.empty()) {
    libp2p::relay::AutoRelayOptions o;  // the stack's defaults are the node's values
    o.BootDelay = im.tuning.AutoRelayBootDelay;
    im.autorelay = libp2p::relay::AutoRelay::Start(
        n.Host, libp2p::relay::StaticPeerSource(im.autorelay_peers), o);
  }
  if (im.want_portmap && (im.tuning.PortMapping.UPnP || im.tuning.PortMapping.NATPMP))
    im.portmap = libp2p::nat::PortMapper::Start(n.Host, im.tuning.PortMapping);
  if (im.want_holepunch && im.tuning.HolePunching)
    im.holepunch = libp2p::dcutr::Service::Start(n.Host);
  if (im.want_autonat) {
    libp2p::autonat::ServerOptions so;
    so.AllowPrivateAddrs = im.tuning.AutoNATPrivateAddrs;
    im.autonat_server = libp2p::autonat::Server::Start(n.Host, so);
    im.autonat_client = libp2p::autonat::Client::Start(n.Host);
    libp2p::autonat::AutoNATOptions o;
    o.BootDelay = im.tuning.AutoNATBootDelay;
    o.AllowPrivateAddrs = im.tuning.AutoNATPrivateAddrs;
    im.autonat = libp2p::autonat::AutoNAT::Start(n.Host, im.autonat_client, o);
  }
}

void SetupDHT(Node& n) {
  libp2p::kad::Options o;
  o.ProtocolPrefix = "/velk";
  o.DHTMode = libp2p::kad::Mode::kAutoServer;
  auto validator = MakeRecordValidator(n.impl().key_resolver);
  for (const auto& [ns, v] : n.impl().record_validators) validator->Add(ns, v);
  o.RecordValidator = validator;
  n.DHT = libp2p::kad::DHT::New(n.impl().ioc, n.Host, o);
  // The host's reachability (forced by the settings, or learnt later) decides the automatic
  // mode: a privately reachable node is a client. The event is sticky, so a forced value given
  // at host creation arrives here at once.
  std::weak_ptr<libp2p::kad::DHT> dht = n.DHT;
  n.impl().reach_sub = n.Host->Events().SubscribeTo<libp2p::EvtLocalReachabilityChanged>(
      [dht](const libp2p::EvtLocalReachabilityChanged& e) {
        if (e.Reachability == libp2p::Reachability::kUnknown) return;
        if (auto d = dht.lock())
          d->SetReachability(e.Reachability == libp2p::Reachability::kPrivate);
      });
}

libp2p::pubsub::PeerScoreParams FallbackScoreParams(AppScoreFunc app) {
  libp2p::pubsub::PeerScoreParams p;
  p.AppSpecificScore = std::move(app);
  p.AppSpecificWeight = 0;
  p.TopicScoreCap = 0;
  p.IPColocationFactorWeight = -5;
  p.IPColocationFactorThreshold = 3;
  p.BehaviourPenaltyWeight = 0;
  p.BehaviourPenaltyThreshold = 0;
  p.BehaviourPenaltyDecay = 0;
  p.DecayInterval = std::chrono::minutes(1);
  p.DecayToZero = 0.01;
  p.RetainScore = libp2p::Clock::duration(0);
  return p;
}

libp2p::pubsub::PeerScoreThresholds FallbackThresholds() {
  libp2p::pubsub::PeerScoreThresholds t;
  t.GossipThreshold = -100;
  t.PublishThreshold = -200;
  t.GraylistThreshold = -300;
  t.AcceptPXThreshold = 0;
  t.OpportunisticGraftThreshold = 5;
  return t;
}

void SetupPubSub(Node& n) {
  AppScoreFunc app = n.AppScoreFn ? n.AppScoreFn : [](const mf::PeerId&) { return 0.0; };
  libp2p::pubsub::Options o;
  o.Params.FloodPublish = true;  // signatures are always strict in our router
  o.ScoreParams = n.PeerScoreParamsFn ? n.PeerScoreParamsFn(app) : FallbackScoreParams(app);
  o.Thresholds = n.PeerScoreThreshFn ? n.PeerScoreThreshFn() : FallbackThresholds();
  n.PubSub = libp2p::pubsub::GossipSub::New(n.impl().ioc, n.Host, o);
  std::weak_ptr<libp2p::pubsub::GossipSub> ps = n.PubSub;
  n.impl().topics = std::make_unique<TopicTable<libp2p::pubsub::Topic, NodeSubscription>>(
      [ps](const std::string& name) {
        auto router = ps.lock();
        if (!router) throw libp2p::Error(libp2p::Errc::kClosed, "pubsub closed");
        return router->Join(name);
      },
      [](libp2p::pubsub::Topic& t) { return std::make_shared<NodeSubscription>(t.Subscribe()); },
      [](NodeSubscription& s) { s.Cancel(); });
}

void StartWatchdog(const std::shared_ptr<Node>& n) {
  Node::Impl& im = n->impl();
  std::weak_ptr<Node> weak = n;
  auto host = n->Host;
  asio::io_context& ioc = im.ioc;
  WatchdogHooks h;
  h.ConnectedPeers = [host] { return host->Peers().size(); };
  h.ConnectBootstrap = [weak] {
    if (auto n = weak.lock()) n->connectBootstrapPeers();
  };
  h.DHTBootstrap = [weak] {
    auto n = weak.lock();
    if (!n || n->impl().closed) return;
    asio::co_spawn(n->impl().strand, BoundedDHTBootstrap(n, std::chrono::seconds(60)),
                   asio::detached);
  };
  h.DialAsync = [host, &ioc](const mf::PeerId& p, const std::vector<mf::Multiaddr>& addrs,
                             std::function<void(bool)> done) {
    asio::co_spawn(ioc,
                   DialPeer(host, libp2p::AddrInfo{p, addrs}, std::chrono::seconds(10),
                            [done](bool ok, std::string) {
                              if (done) done(ok);
                            }),
                   asio::detached);
  };
  h.DialWait = [host, &ioc](const mf::PeerId& p, const std::vector<mf::Multiaddr>& addrs) {
    auto ok = std::make_shared<std::atomic<bool>>(false);
    auto f = asio::co_spawn(ioc,
                            DialPeer(host, libp2p::AddrInfo{p, addrs}, std::chrono::seconds(10),
                                     [ok](bool r, std::string) { *ok = r; }),
                            asio::use_future);
    // The dial has its own 10-second limit; the wait is bounded too, so a stopped io_context
    // cannot hold the watchdog for ever.
    f.wait_for(std::chrono::seconds(15));
    return ok->load();
  };
  h.ProtectSeed = [host](const mf::PeerId& p) { host->ConnMgr().Protect(p, "seed"); };
  h.OrderlyStop = [weak] {
    auto n = weak.lock();
    if (!n) return;
    std::function<void()> stop;
    {
      std::lock_guard lock(n->impl().stop_mu);
      stop = n->impl().orderly_stop;
    }
    // The daemon's stop closes the node among everything else; without one the node closes
    // itself, which flushes the journal.
    if (stop) {
      stop();
    } else {
      n->Close();
    }
    if (n->Journal) n->Journal->Flush();
  };
  h.Exit = im.tuning.WatchdogExit;
  im.watchdog = std::make_unique<Watchdog>(std::move(h), n->Journal.get(), im.seeds.get(),
                                           im.data_dir, im.tuning.Watchdog);
  im.watchdog->Start();
}

// Steps 11 to 19: nothing here fails the start-up.
void StartServices(const std::shared_ptr<Node>& n) {
  Node::Impl& im = n->impl();
  const config::Config& cfg = *n->Config;
  n->Journal = std::make_shared<PeerJournal>(im.data_dir);
  n->Journal->StartFlushLoop(im.tuning.JournalFlushInterval);

  // Made before the connection events are followed: a connection that peer exchange opened is
  // remembered with the source "pex", any other with "dht".
  im.pex = std::make_shared<PEXService>(n->Host, n->Journal.get(), im.ioc.get_executor());
  std::weak_ptr<PeerJournal> journal = n->Journal;
  std::weak_ptr<libp2p::Host> host_weak = n->Host;
  std::weak_ptr<PEXService> pex_weak = im.pex;
  im.conn_sub = n->Host->Events().SubscribeTo<libp2p::EvtNewConnection>(
      [journal, host_weak, pex_weak](const libp2p::EvtNewConnection& e) {
        auto j = journal.lock();
        auto h = host_weak.lock();
        if (!j || !h) return;
        auto pex = pex_weak.lock();
        const char* source = pex && pex->Dialling(e.Conn.RemotePeer) ? "pex" : "dht";
        j->RecordConnected(e.Conn.RemotePeer, h->PeerStore().Addrs(e.Conn.RemotePeer), source);
      });
  // Dialled only now that connections are followed: one that is up before would never reach
  // the journal.
  n->connectBootstrapPeers();
  for (const auto& p : n->Journal->BestPeers(20)) {
    asio::co_spawn(im.ioc,
                   DialPeer(n->Host, libp2p::AddrInfo{p.ID, p.Addrs}, std::chrono::seconds(10), {}),
                   asio::detached);
  }

  mdns::ServiceOptions mo;
  mo.Service = mdns::kServiceName;
  mo.Self = n->PeerID();
  mo.Addrs = [host_weak] {
    auto h = host_weak.lock();
    return h ? MDNSAddrs(h) : std::vector<mf::Multiaddr>{};
  };
  std::weak_ptr<Node> weak = n;
  mo.OnPeer = [weak](const mdns::FoundPeer& p) { HandlePeerFound(weak, p); };
  mo.Port = im.tuning.MDNSPort;
  mo.Group = im.tuning.MDNSGroup;
  mo.Interface = im.tuning.MDNSInterface;
  mo.QueryInterval = im.tuning.MDNSQueryInterval;
  im.mdns_service = mdns::StartLANDiscovery(cfg.MDNSEnabledOrDefault(), std::move(mo));

  n->Host->SetStreamHandler(kPEXProtocol, im.pex->Handler());
  auto impl = n->impl_shared();
  asio::co_spawn(im.strand,
                 im.pex->Start([impl](milliseconds d) { return impl->Sleep(d); },
                               im.tuning.PEXFirstWait, im.tuning.PEXInterval),
                 asio::detached);

  // The "seed_urls" setting replaces the built-in list; an empty one leaves the watchdog
  // without a seed fetcher.
  const auto& seed_urls = cfg.SeedURLs ? *cfg.SeedURLs : im.tuning.SeedURLs;
  if (!seed_urls.empty()) {
    im.seeds = std::make_unique<SeedFetcher>(seed_urls, im.data_dir, im.tuning.Seeds);
  }
  StartWatchdog(n);

  asio::co_spawn(im.strand, DHTRefreshLoop(n), asio::detached);

  for (const auto& t : cfg.TopicsAutoJoin) {
    try {
      n->JoinTopic(t);
    } catch (const std::exception& e) {
      log::Linef("[p2p] warning: join topic {}: {}", t, e.what());
    }
  }
}

}  // namespace

std::shared_ptr<Node> NewNode(asio::io_context& ioc, const libp2p::PrivateKey& private_key,
                              const config::Config& cfg, std::vector<NodeOption> options,
                              libp2p::EventLoops* connection_loops) {
  HostPlan plan;
  plan.key = &private_key;
  plan.cfg = &cfg;

  std::vector<std::string> listen_texts = cfg.ListenAddrs;
  for (const auto& s : listen_texts) {
    try {
      (void)mf::Multiaddr::Parse(s);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "invalid listen addr {}: ", Quote(s));
    }
  }
  if (cfg.WebRTCDirectEnabled) {
    if (!HasPrefixContaining(listen_texts, "/ip4/"))
      listen_texts.push_back("/ip4/0.0.0.0/udp/0/webrtc-direct");
    if (!HasPrefixContaining(listen_texts, "/ip6/"))
      listen_texts.push_back("/ip6/::/udp/0/webrtc-direct");
  }
  for (const auto& s : listen_texts) {
    auto a = mf::Multiaddr::Parse(s);
    if (TransportAvailable(a)) {
      plan.listen.push_back(std::move(a));
    } else {
      log::Linef("[p2p] listen {}: transport not available yet (skipped)", s);
    }
  }
  for (const auto& s : cfg.AnnounceAddrs) {
    try {
      plan.announce.push_back(mf::Multiaddr::Parse(s));
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "invalid announce addr {}: ", Quote(s));
    }
  }
  plan.relay_candidates = ParseBootstrapPeers(cfg.BootstrapPeers, mf::PeerId{});
  const char* all = std::getenv("VELK_ADVERTISE_ALL");
  plan.advertise_all = all != nullptr && std::string_view(all) == "1";

  auto node = std::make_shared<Node>(ioc);
  Node::Impl& im = node->impl();
  plan.extra = im.extra;
  plan.extra_mu = im.extra_mu;
  plan.node = &im;
  im.announce = plan.announce;
  im.advertise_all = plan.advertise_all;

  libp2p::HostOptions ho;
  for (const auto& entry : HostOptionList()) {
    if (entry.wanted && !entry.wanted(plan)) continue;
    if (std::string_view(entry.name) == "forced reachability private")
      log::Line("[p2p] ForceReachabilityPrivate enabled");
    if (entry.apply) entry.apply(plan, ho);
  }
  if (cfg.PreferRelay) {
    iwtransport::SetPreferRelay(true);
    log::Line("[p2p] dial-ranker: prefer_relay=true (K8s mode)");
  }
  ho.Log = [](std::string_view line) { log::Line(line); };
  ho.ConnectionLoops = connection_loops;

  try {
    node->Host = libp2p::Host::New(ioc, std::move(ho));
  } catch (const std::exception& e) {
    node->impl().closed = true;
    throw Error::Wrap("create libp2p host", e);
  }
  ServeAllowedOnLimitedConns(*node->Host);
  node->Config = &cfg;
  for (auto& opt : options) {
    if (opt) opt(*node);
  }
  StartRelay(*node);
  im.data_dir = im.data_dir_option             ? *im.data_dir_option
                : !cfg.DataDirOverride.empty() ? cfg.DataDirOverride
                                               : config::DataDir();

  try {
    SetupDHT(*node);
  } catch (const std::exception& e) {
    node->Close();
    throw Error::Wrap("setup DHT", e);
  }
  // The first bootstrap pass: the routing table is still empty here (no connection exists
  // yet), so it cannot fail and is not waited for.
  asio::co_spawn(im.strand, BoundedDHTBootstrap(node, std::chrono::seconds(60)), asio::detached);
  try {
    SetupPubSub(*node);
  } catch (const std::exception& e) {
    node->Close();
    throw Error::Wrap("setup PubSub", e);
  }
  try {
    StartServices(node);
  } catch (...) {
    // Nothing there is meant to fail; if something does, no half-started node keeps running.
    node->Close();
    throw;
  }
  return node;
}

}  // namespace velk::p2p
