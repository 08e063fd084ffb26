// Knowledge receipts: a settled task's receipt made by the sentence templates, with the actions
// of its bundle's three-step workflow (the bundle opened from its bytes each time), and stored,
// against storing receipts made before the timing, so that the extraction's share shows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/bundle/manifest.h"
#include "internal/bundle/pit.h"
#include "internal/knowledge/receipts.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk {
namespace {

using knowledge::ReceiptDraft;
using knowledge::ReceiptTask;

std::string bundleBytes() {
  bundle::Manifest m = bundle::NewManifest();
  m.Task.Title = "Deploy the billing service to production";
  m.KnowledgeDAG = bundle::KnowledgeDAG{.Nodes = {{.Intent = "build the billing service"},
                                                  {.Intent = "deploy it to production"},
                                                  {.Intent = "monitor the rollout"}}};
  return bundle::NewBundle(m).PackToBytes();
}

ReceiptTask taskOf(int64_t i) {
  return ReceiptTask{
      .ID = "task-" + std::to_string(i),
      .Title = "Deploy the billing service " + std::to_string(i % 50) + " to production",
      .Description =
          "Roll out the kafka consumer and the postgres migration "
          "behind a canary, then watch grafana",
      .Tags = "billing, deploy, kafka",
      .State = "accepted",
      .Claimant = "did:key:bench",
      .Result = "done"};
}

void BM_ExtractAndIngest(benchmark::State& st) {
  store::testing::TempDB db;
  knowledge::ReceiptStore rs(*db.st);
  rs.CreateKrecTables();
  const std::string bytes = bundleBytes();
  int64_t i = 0;
  for (auto _ : st) {
    auto d = knowledge::BuildReceipt(taskOf(i), 1700000000 + i, knowledge::BundleIntents(bytes));
    d->Receipt.ReceiptCID = knowledge::FallbackReceiptID(d->Receipt.TaskID, i);
    rs.IngestReceipt(d->Receipt, d->Entities, d->Actions, d->Artifacts, d->Edges);
    ++i;
  }
  st.counters["receipts/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractAndIngest)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_IngestOnly(benchmark::State& st) {
  store::testing::TempDB db;
  knowledge::ReceiptStore rs(*db.st);
  rs.CreateKrecTables();
  const std::string bytes = bundleBytes();
  int64_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto d = knowledge::BuildReceipt(taskOf(i), 1700000000 + i, knowledge::BundleIntents(bytes));
    d->Receipt.ReceiptCID = knowledge::FallbackReceiptID(d->Receipt.TaskID, i);
    st.ResumeTiming();
    rs.IngestReceipt(d->Receipt, d->Entities, d->Actions, d->Artifacts, d->Edges);
    ++i;
  }
  st.counters["receipts/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
