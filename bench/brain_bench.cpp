// A unit post on a large board: the board is left in the store as a previous run of the node
// would have left it (32 members, 50 units each), the daemon restores it at start, and every
// iteration posts one claim over the local API, which signs it, stores its block, votes on it
// and saves the whole board's snapshot. GET /api/status of the same daemon is the baseline.
// A node may post 50 units an hour, so the post runs a fixed 40 iterations. Beside them, board
// messages from a peer as the node's replica handles them: each a signed unit that is verified,
// added and followed by a save of the board's snapshot, on a board of 200 units.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench/temp_dir.h"
#include "internal/base/log.h"
#include "internal/brain/blackboard.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/replica.h"
#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/features/features.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "test/daemon_http_client.h"

namespace velk {
namespace {

using json = nlohmann::json;

class boardDaemon {
 public:
  boardDaemon() {
    dir_ = bench::NewTempDir("velk-brain-bench");
    setenv("VELMORA_DATA_DIR", dir_.c_str(), 1);
    unsetenv("VELMORA_API_TOKEN");
    log::SetSink([](std::string_view, bool) {});
    st_ = store::New(dir_ + "/velk.db");
    plant();
    config::Config cfg;
    cfg.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    cfg.BootstrapPeers = {};
    cfg.MDNSEnabled = false;
    daemon::Options opts;
    opts.Features = features::All();
    d_ = daemon::Daemon::New(cfg, id_, st_.get(), std::move(opts));
    d_->Start();
    d_->ListenAndServe("127.0.0.1:0");
    token_ = "Bearer " + d_->GetAPIToken();
  }
  ~boardDaemon() {
    d_->ShutdownHTTP(std::chrono::seconds(5));
    d_->Stop();
    d_.reset();
    st_.reset();
    log::SetSink(nullptr);
    std::filesystem::remove_all(dir_);
  }
  testsupport::HTTPReply Do(const std::string& method, const std::string& target,
                            const std::string& body = "") {
    return testsupport::HTTPDo(d_->APIPort(), method, target, token_, body);
  }

 private:
  // 32 members, this node among them, with 50 signed units each.
  void plant() {
    brain::Blackboard b("big", id_.DID, id_.DID, 3600 * 1000);
    std::vector<identity::Identity> members{id_};
    for (int i = 1; i < 32; ++i) members.push_back(identity::Generate());
    for (const auto& m : members) b.Join(m.DID);
    for (const auto& m : members) {
      for (int k = 0; k < 50; ++k) {
        brain::Unit u;
        u.ID = "cog:" + m.DID.substr(m.DID.size() - 8) + ":" + std::to_string(k);
        u.TaskID = "big";
        u.Scope = "local";
        u.Prov.AgentID = m.DID;
        u.Prov.CreatedAt = brain::SystemNowMs();
        u.Content = {.Subject = "subject " + std::to_string(k), .Predicate = "is",
                     .Object = "an object of some length for unit " + std::to_string(k),
                     .Confidence = 0.7, .Tags = {"bench"}};
        u.CRDT.Stamp = brain::HLC{u.Prov.CreatedAt, 0, "12D3KooW"};
        u.Sign(m.PrivateKey);
        b.AddUnit(std::make_shared<const brain::Unit>(std::move(u)));
      }
    }
    brain::BrainStore(*st_).SaveBlackboardSnapshot(b.FullSnapshot());
  }

  std::string dir_;
  identity::Identity id_ = identity::Generate();
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<daemon::Daemon> d_;
  std::string token_;
};

boardDaemon& shared() {
  static boardDaemon* d = new boardDaemon();  // one daemon for both measurements
  return *d;
}

void BM_UnitPostOnLargeBoard(benchmark::State& st) {
  auto& d = shared();
  int n = 0;
  for (auto _ : st) {
    json unit{{"type", 0},
              {"content", {{"subject", "bench " + std::to_string(n++)}, {"predicate", "is"},
                           {"object", "measured"}, {"confidence", 0.6}}}};
    auto r = d.Do("POST", "/api/brain/blackboard/big/unit", unit.dump());
    if (r.status != 201) st.SkipWithError(("post: " + std::to_string(r.status) + " " + r.body).c_str());
  }
}
BENCHMARK(BM_UnitPostOnLargeBoard)->Iterations(40)->Unit(benchmark::kMillisecond);

// Peer messages on one board, through the replica with the node's snapshot store.
void BM_BoardMessagesHandled(benchmark::State& st) {
  auto& d = shared();
  (void)d;  // the daemon's own store is left alone: the replica gets a store of its own
  const std::string dir = bench::NewTempDir("velk-brain-replica");
  auto store = store::New(dir + "/velk.db");
  brain::BrainStore bs(*store);
  brain::Manager mgr("did:key:self");
  const identity::Identity peer = identity::Generate();
  brain::ReplicaHooks hooks;
  hooks.Persist = [&](const brain::Blackboard& b) { bs.SaveBlackboardSnapshot(b.FullSnapshot()); };
  brain::Replicator r(mgr, "did:key:self", hooks);
  auto b = mgr.Create("t", peer.DID, 3600 * 1000);
  b->Join(peer.DID);
  int n = 0;
  auto message = [&] {
    brain::Unit u;
    u.ID = "cog:bench:" + std::to_string(n++);
    u.TaskID = "t";
    u.Scope = "local";
    u.Prov.AgentID = peer.DID;
    u.Prov.CreatedAt = brain::SystemNowMs();
    u.Content = {.Subject = "s", .Predicate = "is", .Object = "o", .Confidence = 0.5};
    u.CRDT.Stamp = brain::HLC{u.Prov.CreatedAt, 0, "12D3KooW"};
    u.Sign(peer.PrivateKey);
    return brain::PeerMessage{
        .Data = json{{"type", "unit"}, {"unit", json::parse(brain::ToJSON(u).dump())}}.dump(),
        .SenderDID = peer.DID,
        .ReceivedFrom = "bench"};
  };
  for (int i = 0; i < 200; ++i) r.HandleBoard("t", message());
  for (auto _ : st) {
    st.PauseTiming();
    brain::PeerMessage m = message();
    st.ResumeTiming();
    r.HandleBoard("t", m);
  }
  st.SetItemsProcessed(st.iterations());
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BoardMessagesHandled)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_StatusSameDaemon(benchmark::State& st) {
  auto& d = shared();
  for (auto _ : st) {
    auto r = d.Do("GET", "/api/status");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatusSameDaemon)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
