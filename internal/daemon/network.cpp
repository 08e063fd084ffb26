// The daemon's peer-to-peer side: the node's construction at start, the agent wire protocols on
// it, the read loop's view of the node, the peer endpoints and the node's part of the stop.
// Everything here that touches the network runs on the network runtime; the HTTP handlers wait
// for it from their own pool.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>

#include "aip/aip.h"
#include "aitp/aitp.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cert/resolver.h"
#include "internal/daemon/daemon_impl.h"
#include "internal/daemon/peer_score.h"
#include "internal/daemon/runtime.h"
#include "internal/identity/identity.h"
#include "internal/p2p/node.h"
#include "orp/orp.h"
#include "orp/relay.h"

namespace velk::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 15s;
constexpr auto kAITPTick = 250ms;

class nodeSubscription : public GossipSubscription {
 public:
  explicit nodeSubscription(std::shared_ptr<p2p::NodeSubscription> sub) : sub_(std::move(sub)) {}
  asio::awaitable<GossipMessage> Next() override {
    p2p::NodeMessage m = co_await sub_->Next();
    co_return GossipMessage{.Topic = std::move(m.Topic),
                            .Data = std::move(m.Data),
                            .ReceivedFrom = std::move(m.ReceivedFrom),
                            .From = std::move(m.From)};
  }
  void Cancel() override { sub_->Cancel(); }

 private:
  std::shared_ptr<p2p::NodeSubscription> sub_;
};

// The node as the gossip read loop sees it.
class nodeGossip : public GossipSource {
 public:
  explicit nodeGossip(std::shared_ptr<p2p::Node> node)
      : node_(std::move(node)), self_(node_->PeerID().ToString()) {}
  std::shared_ptr<GossipSubscription> JoinTopic(const std::string& topic) override {
    return std::make_shared<nodeSubscription>(node_->JoinTopic(topic));
  }
  std::shared_ptr<GossipSubscription> ResubscribeTopic(const std::string& topic) override {
    return std::make_shared<nodeSubscription>(node_->ResubscribeTopic(topic));
  }
  std::string LocalPeerID() const override { return self_; }

 private:
  std::shared_ptr<p2p::Node> node_;
  std::string self_;
};

// The DID of a peer whose ID embeds a 32-byte Ed25519 key; empty for any other peer ID.
std::string peerDID(const std::string& peer_text) {
  try {
    auto key = mf::PeerId::Parse(peer_text).ExtractPublicKey();
    if (!key || key->type != mf::KeyType::kEd25519 || key->data.size() != 32) return {};
    return identity::PublicKeyToDID(key->data);
  } catch (const std::exception&) {
    return {};
  }
}

// Takes its arguments by value, so the dial owns them even when the waiting handler gave up.
asio::awaitable<void> connectPeer(std::shared_ptr<libp2p::Host> host, libp2p::AddrInfo info) {
  co_await host->Connect(info, kConnectTimeout);
}

// The node's host hands its metrics collector to the process-wide registerer once; GET
// /metrics renders what it returns after the network registry's own families.
std::mutex g_collector_mu;
libp2p::MetricsCollector g_collector;

void registerCollector(libp2p::MetricsCollector c) {
  std::lock_guard lock(g_collector_mu);
  g_collector = std::move(c);
}

}  // namespace

std::string NetworkCollectorText() {
  libp2p::MetricsCollector c;
  {
    std::lock_guard lock(g_collector_mu);
    c = g_collector;
  }
  if (!c) return {};
  // Families by name, each written once with all its series.
  std::map<std::string, std::vector<libp2p::MetricSample>> families;
  for (auto& m : c()) families[m.Name].push_back(std::move(m));
  std::string out;
  for (const auto& [name, samples] : families) {
    const std::string type = samples.front().Type == "counter" ? "counter" : "gauge";
    observability::WriteFamilyHeader(out, name, samples.front().Help, type);
    for (const auto& m : samples) {
      observability::Labels labels(m.Labels.begin(), m.Labels.end());
      observability::WriteSample(out, name, observability::labelsToKey(labels),
                                 observability::formatG(m.Value));
    }
  }
  return out;
}

std::string classifyPath(std::string_view a) {
  auto has = [&](std::string_view s) { return a.find(s) != std::string_view::npos; };
  if (has("/p2p-circuit")) return "relay";
  if (has("/velk-overlay/")) return "mesh";
  if (has("/webrtc-direct")) return "webrtc";
  for (std::string_view p : {"/ip6/200:", "/ip6/201:", "/ip6/202:", "/ip6/203:"}) {
    if (a.starts_with(p)) return "overlay-tun";
  }
  for (std::string_view p : {"/ip4/10.", "/ip4/192.168.", "/ip4/127.", "/ip6/fe80:"}) {
    if (has(p)) return "lan";
  }
  return "direct";
}

nlohmann::json networkStatus(const NetworkFacts& f) {
  nlohmann::json n;
  n["tun_device_up"] = f.TunDeviceUp;
  n["overlay_listen"] = f.OverlayListen;
  if (!f.HostAddrs) return n;
  int reservations = 0;
  for (const auto& a : *f.HostAddrs) reservations += a.find("/p2p-circuit") != std::string::npos;
  n["relay_reservations"] = reservations;
  n["reachability_hint"] = reservations >= 1 ? "private (via relay)"
                           : f.OverlayListen ? "overlay (via mesh)"
                                             : "unknown";
  if (f.ConfirmedAddrs) {
    n["confirmed_reachable"] = f.ConfirmedAddrs->Reachable;
    n["confirmed_unreachable"] = f.ConfirmedAddrs->Unreachable;
    n["confirmed_unknown"] = f.ConfirmedAddrs->Unknown;
  }
  n["prefer_relay"] = f.PreferRelay;
  return n;
}

void Daemon::Impl::startNode(Context& root) {
  // The application score: the credits feature's score of the peer's DID, 0 without it.
  appScoreFn = [this](const std::string& peer) -> double {
    if (!Store || !peerScoreOfDID) return 0;
    std::string did = peerDID(peer);
    return did.empty() ? 0 : peerScoreOfDID(did);
  };
  // The node.
  netRuntime = std::make_unique<Runtime>(std::min(poolSize(), 4));
  connLoops = std::make_unique<libp2p::EventLoops>(std::min(poolSize(), 4));
  auto resolver = std::make_shared<jws::KeyResolverFunc>(cert::DIDKeyResolver());
  std::vector<p2p::NodeOption> options = {
      p2p::WithAppScoreFn(
          [score = appScoreFn](const mf::PeerId& p) { return score(p.ToString()); }),
      p2p::WithKeyResolver(
          [resolver](const std::string& did) { return resolver->ResolveKey(did); }),
      p2p::WithPeerScoring(newPeerScoreParams, newPeerScoreThresholds),
      p2p::WithDataDir(dataDir),
      p2p::WithOrderlyStop([this] { orderlyStop(); }),
  };
  if (nodeTuning) options.push_back(p2p::WithTuning(*nodeTuning));
  for (const auto& [ns, v] : dhtValidators) options.push_back(p2p::WithRecordValidator(ns, v));
  p2p::SetNetworkMetricsRegisterer(registerCollector);
  try {
    services.Node =
        p2p::NewNode(netRuntime->IO(), *nodeKey, Config, std::move(options), connLoops.get());
  } catch (const std::exception& e) {
    root.Cancel();
    throw Error::Wrap("start p2p node", e);
  }
  gossip = std::make_unique<nodeGossip>(services.Node);
  services.NetIO = &netRuntime->IO();
  services.PeerID = services.Node->PeerID().ToString();
}

void Daemon::Impl::startWireProtocols() {
  // The node's agent URI.
  services.LocalURI = orp::peerToURI(services.Node->PeerID());
  // Datagrams, with this node's URI as its one local name.
  services.AIP = std::make_unique<aip::Module>(services.LocalURI);
  services.AIP->GetNameTable().Register(services.LocalURI, services.Node->PeerID().ToString(),
                                        true);
  // Frames on streams, and request/response on top; the defaults of the module are the
  // reliability settings of the node (5 s, doubling, 3 retries, 10000 IDs for 5 minutes).
  auto ex = netRuntime->IO().get_executor();
  services.ORP = orp::StreamHandler::New(ex, *services.AIP);
  services.AITP = std::make_unique<aitp::Module>(services.LocalURI, services.ORP.get());
  services.ORP->SetAITP(services.AITP.get());
  // The name store and the card cache come between the modules and their handlers.
  runStartSteps(Phase::kNameStore);
  // Protocol handlers, then relaying, counted by the daemon's relay counter.
  aitp::InitAIPHandlers(*services.AIP, services.AITP.get());
  orp::InitRelay(*services.AIP, services.ORP, [counter = metrics.relayForwards] {
    if (counter) counter->Inc();
  });
  // The stream protocol opens last, once everything it hands datagrams to exists.
  orp::RegisterORPHandler(services.Node->Host, services.ORP);
  aitpTicker = orp::StartTicker(ex, *services.AITP, kAITPTick);
}

void Daemon::Impl::stopNode() {
  if (aitpTicker) *aitpTicker = true;
  if (services.AITP) services.AITP->Close();
  if (services.ORP) services.ORP->Close();
  if (services.Node) services.Node->Close();
  if (netRuntime) {
    netRuntime->Root().Cancel();
    netRuntime->Shutdown();
  }
  if (connLoops) connLoops->Shutdown();
  // The node and the stream handler hold channels of the network runtime's io_context: they
  // must go before it does (what its pending tasks still hold goes with it).
  gossip.reset();
  services.Node.reset();
  services.ORP.reset();
}

void Daemon::Impl::orderlyStop() {
  log::Line("[daemon] shutting down");
  shutdownHTTP(5s);
  stop();
  // The process ends right after this, without the entry's own clean-up.
  const std::string pid_file = fs::Join(dataDir, "daemon.pid");
  try {
    auto held = fs::ReadFile(pid_file);
    if (held && TrimSpace(*held) == std::to_string(::getpid())) {
      ::unlink(pid_file.c_str());
    }
  } catch (const std::exception&) {
  }
}

size_t Daemon::Impl::connectedPeers() const {
  return services.Node ? services.Node->ConnectedPeers().size() : 0;
}

std::shared_ptr<const Daemon::Impl::hostFacts> Daemon::Impl::hostAddrs() const {
  if (!services.Node) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(addrsMu);
    if (addrsCache && now - addrsAt < 100ms) return addrsCache;
  }
  auto facts = std::make_shared<hostFacts>();
  // One address may come from several sources (a listener, an observation, a mapping).
  for (const auto& a : services.Node->Host->Addrs()) {
    std::string text = a.ToString();
    if (std::find(facts->Addrs.begin(), facts->Addrs.end(), text) == facts->Addrs.end())
      facts->Addrs.push_back(std::move(text));
  }
  if (auto c = services.Node->ConfirmedAddrs())
    facts->Confirmed = NetworkFacts::Confirmed{c->Reachable, c->Unreachable, c->Unknown};
  std::lock_guard lock(addrsMu);
  addrsCache = facts;
  addrsAt = now;
  return facts;
}

void Daemon::Impl::gatherStatus(statusFacts& f) {
  // Every member is set: strings assigned in place keep the room of the caller's last facts.
  f.DID = Identity.DID;
  f.Node = false;
  f.PeerID.clear();
  f.Peers = 0;
  f.Host.reset();
  if (services.Node) {
    f.Node = true;
    f.PeerID = services.PeerID;
    f.Peers = services.Node->ConnectedPeers().size();
    f.Host = hostAddrs();
  }
  f.Overlay = false;
  f.OverlayAddress.clear();
  f.OverlayPeers = 0;
  f.Network = NetworkFacts{};
  // The network facts stand whenever there is a node; the overlay's only with the overlay.
  if (const auto* o = services.Find<OverlayStatus>()) {
    f.Overlay = true;
    f.OverlayAddress = o->Address ? o->Address() : "";
    f.OverlayPeers = o->Peers ? o->Peers() : 0;
    f.Network.TunDeviceUp = o->TunUp && o->TunUp();
    f.Network.OverlayListen = o->Listen && o->Listen();
  }
  const char* env = std::getenv("VELK_PREFER_RELAY");
  f.Network.PreferRelay = Config.PreferRelay || (env && std::string_view(env) == "1");
  f.CAS = false;
  f.CASSize = 0;
  f.CASQuota = 0;
  if (services.CAS) {
    f.CAS = true;
    f.CASSize = casDiskUsage();
    f.CASQuota = Config.Quota.StorageMB;
  }
}

json Daemon::Impl::statusJSON(const statusFacts& f, const std::string& uptime) {
  json j;
  j["version"] = kVersion;
  j["uptime"] = uptime;
  if (!f.DID.empty()) j["did"] = f.DID;
  static const std::vector<std::string> kNoAddrs;
  const std::vector<std::string>& addrs = f.Host ? f.Host->Addrs : kNoAddrs;
  if (f.Node) {
    j["peer_id"] = f.PeerID;
    j["peers"] = f.Peers;
    j["listen_addrs"] = addrs;
  }
  if (f.Overlay || f.Node) {
    if (f.Overlay) {
      j["overlay_address"] = f.OverlayAddress;
      j["overlay_peers"] = f.OverlayPeers;
    }
    NetworkFacts n = f.Network;
    if (f.Node) {
      n.HostAddrs = addrs;
      if (f.Host) n.ConfirmedAddrs = f.Host->Confirmed;
    }
    j["network"] = networkStatus(n);
  }
  if (f.CAS) {
    j["cas_size_mb"] = fmt::format("{:.2f}", static_cast<double>(f.CASSize) / 1048576.0);
    j["cas_quota_mb"] = f.CASQuota;
  }
  return j;
}

// The peer endpoints read the node; without one they answer as the daemon does before the
// node is up.
void Daemon::Impl::handlePeers(const Request&, Response& res) {
  if (!services.Node) return res.JSON(503, json{{"error", "node not initialized"}});
  ordered_json peers = ordered_json::array();
  for (const auto& p : services.Node->ConnectedPeers()) {
    ordered_json addrs = ordered_json::array();
    for (const auto& a : services.Node->Host->PeerStore().Addrs(p)) addrs.push_back(a.ToString());
    ordered_json info;
    info["peer_id"] = p.ToString();
    info["addrs"] = std::move(addrs);
    peers.push_back(std::move(info));
  }
  ordered_json body;
  body["count"] = peers.size();
  body["peers"] = std::move(peers);
  res.JSON(200, body);
}

void Daemon::Impl::handlePeerQuality(const Request&, Response& res) {
  if (!services.Node) return res.JSON(503, json{{"error", "node not initialized"}});
  ordered_json peers = ordered_json::array();
  for (const auto& p : services.Node->ConnectedPeers()) {
    auto conns = services.Node->Host->ConnsToPeer(p);
    if (conns.empty()) continue;  // closed in the meantime
    // Streams take the oldest unlimited connection: after a hole punch, the direct one.
    auto primary =
        std::find_if(conns.begin(), conns.end(), [](const auto& c) { return !c.Limited; });
    if (primary == conns.end()) primary = conns.begin();
    const std::string path = primary->RemoteAddr.ToString();
    ordered_json q;
    q["peer_id"] = p.ToString();
    q["latency_ewma_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                               services.Node->Host->PeerStore().LatencyEWMA(p))
                               .count();
    q["active_conns"] = conns.size();
    q["primary_path"] = path;
    q["path_kind"] = classifyPath(path);
    peers.push_back(std::move(q));
  }
  ordered_json body;
  body["count"] = peers.size();
  body["peers"] = std::move(peers);
  res.JSON(200, body);
}

void Daemon::Impl::handlePeerConnect(const Request& req, Reply done) {
  Response res;
  if (!services.Node || !netRuntime) {
    res.JSON(503, json{{"error", "node not initialized"}});
    return done(std::move(res));
  }
  std::string addr;
  try {
    json body = velk::ParseJSON(req.Body);
    if (body.is_object() && body.contains("addr") && body["addr"].is_string()) {
      addr = body["addr"].get<std::string>();
    }
  } catch (const json::exception&) {
  }
  if (addr.empty()) {
    res.Error(400, "addr field required (multiaddr with /p2p/<peerID>)");
    return done(std::move(res));
  }
  mf::Multiaddr ma;
  try {
    ma = mf::Multiaddr::Parse(addr);
  } catch (const std::exception& e) {
    res.Error(400, std::string("invalid multiaddr: ") + e.what());
    return done(std::move(res));
  }
  libp2p::AddrInfo info;
  try {
    info = libp2p::AddrInfo::FromP2pAddr(ma);
  } catch (const std::exception& e) {
    res.Error(400, std::string("multiaddr must include /p2p/<peerID>: ") + e.what());
    return done(std::move(res));
  }
  // The dial runs on the network pool and answers when it ends (after 15 s at the most); no
  // HTTP thread waits for it. It owns what it uses, so a stop in the meantime is safe.
  std::shared_ptr<p2p::Node> node = services.Node;
  asio::co_spawn(netRuntime->IO(), connectPeer(node->Host, info),
                 [node, info, done = std::move(done)](std::exception_ptr ep) {
                   Response r;
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       r.Error(502, std::string("connect failed: ") + e.what());
                     }
                     return done(std::move(r));
                   }
                   if (node->Journal) node->Journal->RecordConnected(info.ID, info.Addrs, "manual");
                   r.JSON(200, json{{"ok", true}, {"peer_id", info.ID.ToString()}});
                   done(std::move(r));
                 });
}

}  // namespace velk::daemon
