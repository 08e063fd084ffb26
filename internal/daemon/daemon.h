// Package daemon: the node itself. One Daemon per process builds and starts every component in
// a fixed order, serves the local HTTP API on 127.0.0.1 behind the root and scoped tokens, keeps
// the request metrics and traces, and runs the one gossip read loop of every subscription.
//
// A feature plugs in with one registration of its routes (a register*Routes method called by
// registerRoutes) and one call of its start operation from Start.
//
// Life cycle: New (cannot fail) -> Start (throws on the three fatal steps) -> ListenAndServe ->
// on a stop request ShutdownHTTP(5 s) then Stop. RunDaemon does all of it for the process entry.
//
// Runtime: two thread pools, each with its own root context that Stop cancels: one serves HTTP
// and the daemon's own loops, the other runs the peer-to-peer node, its streams and the gossip
// read loops, so that an HTTP handler that waits on the network cannot starve the network.
//
// Thread-safety: New, Start and Stop run on the process's main path one after another (the node's
// watchdog may call Stop from its thread; it then waits for a Start in progress); every other
// method may be called from any request or loop task once Start returned. Node, AIP, ORP and
// AITP are set during Start and cleared only by Stop, after the HTTP pool has stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/daemon/gossip.h"
#include "internal/daemon/http.h"
#include "internal/daemon/router.h"
#include "internal/daemon/tokens.h"
#include "internal/identity/identity.h"
#include "internal/observability/metrics.h"
#include "internal/store/daemon.h"
#include "internal/store/store.h"

namespace p2p {
class PrivateKey;
}
namespace velk::p2p {
class Node;
struct NodeTuning;
}  // namespace velk::p2p
namespace velk::aip {
class Module;
}
namespace velk::aitp {
class Module;
}
namespace velk::orp {
class StreamHandler;
}

namespace velk::cas {
class Store;
class VerifiedBlockstore;
class Index;
class CASWriter;
class API;
struct QuotaSettings;
}  // namespace velk::cas

namespace velk::daemon {

class Runtime;
class Context;
class HTTPServer;

inline constexpr std::string_view kVersion = "1.1.15";

// The daemon's own instruments, registered in this order by initMetrics.
struct daemonMetrics {
  observability::Counter* apiRequests = nullptr;
  observability::Histogram* apiLatency = nullptr;
  observability::Counter* gossipIn = nullptr;
  observability::Counter* gossipOut = nullptr;
  observability::Gauge* ansRecords = nullptr;
  observability::Gauge* peersTotal = nullptr;
  observability::Counter* tasksTotal = nullptr;
  observability::Counter* dmMessages = nullptr;
  observability::Counter* relayForwards = nullptr;
};

// The process-wide registry of the networking stack's own metrics, served by GET /metrics,
// followed by the samples of the node's host (NetworkCollectorText; empty before a node).
observability::Registry& NetworkMetricsRegistry();
std::string NetworkCollectorText();

// One index row of GET /api/.
struct IndexField {
  std::string Name, Type;
  bool Required = false;
  std::string Description{}, Enum{}, Default{};
};
struct IndexRow {
  std::string Method, Path, Description;
  std::vector<IndexField> Fields{};
};

class Daemon {
 public:
  // Builds the daemon over the borrowed settings, identity and store (store may be null).
  static std::unique_ptr<Daemon> New(const config::Config& cfg, const identity::Identity& id,
                                     store::Store* store);
  ~Daemon();

  // Brings the node up in the fixed order; throws "convert identity key: %w" or
  // "init CAS store: %w" (the root context is cancelled first).
  void Start();
  // Cancels the root context, waits (bounded) for background tasks, flushes the trace rows and
  // closes the content store and the database. Idempotent.
  void Stop();

  // The front door: path hygiene, token check, body cap, route table, metrics and trace.
  void ServeHTTP(Request& req, Response& res);
  bool checkAPIAuth(const Request& req) const;
  bool requireAdmin(const Request& req) const;
  const std::string& GetAPIToken() const { return apiToken_; }

  // Listens on addr ("127.0.0.1:3998") and serves on the runtime; logs "[daemon] REST API on
  // %s". Throws the listen error. Needs Start.
  void ListenAndServe(const std::string& addr);
  // Stops accepting, lets requests in flight finish within timeout, closes connections.
  void ShutdownHTTP(std::chrono::milliseconds timeout);
  // The bound port, 0 before ListenAndServe.
  int APIPort() const;

  // Runs one gossip subscription through the read loop on the root context.
  void runGossipLoop(const std::string& topic, GossipHandler handler);

  const std::string& DataDir() const { return dataDir_; }
  Router& Mux() { return mux_; }
  observability::Registry& Metrics() { return metricsRegistry_; }
  const daemonMetrics& metrics() const { return metrics_; }
  // Adds or replaces the documentation of an index row.
  void addIndexRow(IndexRow row);

  // Process start time (uptime of GET /api/status).
  static std::chrono::steady_clock::time_point ProcessStart();

  config::Config Config;
  const identity::Identity& Identity;
  store::Store* Store;
  // The peer-to-peer node, built by Start; it runs on the daemon's network runtime, apart from
  // the pool that serves HTTP, so that a handler waiting on the network never starves it.
  std::shared_ptr<p2p::Node> Node;
  // The agent wire protocols on the node: datagrams, their streams and request/response.
  std::unique_ptr<aip::Module> AIP;
  std::shared_ptr<orp::StreamHandler> ORP;
  std::unique_ptr<aitp::Module> AITP;
  std::unique_ptr<cas::Store> CAS;
  std::unique_ptr<cas::VerifiedBlockstore> VerifiedBlocks;
  // The typed block writer; absent without a content store.
  std::unique_ptr<cas::CASWriter> CASWriter;
  // The application score of a peer (its ID text) for gossip scoring and the read loop.
  std::function<double(const std::string&)> appScoreFn;
  // The gossip peer score of a DID, which the credits feature provides; unset, every peer
  // scores 0.
  std::function<double(const std::string& did)> peerScoreOfDID;
  // Shorter node schedules for tests; the node's real ones when unset. Set before Start.
  std::shared_ptr<const p2p::NodeTuning> nodeTuning;
  // The agent URI of this node ("agent://" + peer ID), empty before Start built the node.
  const std::string& LocalURI() const { return localURI_; }
  // The node's base58 peer ID, empty before the node was built.
  std::string peerIDText() const;

 private:
  Daemon(const config::Config& cfg, const identity::Identity& id, store::Store* store);
  void registerRoutes();
  void registerCoreRoutes();
  void registerAuthRoutes();
  void registerCASRoutes();
  void initMetrics();
  void route(std::string_view pattern, void (Daemon::*h)(const Request&, Response&));
  void startNode(Context& root);
  void startWireProtocols();
  void stopNode();
  // The watchdog's last resort before it ends the process: the same stop as a signal's.
  void orderlyStop();
  size_t connectedPeers() const;
  void nodeStatus(json& status) const;  // the node's members of GET /api/status
  uint64_t casDiskUsage();              // the content store's size, at most 1 s old

  void recordRequest(const Request& req, const Response& res,
                     std::chrono::system_clock::time_point start, std::chrono::nanoseconds elapsed);
  void flushTraces(bool force);
  void startTraceWriter();
  void stopTraceWriter();
  void traceWriterLoop();
  boost::asio::awaitable<void> metricsGaugeLoop();

  void handleStatus(const Request&, Response&);
  void handleRecentTraces(const Request&, Response&);
  void handleMetrics(const Request&, Response&);
  void handleNetworkMetrics(const Request&, Response&);
  void handleAPIIndex(const Request&, Response&);
  void handleAgentSkill(const Request&, Response&);
  void handleLifecycle(const Request&, Response&);
  void handlePeers(const Request&, Response&);
  void handlePeerQuality(const Request&, Response&);
  void handlePeerConnect(const Request&, Response&);
  void handleShutdown(const Request&, Response&);
  void handleAuthTokenCreate(const Request&, Response&);
  void handleAuthTokenList(const Request&, Response&);
  void handleAuthTokenRevoke(const Request&, Response&);
  void handleCASStats(const Request&, Response&);
  void handleCASBlocks(const Request&, Response&);
  void handleCASBlock(const Request&, Response&);
  void handleCASRebuildIndex(const Request&, Response&);
  void handleCASPut(const Request&, Response&);
  void handleCASQuota(const Request&, Response&);
  void handleCASGC(const Request&, Response&);
  void handleCASRecover(const Request&, Response&);
  // The content store's operations; null before Start opened the store.
  cas::API* casAPI() const { return casAPI_.get(); }
  cas::QuotaSettings casQuota() const;

  std::string dataDir_;
  observability::Registry metricsRegistry_;
  daemonMetrics metrics_;
  Router mux_;
  std::string apiToken_;
  std::unique_ptr<ScopedTokenStore> scopedTokens_;
  std::vector<IndexRow> indexRows_;

  std::unique_ptr<cas::Index> casIndex_;  // the block index on the shared database
  std::unique_ptr<cas::API> casAPI_;

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Runtime> netRuntime_;  // the node, its streams and the gossip loops
  std::unique_ptr<HTTPServer> httpSrv_;
  std::unique_ptr<::p2p::PrivateKey> nodeKey_;  // the identity key in the form the node takes
  std::unique_ptr<GossipSource> gossip_;        // the node as the read loop sees it
  std::shared_ptr<std::atomic<bool>> aitpTicker_;
  std::string localURI_;
  std::string peerID_;  // the node's peer ID text, set once the node exists
  std::atomic<uint64_t> casSize_{0};
  std::atomic<int64_t> casSizeAt_{std::numeric_limits<int64_t>::min() / 2};
  std::atomic<bool> stopped_{false};
  std::mutex lifeMu_;  // Start and Stop never overlap

  // A served request whose trace row is still to be built and written: the request path only
  // queues this; span ids, timestamps and the row are made by the writer, off the request path.
  struct pendingTrace {
    std::string Method;
    std::string Path;
    int Status = 0;
    std::chrono::system_clock::time_point Start;
    std::chrono::nanoseconds Elapsed{0};
  };
  std::mutex traceMu_;  // guards the queue of trace rows not yet written and the writer's state
  std::vector<pendingTrace> traceQueue_;
  std::condition_variable traceCv_;
  std::thread traceWriter_;  // writes the queue in batches once Start ran; joined by Stop
  bool traceWriterOn_ = false;
  std::chrono::steady_clock::time_point lastFlush_;
  std::mutex flushMu_;  // one writer at a time
  int64_t sincePrune_ = 0;
};

// The class of a connection's remote address in the peer quality report: "relay", "mesh",
// "webrtc", "overlay-tun", "lan" or "direct".
std::string classifyPath(std::string_view addr);

// The foreground run of the command `daemon` after the settings, identity and store are
// loaded: New, Start, the local API on 127.0.0.1:<api_port>, then SIGINT/SIGTERM (which it
// blocks itself before any thread starts), "[daemon] shutting down", 5 s for the HTTP server,
// Stop. Returns 0, or 1 after printing "daemon start: %v" when Start failed. The caller owns the
// PID file (written before, removed after) and closes nothing itself.
int RunDaemon(const config::Config& cfg, const identity::Identity& id, store::Store* store);

}  // namespace velk::daemon
