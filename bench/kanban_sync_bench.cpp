// Card messages between nodes: messages decoded, verified and applied per second (each a new
// version of one card, so every one is stored and its event recorded), beside bare Ed25519
// verifications of the same signed bytes (the floor under a verified message). And one
// watchdog lease pass over 100,000 running runs, none of them stale (the query alone), beside
// a plain count of the same rows.
// Rates are per wall-clock second (the store waits on the disk as much as on the CPU).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/temp_dir.h"
#include "internal/base/fs.h"
#include "internal/crypto/primitives.h"
#include "internal/identity/identity.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/remote.h"
#include "internal/kanban/watchdog.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "jws/jws.h"

namespace {

using namespace velk;

struct Fixture {
  std::string dir = bench::NewTempDir("velk-kanban-sync-bench");
  std::unique_ptr<store::Store> st = store::New(fs::Join(dir, "velk.db"));
  std::unique_ptr<kanban::Manager> m = std::make_unique<kanban::Manager>(st->DB());
};

kanban::Card benchCard(const identity::Identity& pub) {
  kanban::TaskSpec spec;
  spec.Goal = "summarise the quarterly report and list the risks";
  return kanban::Card{.ID = "t_0123456789ab",
                      .Title = "Summarise the quarterly report",
                      .Description = std::string(400, 'd'),
                      .Publisher = pub.DID,
                      .BoardID = "bench",
                      .ColumnKey = "ready",
                      .State = "created",
                      .Spec = spec,
                      .CreatedAt = "2026-12-17T10:00:00Z"};
}

std::string message(const identity::Identity& pub, int64_t version) {
  kanban::cardGossipMsg m{.Action = "card.moved", .Card = benchCard(pub), .Version = version};
  m.Event = {.TaskID = m.Card.ID, .Kind = m.Action, .Actor = pub.DID, .CreatedAt = 1'800'000'000};
  kanban::SignCardMsg(m, pub.PrivateKey, pub.DID);
  return kanban::EncodeCardMsg(m);
}

void BM_CardMessageApplied(benchmark::State& state) {
  Fixture f;
  const auto pub = identity::Generate();
  std::vector<std::string> msgs;
  for (int64_t v = 1; v <= 20000; ++v) msgs.push_back(message(pub, v));
  size_t i = 0;
  for (auto _ : state) {
    if (i == msgs.size()) {
      state.SkipWithError("out of prepared messages");
      break;
    }
    kanban::cardGossipMsg m = kanban::DecodeCardMsg(msgs[i++]);
    kanban::VerifyCardMsg(m);
    f.m->ApplyRemoteCardEvent(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CardMessageApplied)->Iterations(5000)->UseRealTime();

void BM_RefBareEd25519Verify(benchmark::State& state) {
  const auto pub = identity::Generate();
  kanban::cardGossipMsg m = kanban::DecodeCardMsg(message(pub, 1));
  const std::string payload = kanban::cardSignedPayload(m);
  const std::string sig = pub.Sign(payload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::Ed25519Verify(pub.PublicKey, payload, sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefBareEd25519Verify)->UseRealTime();

struct RunsFixture {
  Fixture f;
  RunsFixture() {
    auto& db = f.st->DB();
    db.Exec("INSERT INTO peers (did) VALUES ('did:key:zWorker')");
    auto tx = db.Begin();
    for (int i = 0; i < 100000; ++i) {
      const std::string id = fmt::format("t_{:012x}", i);
      tx.Exec(
          "INSERT INTO tasks (id, title, publisher, claimant, reward, state, column_key, "
          "spec_json) VALUES (?, 't', 'did:key:zWorker', 'did:key:zWorker', 0, 'claimed', "
          "'in_progress', '{\"goal\":\"g\"}')",
          id);
      tx.Exec(
          "INSERT INTO task_runs (task_id, claimant, status, started_at, last_heartbeat, "
          "adapter_id) VALUES (?, 'did:key:zWorker', 'running', 1, 1800000000, 'hermes')",
          id);
    }
    tx.Commit();
    f.m->SetClock([] { return int64_t{1'800'000'010}; });
  }
};

void BM_WatchdogLeasePass100k(benchmark::State& state) {
  static RunsFixture r;
  kanban::Watchdog w(*r.f.m);
  for (auto _ : state) benchmark::DoNotOptimize(w.sweepLeaseExpiry());
}
BENCHMARK(BM_WatchdogLeasePass100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefCountRunningRuns100k(benchmark::State& state) {
  static RunsFixture r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        r.f.st->DB().QueryRow("SELECT count(*) FROM task_runs WHERE status = 'running'")->Int(0));
  }
}
BENCHMARK(BM_RefCountRunningRuns100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
