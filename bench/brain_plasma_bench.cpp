// Knowledge conclusions at scale. Search: a full-text query over 100,000 stored conclusions,
// beside PlasmaRecent(20) (the newest rows by their index) on the same store in the same run.
// Deliberation: the work of one deliberation on a board of 1,600 units by 32 members, each unit
// voted on (the consistent copy, adjudication, signing, contribution metrics and the packed
// bundle), beside the board's full snapshot, which every post already takes, on the same board.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "bench/temp_dir.h"
#include "internal/brain/adjudicate.h"
#include "internal/brain/bbbundle.h"
#include "internal/brain/blackboard.h"
#include "internal/brain/brainstore.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"

namespace velk {
namespace {

const char* kWords[] = {"ranking", "latency", "cache",  "index",   "router", "gossip",
                        "ledger",  "quorum",  "replay", "storage", "shard",  "bloom"};

struct plasmaStore {
  std::string dir = bench::NewTempDir("velk-plasma-bench");
  std::unique_ptr<store::Store> st = store::New(dir + "/velk.db");
  brain::BrainStore bs{*st};
  plasmaStore() {
    auto tx = st->DB().Begin();
    for (int i = 0; i < 100000; ++i) {
      const std::string subject = std::string(kWords[i % 12]) + " of service " +
                                  std::to_string(i % 977) + " " + kWords[(i / 12) % 12];
      const std::string object =
          "measured " + std::string(kWords[(i / 7) % 12]) + " run " + std::to_string(i);
      tx.Exec(
          "INSERT INTO plasma_conclusions (cid, task_id, subject, predicate, object, confidence, "
          "domain, tags, author, created_at, importance) VALUES (?, ?, ?, 'concluded', ?, 0.8, "
          "'software', '[\"bench\"]', 'did:key:zBench', ?, 0.8)",
          "cog:conclusion:" + std::to_string(i), std::to_string(i), subject, object,
          int64_t{1700000000000} + i);
      tx.Exec(
          "INSERT INTO plasma_fts (rowid, subject, object, domain, tags) VALUES "
          "(last_insert_rowid(), ?, ?, 'software', 'bench')",
          subject, object);
    }
    tx.Commit();
  }
  ~plasmaStore() {
    st.reset();
    std::filesystem::remove_all(dir);
  }
};

plasmaStore& plasma() {
  static plasmaStore p;
  return p;
}

void BM_SearchOver100kConclusions(benchmark::State& st) {
  auto& p = plasma();
  int i = 0;
  for (auto _ : st) {
    auto rows = p.bs.SearchPlasma(std::string(kWords[i++ % 12]) + " service 42", 20);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SearchOver100kConclusions)->Unit(benchmark::kMicrosecond);

void BM_PlasmaRecentSameStore(benchmark::State& st) {
  auto& p = plasma();
  for (auto _ : st) {
    auto rows = p.bs.PlasmaRecent(20);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PlasmaRecentSameStore)->Unit(benchmark::kMicrosecond);

struct bigBoard {
  identity::Identity self = identity::Generate();
  std::shared_ptr<brain::Blackboard> b =
      std::make_shared<brain::Blackboard>("big", self.DID, self.DID, 3600 * 1000);
  bigBoard() {
    std::vector<identity::Identity> members{self};
    for (int i = 1; i < 32; ++i) members.push_back(identity::Generate());
    for (const auto& m : members) b->Join(m.DID);
    for (const auto& m : members) {
      for (int k = 0; k < 50; ++k) {
        brain::Unit u;
        u.ID = "cog:" + m.DID.substr(m.DID.size() - 8) + ":" + std::to_string(k);
        u.TaskID = "big";
        u.Scope = "local";
        u.Prov.AgentID = m.DID;
        u.Prov.CreatedAt = brain::SystemNowMs();
        u.Content = {.Subject = "subject " + std::to_string(k % 40),
                     .Predicate = "is",
                     .Object = "an object of some length for unit " + std::to_string(k),
                     .Confidence = 0.5 + 0.01 * (k % 40),
                     .Tags = {"bench"}};
        u.CRDT.Stamp = brain::HLC{u.Prov.CreatedAt, 0, "node"};
        u.Sign(m.PrivateKey);
        b->AddUnit(std::make_shared<const brain::Unit>(u));
        b->Vote(u.ID, members[(k + 1) % 32].DID, 1);
      }
    }
  }
};

void BM_DeliberateBoardOf1600Units(benchmark::State& st) {
  bigBoard g;
  g.b->StartDeliberation();
  for (auto _ : st) {
    brain::BoardState s = brain::StateOf(*g.b);
    brain::Unit c = brain::Adjudicate(s, g.self.DID);
    c.Sign(g.self.PrivateKey);
    auto metrics = brain::DeriveContributionMetrics(s);
    auto bundle = brain::BuildBBBundle("big", g.b, c);
    benchmark::DoNotOptimize(metrics);
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_DeliberateBoardOf1600Units)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_FullSnapshotSameBoard(benchmark::State& st) {
  bigBoard g;
  for (auto _ : st) {
    auto snap = brain::ToJSON(g.b->FullSnapshot()).dump();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_FullSnapshotSameBoard)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
