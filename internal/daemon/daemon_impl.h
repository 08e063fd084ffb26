// The daemon's own state and its core endpoints, shared by the files of this package only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/gossip.h"
#include "internal/daemon/router.h"
#include "internal/daemon/tokens.h"
#include "internal/daemon/traces.h"
#include "internal/identity/identity.h"
#include "internal/observability/metrics.h"
#include "lib/libp2p/core/loops.h"

namespace libp2p {
class PrivateKey;
}

namespace velk::daemon {

class Runtime;
class Context;
class HTTPServer;

struct Daemon::Impl {
  Impl(const config::Config& cfg, const identity::Identity& id, store::Store* store);
  ~Impl();

  // What the features registered, run by Start at their phases.
  struct startStep {
    Phase phase;
    std::string feature;
    std::function<void(Services&)> run;
  };

  config::Config Config;
  const identity::Identity& Identity;
  store::Store* Store;
  std::string dataDir;
  observability::Registry metricsRegistry;
  daemonMetrics metrics;
  Services services;
  Router mux;
  std::string apiToken;
  std::unique_ptr<ScopedTokenStore> scopedTokens;
  std::vector<IndexRow> indexRows;
  TraceWriter traces;
  // The request counter's and latency histogram's series of each (method, route, status) served
  // so far: found once, then updated without building their label sets and keys again.
  struct requestSeries {
    std::atomic<uint64_t>* count = nullptr;
    observability::Histogram::Series* latency = nullptr;
  };
  std::shared_mutex requestSeriesMu;
  std::unordered_map<std::string, requestSeries> requestSeriesByKey;

  std::vector<std::unique_ptr<Feature>> features;
  std::vector<startStep> startSteps;
  std::vector<std::pair<std::string, std::function<void(Services&)>>> stopSteps;
  std::function<double(const std::string& did)> peerScoreOfDID;
  std::vector<std::pair<std::string, std::shared_ptr<libp2p::kad::Validator>>> dhtValidators;
  std::function<double(const std::string&)> appScoreFn;
  std::shared_ptr<const p2p::NodeTuning> nodeTuning;

  std::unique_ptr<Runtime> runtime;
  // The node's TCP connections, each kept on one thread; before netRuntime, so that it goes
  // after the io_context whose tasks hold those connections.
  std::unique_ptr<libp2p::EventLoops> connLoops;
  std::unique_ptr<Runtime> netRuntime;    // the node, its streams and the gossip loops
  std::unique_ptr<Runtime> workRuntime;   // long work handed off by handlers
  std::unique_ptr<Runtime> eventRuntime;  // the observers of feature events (events.h)
  std::unique_ptr<HTTPServer> httpSrv;
  std::unique_ptr<HTTPServer> overlaySrv;       // the API on the overlay address, when served
  std::unique_ptr<libp2p::PrivateKey> nodeKey;  // the identity key in the form the node takes
  std::unique_ptr<GossipSource> gossip;         // the node as the read loop sees it
  std::shared_ptr<std::atomic<bool>> aitpTicker;
  std::atomic<uint64_t> casSize{0};
  std::atomic<int64_t> casSizeAt{std::numeric_limits<int64_t>::min() / 2};
  std::atomic<bool> stopped{false};
  std::mutex lifeMu;  // Start and Stop never overlap

  void initMetrics();
  void registerRoutes();
  void registerCoreRoutes();
  void registerAuthRoutes();
  void registerFeatures();
  void route(std::string_view pattern, void (Impl::*h)(const Request&, Response&));
  void addIndexRow(IndexRow row);
  void runStartSteps(Phase phase);
  void spawnLoop(std::string name, LoopBody body);
  void runGossipLoop(const std::string& topic, GossipHandler handler);
  void shutdownHTTP(std::chrono::milliseconds timeout);

  void startNode(Context& root);
  void startWireProtocols();
  void stopNode();
  void startContentStore(Context& root);
  // The watchdog's last resort before it ends the process: the same stop as a signal's.
  void orderlyStop();
  void stop();
  size_t connectedPeers() const;
  // The node's own addresses and the reachability counts of the confirmed ones (null without
  // a node). The addresses are a walk of the machine's interfaces (a netlink dump); a status
  // polled thousands of times a second reuses one walk, and the counts read with it, for a
  // tenth of a second.
  struct hostFacts {
    std::vector<std::string> Addrs;
    std::optional<NetworkFacts::Confirmed> Confirmed;
  };
  std::shared_ptr<const hostFacts> hostAddrs() const;
  mutable std::mutex addrsMu;
  mutable std::shared_ptr<const hostFacts> addrsCache;
  mutable std::chrono::steady_clock::time_point addrsAt{};
  // Everything GET /api/status shows but its uptime, read afresh for every answer: the text of
  // the answer is made again only when one of them differs from the last answer's. The host's
  // facts compare by their cached object, which is made anew at most ten times a second.
  struct statusFacts {
    std::string DID, PeerID;
    bool Node = false, Overlay = false, CAS = false;
    size_t Peers = 0;
    std::shared_ptr<const hostFacts> Host;
    std::string OverlayAddress;
    int OverlayPeers = 0;
    NetworkFacts Network;
    uint64_t CASSize = 0;
    int CASQuota = 0;
    bool operator==(const statusFacts&) const = default;
  };
  // Fills every member of f.
  void gatherStatus(statusFacts& f);
  // The value of the answer for f, with uptime as its uptime.
  static json statusJSON(const statusFacts& f, const std::string& uptime);
  uint64_t casDiskUsage();  // the content store's size, at most 1 s old
  bool checkAPIAuth(const Request& req) const;
  bool requireAdmin(const Request& req) const;
  requestSeries seriesFor(const Request& req, int status);
  void recordRequest(const Request& req, const Response& res,
                     std::chrono::system_clock::time_point start, std::chrono::nanoseconds elapsed);
  boost::asio::awaitable<void> metricsGaugeLoop();
  boost::asio::awaitable<void> logRepeatsLoop();

  void handleStatus(const Request&, Response&);
  void handleRecentTraces(const Request&, Response&);
  void handleMetrics(const Request&, Response&);
  void handleNetworkMetrics(const Request&, Response&);
  void handleAPIIndex(const Request&, Response&);
  void handleAgentSkill(const Request&, Response&);
  void handleLifecycle(const Request&, Response&);
  void handlePeers(const Request&, Response&);
  void handlePeerQuality(const Request&, Response&);
  void handlePeerConnect(const Request&, Reply done);
  void handleShutdown(const Request&, Response&);
  void handleAuthTokenCreate(const Request&, Response&);
  void handleAuthTokenList(const Request&, Response&);
  void handleAuthTokenRevoke(const Request&, Response&);
};

// The content store's routes, a feature of its own.
std::unique_ptr<Feature> newCASFeature();

}  // namespace velk::daemon
