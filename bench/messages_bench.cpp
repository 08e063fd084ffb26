// The outbox and the direct-message table: one delivery pass (the due query and the
// re-scheduling of 50 rows) with 100,000 rows queued, messages stored per second, and the
// decoding of one wire message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "internal/identity/identity.h"
#include "internal/messages/dm.h"
#include "internal/outbox/outbox.h"
#include "internal/store/testutil.h"

namespace velk {
namespace {

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_OutboxPass(benchmark::State& st) {
  store::testing::TempDB ts;
  const identity::Identity id = identity::Generate();
  outbox::Outbox box(*ts.st, id);
  {
    auto tx = ts.st->DB().Begin();
    for (int64_t i = 0; i < st.range(0); i++) {
      tx.Exec(
          "INSERT INTO outbox (id, msg_type, target_did, payload, created_at, next_retry, "
          "expires_at) VALUES (?, 'dm', ?, '{}', ?, ?, ?)",
          outbox::NewUUID(), "did:key:z" + std::to_string(i % 500), now(), now() - i % 1000,
          now() + 604800);
    }
    tx.Commit();
  }
  for (auto _ : st) {
    auto rows = box.OutboxPending(now() + 4000, 50);
    for (const auto& r : rows) box.OutboxBumpRetry(r.ID);
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(st.iterations() * 50);
}
BENCHMARK(BM_OutboxPass)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StoreIncomingDM(benchmark::State& st) {
  store::testing::TempDB ts;
  messages::DMStore dms(*ts.st);
  for (auto _ : st) {
    messages::DirectMessage m{.FromDID = "did:key:zA",
                              .ToDID = "did:key:zB",
                              .Ciphertext = std::string(200, 'c'),
                              .Algo = "hpke"};
    dms.SendDM(m);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StoreIncomingDM);

void BM_DecodeDMWire(benchmark::State& st) {
  const std::string wire = messages::EncodeDMGossip({.ID = outbox::NewUUID(),
                                                     .FromDID = identity::Generate().DID,
                                                     .ToDID = identity::Generate().DID,
                                                     .Ciphertext = std::string(400, 'A'),
                                                     .Enc = "enc",
                                                     .Algo = "hpke",
                                                     .Timestamp = "2026-12-15T10:00:00Z"});
  for (auto _ : st) benchmark::DoNotOptimize(messages::DecodeDMGossip(wire));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecodeDMWire);

}  // namespace
}  // namespace velk
BENCHMARK_MAIN();
