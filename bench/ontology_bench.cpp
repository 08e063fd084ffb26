// Ontology patch merges: 100-node patches (with 99 edges) merged by the ontology store, each in
// one transaction, against the same upserts prepared once and run straight through SQLite in
// one transaction per patch. Both grow the same number of rows, half the patches repeating
// intents merged before so that the conflict path is measured as well as the insert.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "internal/knowledge/ontology.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk {
namespace {

using knowledge::OntologyEdge;
using knowledge::OntologyNode;
using knowledge::OntologyPatch;

constexpr int kNodes = 100;

OntologyPatch patchOf(int64_t i) {
  OntologyPatch p{.Author = "did:key:bench", .Domain = "general"};
  const int64_t base = (i / 2) * kNodes;  // every second patch repeats the one before
  for (int k = 0; k < kNodes; ++k) {
    const std::string intent = "bench intent " + std::to_string(base + k);
    p.Nodes.push_back(OntologyNode{.IntentFingerprint = knowledge::IntentFingerprint(intent),
                                   .IntentNorm = intent,
                                   .ContributorCount = 1,
                                   .RecentContributors = {"did:key:bench"},
                                   .Confidence = 0.5,
                                   .UsageCount = 1,
                                   .Domain = "general"});
    if (k) {
      p.Edges.push_back(OntologyEdge{.SourceFingerprint = p.Nodes[k - 1].IntentFingerprint,
                                     .TargetFingerprint = p.Nodes[k].IntentFingerprint,
                                     .EdgeType = "depends_on",
                                     .Weight = 1,
                                     .UsageCount = 1});
    }
  }
  return p;
}

void BM_ApplyOntologyPatch(benchmark::State& st) {
  store::testing::TempDB db;
  knowledge::OntologyStore ont(*db.st);
  ont.CreateOntologyTables();
  int64_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    OntologyPatch p = patchOf(i++);
    st.ResumeTiming();
    ont.ApplyOntologyPatch(p);
  }
  st.counters["patches/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyOntologyPatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSQLiteUpserts(benchmark::State& st) {
  store::testing::TempDB tmp;
  knowledge::OntologyStore(*tmp.st).CreateOntologyTables();
  const std::string path = tmp.st->DB().Path();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt *node = nullptr, *edge = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO ontology_nodes (intent_fingerprint, intent_norm, methods, skills, anchors, "
      "contributor_count, recent_contributors, confidence, usage_count, success_rate, domain, "
      "created_at, updated_at) VALUES (?, ?, '[]', '[]', '[]', 1, '[]', 0.5, 1, 0, 'general', "
      "?, ?) ON CONFLICT(intent_fingerprint) DO UPDATE SET contributor_count = "
      "contributor_count + 1, confidence = (confidence * usage_count + 0.5) / "
      "MAX(usage_count + 1, 1), usage_count = usage_count + 1, updated_at = excluded.updated_at",
      -1, &node, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO ontology_edges VALUES (?, ?, 'depends_on', 1.0, 1) ON "
                     "CONFLICT DO UPDATE SET usage_count = usage_count + 1",
                     -1, &edge, nullptr);
  int64_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    OntologyPatch p = patchOf(i++);
    st.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& n : p.Nodes) {
      sqlite3_bind_text(node, 1, n.IntentFingerprint.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(node, 2, n.IntentNorm.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(node, 3, i);
      sqlite3_bind_int64(node, 4, i);
      sqlite3_step(node);
      sqlite3_reset(node);
    }
    for (const auto& e : p.Edges) {
      sqlite3_bind_text(edge, 1, e.SourceFingerprint.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(edge, 2, e.TargetFingerprint.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(edge);
      sqlite3_reset(edge);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  st.counters["patches/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  sqlite3_finalize(node);
  sqlite3_finalize(edge);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSQLiteUpserts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
