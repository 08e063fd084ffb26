// The daemon's peer-to-peer side: the node's construction at start, the agent wire protocols on
// it, the read loop's view of the node, the peer endpoints and the node's part of the stop.
// Everything here that touches the network runs on the network runtime; the HTTP handlers wait
// for it from their own pool.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>

#include "aip/aip.h"
#include "aitp/aitp.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cert/resolver.h"
#include "internal/daemon/daemon.h"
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
                            .ReceivedFrom = std::move(m.ReceivedFrom)};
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
asio::awaitable<void> connectPeer(std::shared_ptr<::p2p::Host> host, ::p2p::AddrInfo info) {
  co_await host->Connect(info, kConnectTimeout);
}

// The node's host hands its metrics collector to the process-wide registerer once; GET
// /metrics renders what it returns after the network registry's own families.
std::mutex g_collector_mu;
::p2p::MetricsCollector g_collector;

void registerCollector(::p2p::MetricsCollector c) {
  std::lock_guard lock(g_collector_mu);
  g_collector = std::move(c);
}

}  // namespace

std::string NetworkCollectorText() {
  ::p2p::MetricsCollector c;
  {
    std::lock_guard lock(g_collector_mu);
    c = g_collector;
  }
  if (!c) return {};
  // Families by name, each written once with all its series.
  std::map<std::string, std::vector<::p2p::MetricSample>> families;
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

void Daemon::startNode(Context& root) {
  // 3. The application score: the credits feature's score of the peer's DID, 0 without it.
  appScoreFn = [this](const std::string& peer) -> double {
    if (!Store || !peerScoreOfDID) return 0;
    std::string did = peerDID(peer);
    return did.empty() ? 0 : peerScoreOfDID(did);
  };
  // 4. The node.
  netRuntime_ = std::make_unique<Runtime>(std::min(poolSize(), 4));
  auto resolver = std::make_shared<jws::KeyResolverFunc>(cert::DIDKeyResolver());
  std::vector<p2p::NodeOption> options = {
      p2p::WithAppScoreFn(
          [score = appScoreFn](const mf::PeerId& p) { return score(p.ToString()); }),
      p2p::WithKeyResolver(
          [resolver](const std::string& did) { return resolver->ResolveKey(did); }),
      p2p::WithPeerScoring(newPeerScoreParams, newPeerScoreThresholds),
      p2p::WithDataDir(dataDir_),
      p2p::WithOrderlyStop([this] { orderlyStop(); }),
  };
  if (nodeTuning) options.push_back(p2p::WithTuning(*nodeTuning));
  p2p::SetNetworkMetricsRegisterer(registerCollector);
  try {
    Node = p2p::NewNode(netRuntime_->IO(), *nodeKey_, Config, std::move(options));
  } catch (const std::exception& e) {
    root.Cancel();
    throw Error::Wrap("start p2p node", e);
  }
  gossip_ = std::make_unique<nodeGossip>(Node);
  peerID_ = Node->PeerID().ToString();
}

void Daemon::startWireProtocols() {
  // 9. The node's agent URI.
  localURI_ = orp::peerToURI(Node->PeerID());
  // 10. Datagrams, with this node's URI as its one local name.
  AIP = std::make_unique<aip::Module>(localURI_);
  AIP->GetNameTable().Register(localURI_, Node->PeerID().ToString(), true);
  // 11-12. Frames on streams, and request/response on top; the defaults of the module are the
  // reliability settings of the node (5 s, doubling, 3 retries, 10000 IDs for 5 minutes).
  auto ex = netRuntime_->IO().get_executor();
  ORP = orp::StreamHandler::New(ex, *AIP);
  AITP = std::make_unique<aitp::Module>(localURI_, ORP.get());
  ORP->SetAITP(AITP.get());
  // 13-14. The name store and the card cache join with the directory feature.
  // 15. Protocol handlers, then relaying, counted by the daemon's relay counter.
  aitp::InitAIPHandlers(*AIP, AITP.get());
  orp::InitRelay(*AIP, ORP, [counter = metrics_.relayForwards] {
    if (counter) counter->Inc();
  });
  // 16. The stream protocol opens last, once everything it hands datagrams to exists.
  orp::RegisterORPHandler(Node->Host, ORP);
  aitpTicker_ = orp::StartTicker(ex, *AITP, kAITPTick);
}

void Daemon::stopNode() {
  if (aitpTicker_) *aitpTicker_ = true;
  if (AITP) AITP->Close();
  if (ORP) ORP->Close();
  if (Node) Node->Close();
  if (netRuntime_) {
    netRuntime_->Root().Cancel();
    netRuntime_->Shutdown();
  }
  // The node and the stream handler hold channels of the network runtime's io_context: they
  // must go before it does (what its pending tasks still hold goes with it).
  gossip_.reset();
  Node.reset();
  ORP.reset();
}

void Daemon::orderlyStop() {
  log::Line("[daemon] shutting down");
  ShutdownHTTP(5s);
  Stop();
  // The process ends right after this, without the entry's own clean-up.
  const std::string pid_file = fs::Join(dataDir_, "daemon.pid");
  try {
    auto held = fs::ReadFile(pid_file);
    if (held && TrimSpace(*held) == std::to_string(::getpid())) {
      ::unlink(pid_file.c_str());
    }
  } catch (const std::exception&) {
  }
}

std::string Daemon::peerIDText() const { return peerID_; }

size_t Daemon::connectedPeers() const { return Node ? Node->ConnectedPeers().size() : 0; }

void Daemon::nodeStatus(json& j) const {
  if (!Node) return;
  j["peer_id"] = peerID_;
  j["peers"] = Node->ConnectedPeers().size();
  json addrs = json::array();
  for (const auto& a : Node->Host->Addrs()) addrs.push_back(a.ToString());
  j["listen_addrs"] = addrs;
}

// The peer endpoints read the node; without one they answer as the daemon does before the
// node is up.
void Daemon::handlePeers(const Request&, Response& res) {
  if (!Node) return res.JSON(503, json{{"error", "node not initialized"}});
  ordered_json peers = ordered_json::array();
  for (const auto& p : Node->ConnectedPeers()) {
    ordered_json addrs = ordered_json::array();
    for (const auto& a : Node->Host->PeerStore().Addrs(p)) addrs.push_back(a.ToString());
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

void Daemon::handlePeerQuality(const Request&, Response& res) {
  if (!Node) return res.JSON(503, json{{"error", "node not initialized"}});
  ordered_json peers = ordered_json::array();
  for (const auto& p : Node->ConnectedPeers()) {
    auto conns = Node->Host->ConnsToPeer(p);
    if (conns.empty()) continue;  // closed in the meantime
    const std::string path = conns.front().RemoteAddr.ToString();
    ordered_json q;
    q["peer_id"] = p.ToString();
    q["latency_ewma_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                               Node->Host->PeerStore().LatencyEWMA(p))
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

void Daemon::handlePeerConnect(const Request& req, Response& res) {
  if (!Node || !netRuntime_) return res.JSON(503, json{{"error", "node not initialized"}});
  std::string addr;
  try {
    json body = json::parse(req.Body);
    if (body.is_object() && body.contains("addr") && body["addr"].is_string()) {
      addr = body["addr"].get<std::string>();
    }
  } catch (const json::exception&) {
  }
  if (addr.empty()) return res.Error(400, "addr field required (multiaddr with /p2p/<peerID>)");
  mf::Multiaddr ma;
  try {
    ma = mf::Multiaddr::Parse(addr);
  } catch (const std::exception& e) {
    return res.Error(400, std::string("invalid multiaddr: ") + e.what());
  }
  ::p2p::AddrInfo info;
  try {
    info = ::p2p::AddrInfo::FromP2pAddr(ma);
  } catch (const std::exception& e) {
    return res.Error(400, std::string("multiaddr must include /p2p/<peerID>: ") + e.what());
  }
  auto done = asio::co_spawn(netRuntime_->IO(), connectPeer(Node->Host, info), asio::use_future);
  // The dial ends itself after 15 s; the wait has a margin so that it never hangs the handler.
  if (done.wait_for(kConnectTimeout + 5s) != std::future_status::ready) {
    return res.Error(502, "connect failed: context deadline exceeded");
  }
  try {
    done.get();
  } catch (const std::exception& e) {
    return res.Error(502, std::string("connect failed: ") + e.what());
  }
  if (Node->Journal) Node->Journal->RecordConnected(info.ID, info.Addrs, "manual");
  res.JSON(200, json{{"ok", true}, {"peer_id", info.ID.ToString()}});
}

}  // namespace velk::daemon
