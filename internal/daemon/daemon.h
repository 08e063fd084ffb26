// Package daemon: the node itself. One Daemon per process builds and starts every component in
// a fixed order into its Services, serves the local HTTP API on 127.0.0.1 behind the root and
// scoped tokens, keeps the request metrics and traces, and runs the one gossip read loop of
// every subscription. Features plug in through feature.h: the daemon hands each a Registrar
// once, and runs what they registered at their phases of the start order.
//
// Life cycle: New (cannot fail) -> Start (throws on the three fatal steps) -> ListenAndServe ->
// on a stop request ShutdownHTTP(5 s) then Stop. RunDaemon does all of it for the process entry.
//
// Runtime: two thread pools, each with its own root context that Stop cancels: one serves HTTP
// and the daemon's own loops, the other runs the peer-to-peer node, its streams and the gossip
// read loops. No HTTP thread waits on the network or on long work: such handlers answer later
// through their Reply.
//
// Thread-safety: New, Start and Stop run on the process's main path one after another (the node's
// watchdog may call Stop from its thread; it then waits for a Start in progress); every other
// method may be called from any request or loop task once Start returned.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/feature.h"
#include "internal/daemon/http.h"

namespace velk::p2p {
struct NodeTuning;
}

namespace velk::daemon {

inline constexpr std::string_view kVersion = "1.1.15";

// The process-wide registry of the networking stack's own metrics, served by GET /metrics,
// followed by the samples of the node's host (NetworkCollectorText; empty before a node).
observability::Registry& NetworkMetricsRegistry();
std::string NetworkCollectorText();

struct Options {
  // The features in their registration order (which is their order within a phase).
  std::vector<std::unique_ptr<Feature>> Features;
  // Shorter node schedules for tests; the node's real ones when unset.
  std::shared_ptr<const p2p::NodeTuning> NodeTuning;
};

class Daemon {
 public:
  // Builds the daemon over the borrowed settings, identity and store (store may be null) and
  // lets every feature register. A feature's malformed route ends the process.
  static std::unique_ptr<Daemon> New(const config::Config& cfg, const identity::Identity& id,
                                     store::Store* store, Options options = {});
  ~Daemon();

  // Brings the node up in the fixed order; throws "convert identity key: %w",
  // "start p2p node: %w" or "init CAS store: %w" (the root context is cancelled first).
  void Start();
  // Cancels the root contexts, waits (bounded) for background tasks, runs the features' stop
  // steps, flushes the trace rows and closes the content store, the node and the database.
  // Idempotent.
  void Stop();

  // The front door in two halves, so that the server can refuse a request before it reads the
  // body. Admit applies path hygiene and the token check to the request head and returns the
  // answer when the request goes no further; a request that a server's gate let through
  // (by_gate) was authorised there and needs no token, though root-only routes still refuse it.
  // Dispatch caps the body, routes, and records the metrics and the trace; done is called
  // exactly once, perhaps later and on another thread.
  std::optional<Response> Admit(Request& req, bool by_gate = false) const;
  void Dispatch(Request& req, Reply done);
  // Both halves, waiting for the answer (for callers in the same process).
  void ServeHTTP(Request& req, Response& res);
  // The largest body the routed request may carry: 1 MiB for POST, PUT and PATCH, a small
  // limit for every other request.
  static size_t BodyLimit(const Request& req);
  // Bodies of routes whose cap passes the API-wide one are written to a file of this folder
  // (in the data folder) as they arrive, never held in memory whole; see Request::BodyOnDisk.
  static bool BodyToDisk(const Request& req);
  // The same for a request whose BodyLimit is body_limit.
  static bool BodyToDisk(size_t body_limit);
  std::string BodySpoolDir() const;

  const std::string& GetAPIToken() const;

  // Listens on addr ("127.0.0.1:3998") and serves on the runtime; logs "[daemon] REST API on
  // %s". Throws the listen error. Needs Start.
  void ListenAndServe(const std::string& addr);
  // A second server for the API on addr behind gate (see Services::ListenGated).
  void listenGated(const std::string& addr, std::function<std::optional<Response>(Request&)> gate);
  // Stops accepting, lets requests in flight finish within timeout, closes connections.
  void ShutdownHTTP(std::chrono::milliseconds timeout);
  // The bound port, 0 before ListenAndServe.
  int APIPort() const;

  // Runs one gossip subscription through the read loop on the network pool.
  void runGossipLoop(const std::string& topic, GossipHandler handler);

  // What Start built; see Services for when members are set.
  Services& services();
  const std::string& DataDir() const;
  // The node's base58 peer ID and agent URI, empty before Start built the node.
  std::string peerIDText() const;
  const std::string& LocalURI() const;

  // Process start time (uptime of GET /api/status).
  static std::chrono::steady_clock::time_point ProcessStart();

  struct Impl;

 private:
  Daemon();
  std::unique_ptr<Impl> impl_;
};

// The class of a connection's remote address in the peer quality report: "relay", "mesh",
// "webrtc", "overlay-tun", "lan" or "direct".
std::string classifyPath(std::string_view addr);

// What the status's `network` object is made from. Node facts are absent without a node; the
// confirmed counts are absent when the host offers no confirmed-address report.
struct NetworkFacts {
  bool TunDeviceUp = false;
  bool OverlayListen = false;
  std::optional<std::vector<std::string>> HostAddrs;  // the node's own addresses
  bool PreferRelay = false;
  struct Confirmed {
    int Reachable = 0, Unreachable = 0, Unknown = 0;
    bool operator==(const Confirmed&) const = default;
  };
  std::optional<Confirmed> ConfirmedAddrs;
  bool operator==(const NetworkFacts&) const = default;
};
// The `network` object: relay reservations are the own addresses through a relay
// ("/p2p-circuit"), and the reachability hint prefers a relay over the mesh.
nlohmann::json networkStatus(const NetworkFacts& f);

// The foreground run of the command `daemon` after the settings, identity and store are
// loaded: New, Start, the local API on 127.0.0.1:<api_port>, then SIGINT/SIGTERM (which it
// blocks itself before any thread starts), "[daemon] shutting down", 5 s for the HTTP server,
// Stop. Returns 0, or 1 after printing "daemon start: %v" when Start failed. The caller owns the
// PID file (written before, removed after) and closes nothing itself.
int RunDaemon(const config::Config& cfg, const identity::Identity& id, store::Store* store,
              Options options = {});

}  // namespace velk::daemon
