// Reputation: one daily maintenance pass over many accounts (seconds per pass), and the intake
// of signed attestations from gossip (verification and the store's recomputation) per second.
// Each beside bare SQL on the same database in the same run: the pass as one read and one
// write of each peer's row in a transaction of its own, and as one set-wide UPDATE (the floor);
// the intake as a plain JSON parse, a bare Ed25519 verify and one transaction with the
// attestation's insert and both scores recomputed by SQL aggregates.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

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

// Times run(db) alone, once per iteration, over a fresh store of st.range(0) seeded peers.
template <class F>
void overSeededPeers(benchmark::State& st, F&& run) {
  for (auto _ : st) {
    st.PauseTiming();
    credits::testing::TempDB db;
    seedPeers(*db.st, static_cast<int>(st.range(0)));
    st.ResumeTiming();
    run(db);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_MaintenancePass(benchmark::State& st) {
  overSeededPeers(st, [](credits::testing::TempDB& db) {
    Reputation rep(*db.st);
    benchmark::DoNotOptimize(rep.runReputationMaintenance());
  });
}
BENCHMARK(BM_MaintenancePass)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

// The pass's row traffic with its rules taken away: per peer, one transaction that reads its
// balance, activity and score and writes them back decayed.
void BM_RefMaintenanceBareSQLPerPeer(benchmark::State& st) {
  overSeededPeers(st, [](credits::testing::TempDB& db) {
    std::vector<std::string> dids;
    for (const auto& r : db.st->DB().Query("SELECT did FROM peers")) dids.push_back(r.Text(0));
    for (const auto& did : dids) {
      auto tx = db.st->DB().Begin();
      auto r = tx.QueryRow(
          "SELECT shell_balance, last_activity_ts, reputation_global FROM peers WHERE did = ?",
          did);
      tx.Exec(
          "UPDATE peers SET shell_balance = ?, reputation_global = ?, current_tier = 'T0' "
          "WHERE did = ?",
          r->Int(0) * 99 / 100, r->Double(2) * 0.99, did);
      tx.Commit();
    }
  });
}
BENCHMARK(BM_RefMaintenanceBareSQLPerPeer)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The floor: every peer's row decayed by one statement.
void BM_RefMaintenanceOneUpdate(benchmark::State& st) {
  overSeededPeers(st, [](credits::testing::TempDB& db) {
    db.st->DB().Exec(
        "UPDATE peers SET shell_balance = shell_balance * 99 / 100, "
        "reputation_global = reputation_global * 0.99, current_tier = 'T0'");
  });
}
BENCHMARK(BM_RefMaintenanceOneUpdate)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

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

void BM_RefAttestationIntakeBare(benchmark::State& st) {
  credits::testing::TempDB db;
  credits::Accounts acc(*db.st);
  const identity::Identity attester = identity::Generate();
  acc.EnsurePeer(attester.DID);
  std::vector<std::string> subjects;
  for (int i = 0; i < 100; i++) {
    subjects.push_back(identity::Generate().DID);
    acc.EnsurePeer(subjects.back());
  }
  const auto* sk = reinterpret_cast<const unsigned char*>(attester.PrivateKey.data());
  const auto* pk = reinterpret_cast<const unsigned char*>(attester.PublicKey.data());
  int64_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const nlohmann::json m = {{"action", "attestation"},
                              {"id", credits::NewUUID()},
                              {"subject", subjects[i % subjects.size()]},
                              {"attester", attester.DID},
                              {"topic", "coding"},
                              {"ref_type", "task"},
                              {"ref_id", fmt::format("t-{}", i++)},
                              {"signal", 0.9},
                              {"timestamp", NowRFC3339()}};
    const std::string signed_part = m.dump();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_part.data()),
                         signed_part.size(), sk);
    const std::string data = signed_part;
    st.ResumeTiming();
    const auto a = nlohmann::json::parse(data);
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), pk) != 0) {
      st.SkipWithError("verify");
      break;
    }
    const std::string subject = a["subject"];
    auto tx = db.st->DB().Begin();
    if (tx.QueryRow("SELECT 1 FROM attestations WHERE attester = ? AND subject = ? AND ref_id = ?",
                    a["attester"].get<std::string>(), subject, a["ref_id"].get<std::string>())) {
      st.SkipWithError("duplicate");
      break;
    }
    tx.Exec(
        "INSERT INTO attestations (id, subject, attester, topic, ref_type, ref_id, signal, "
        "timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        a["id"].get<std::string>(), subject, a["attester"].get<std::string>(),
        a["topic"].get<std::string>(), a["ref_type"].get<std::string>(),
        a["ref_id"].get<std::string>(), a["signal"].get<double>(),
        a["timestamp"].get<std::string>());
    tx.Exec(
        "INSERT INTO reputation_topics (did, topic, score) SELECT ?, ?, AVG(signal) * 100 FROM "
        "attestations WHERE subject = ? AND topic = ? ON CONFLICT(did, topic) DO UPDATE SET "
        "score = excluded.score",
        subject, a["topic"].get<std::string>(), subject, a["topic"].get<std::string>());
    tx.Exec(
        "UPDATE peers SET reputation_global = (SELECT AVG(score) FROM reputation_topics WHERE "
        "did = ?) WHERE did = ?",
        subject, subject);
    tx.Commit();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RefAttestationIntakeBare)->Iterations(2000);

}  // namespace
}  // namespace velk::reputation

BENCHMARK_MAIN();
