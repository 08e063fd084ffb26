// Reputation: one daily maintenance pass over many accounts (seconds per pass), and the intake
// of signed attestations from gossip (verification and the store's recomputation) per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/identity/identity.h"
#include "internal/reputation/gossip.h"
#include "internal/store/store.h"
#include "jws/jws.h"

namespace velk::reputation {
namespace {

void seedPeers(store::Store& st, int n) {
  auto tx = st.DB().Begin();
  const std::string old =
      FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(24 * 45));
  for (int i = 0; i < n; i++) {
    const std::string did = fmt::format("did:key:zPeer{}", i);
    tx.Exec(
        "INSERT INTO peers (did, shell_balance, last_activity_ts, reputation_global) VALUES "
        "(?, ?, ?, ?)",
        did, 500 + (i % 20) * 1000, old, 10.0 + i % 90);
    if (i % 4 == 0) {
      tx.Exec("INSERT INTO reputation_topics (did, topic, score) VALUES (?, 'coding', ?)", did,
              static_cast<double>(i % 60));
    }
  }
  tx.Commit();
}

void BM_MaintenancePass(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    credits::testing::TempDB db;
    seedPeers(*db.st, static_cast<int>(st.range(0)));
    Reputation rep(*db.st);
    st.ResumeTiming();
    benchmark::DoNotOptimize(rep.runReputationMaintenance());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_MaintenancePass)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AttestationIntake(benchmark::State& st) {
  credits::testing::TempDB db;
  Reputation rep(*db.st);
  credits::Accounts acc(*db.st);
  const identity::Identity attester = identity::Generate();
  acc.EnsurePeer(attester.DID);
  std::vector<std::string> subjects;
  for (int i = 0; i < 100; i++) {
    subjects.push_back(identity::Generate().DID);
    acc.EnsurePeer(subjects.back());
  }
  RepGossip g({.rep = &rep});
  int64_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    repGossipMsg m{.Action = "attestation",
                   .Attestation = {.ID = credits::NewUUID(),
                                   .Subject = subjects[i % subjects.size()],
                                   .Attester = attester.DID,
                                   .Topic = "coding",
                                   .RefType = "task",
                                   .RefID = fmt::format("t-{}", i++),
                                   .Signal = 0.9,
                                   .Timestamp = NowRFC3339()},
                   .Sender = attester.DID};
    m.Signature = jws::Sign(attester.PrivateKey, attester.DID, SignedContent(m));
    const std::string data = EncodeMsg(m);
    st.ResumeTiming();
    if (!g.OnGossip(data)) st.SkipWithError("attestation refused");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AttestationIntake)->Iterations(2000);

}  // namespace
}  // namespace velk::reputation

BENCHMARK_MAIN();
