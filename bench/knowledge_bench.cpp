// Workflow graphs end to end and beside the bare database work. Through the API of a daemon of
// this process: inserts of three-step graphs (the hourly allowance bounds a run to 200), and
// searches over 100,000 stored nodes. Straight through SQLite, in the same run: the same rows
// written in one transaction per graph, and the same match over the full-text index.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/loopback_daemon.h"
#include "internal/features/features.h"
#include "internal/knowledge/store.h"
#include "internal/store/cjk.h"
#include "test/daemon_http_client.h"

namespace velk {
namespace {

using json = nlohmann::json;

constexpr int kSearchNodes = 100000;
constexpr int kNodesPerGraph = 100;

std::string request(int port, const std::string& token, const std::string& path,
                    const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

json threeSteps(int64_t i) {
  json nodes = json::array(), edges = json::array();
  for (int k = 0; k < 3; ++k) {
    nodes.push_back({{"intent", "bench step " + std::to_string(i) + "." + std::to_string(k)},
                     {"content", std::string(200, 'c')}});
  }
  edges.push_back({{"from", "n1"}, {"to", "n2"}, {"edge_type", "depends_on"}});
  edges.push_back({{"from", "n2"}, {"to", "n3"}, {"edge_type", "depends_on"}});
  return {{"nodes", nodes}, {"edges", edges}};
}

void BM_InsertDAGThroughAPI(benchmark::State& st) {
  bench::LoopbackDaemon d{daemon::Options{.Features = features::All(), .NodeTuning = nullptr}};
  testsupport::HTTPConn conn{d.d->APIPort()};
  int64_t i = 0;
  for (auto _ : st) {
    auto r =
        conn.Do(request(d.d->APIPort(), d.token, "/api/knowledge/dag", threeSteps(i++).dump()));
    if (r.status != 201) {
      st.SkipWithError(("insert answered " + std::to_string(r.status) + ": " + r.body).c_str());
      break;
    }
  }
  st.SetItemsProcessed(i);
}
BENCHMARK(BM_InsertDAGThroughAPI)->Iterations(200)->Unit(benchmark::kMillisecond);

struct raw {
  sqlite3* db = nullptr;
  explicit raw(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 30000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  }
  ~raw() { sqlite3_close(db); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    return s;
  }
};

void text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void run(sqlite3_stmt* s) {
  sqlite3_step(s);
  sqlite3_reset(s);
}

void BM_InsertDAGStraightSQLite(benchmark::State& st) {
  bench::LoopbackDaemon d{daemon::Options{.Features = features::All(), .NodeTuning = nullptr}};
  raw r(d.st->DB().Path());
  sqlite3_stmt* g = r.prepare(
      "INSERT INTO dag_graphs (id, challenge_id, source_type, source_id, peer_id, node_count, "
      "edge_count, metadata) VALUES (?, 'none', 'seed', 'p', 'p', 3, 2, '{}')");
  sqlite3_stmt* n = r.prepare(
      "INSERT INTO dag_nodes (id, graph_id, local_id, intent, intent_normalized, method, "
      "node_type, position, skills, content, metadata) VALUES (?, ?, ?, ?, ?, '', 'step', ?, "
      "'[]', ?, '{}')");
  sqlite3_stmt* f = r.prepare(
      "INSERT INTO dag_nodes_fts (rowid, intent, method, skills, content) VALUES ((SELECT rowid "
      "FROM dag_nodes WHERE id = ?), ?, '', '[]', ?)");
  sqlite3_stmt* e = r.prepare(
      "INSERT INTO dag_edges (id, graph_id, source_id, target_id, edge_type, weight) VALUES (?, "
      "?, ?, ?, 'depends_on', 1.0)");
  int64_t i = 0;
  const std::string content(200, 'c');
  for (auto _ : st) {
    const std::string gid = knowledge::NewUUID();
    sqlite3_exec(r.db, "BEGIN", nullptr, nullptr, nullptr);
    text(g, 1, gid);
    run(g);
    std::string ids[3];
    for (int k = 0; k < 3; ++k) {
      ids[k] = knowledge::NewUUID();
      const std::string intent = "bench step " + std::to_string(i) + "." + std::to_string(k);
      text(n, 1, ids[k]), text(n, 2, gid), text(n, 3, "n" + std::to_string(k + 1));
      text(n, 4, intent), text(n, 5, intent), sqlite3_bind_int(n, 6, k), text(n, 7, content);
      run(n);
      text(f, 1, ids[k]), text(f, 2, store::segmentCJK(intent)), text(f, 3, content);
      run(f);
    }
    for (int k = 0; k < 2; ++k) {
      text(e, 1, knowledge::NewUUID()), text(e, 2, gid), text(e, 3, ids[k]), text(e, 4, ids[k + 1]);
      run(e);
    }
    sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr);
    ++i;
  }
  for (auto* s : {g, n, f, e}) sqlite3_finalize(s);
  st.SetItemsProcessed(i);
}
BENCHMARK(BM_InsertDAGStraightSQLite)->Iterations(200)->Unit(benchmark::kMillisecond);

// One daemon holding 100,000 nodes, shared by the two search benchmarks.
struct searchFixture {
  bench::LoopbackDaemon d{daemon::Options{.Features = features::All(), .NodeTuning = nullptr}};
  searchFixture() {
    knowledge::GraphStore gs(*d.st);
    for (int g = 0; g < kSearchNodes / kNodesPerGraph; ++g) {
      knowledge::FullGraph fg;
      fg.Graph = {.ID = knowledge::NewUUID(),
                  .ChallengeID = "none",
                  .SourceType = "seed",
                  .SourceID = "bench",
                  .PeerID = "bench-" + std::to_string(g)};
      for (int k = 0; k < kNodesPerGraph; ++k) {
        const int i = g * kNodesPerGraph + k;
        fg.Nodes.push_back(
            {.ID = knowledge::NewUUID(),
             .GraphID = fg.Graph.ID,
             .LocalID = "n" + std::to_string(k + 1),
             .Intent = "topic" + std::to_string(i % 500) + " step " + std::to_string(i),
             .NodeType = "step",
             .Position = k});
      }
      gs.InsertGraphFull(fg);
    }
  }
};
searchFixture& fixture() {
  static auto* f = new searchFixture();
  return *f;
}

void BM_SearchThroughAPI(benchmark::State& st) {
  auto& f = fixture();
  testsupport::HTTPConn conn{f.d.d->APIPort()};
  int64_t i = 0;
  for (auto _ : st) {
    const std::string body = json{{"query", "topic" + std::to_string(i++ % 500)}}.dump();
    auto r = conn.Do(request(f.d.d->APIPort(), f.d.token, "/api/knowledge/search", body));
    if (r.status != 200) {
      st.SkipWithError(("search answered " + std::to_string(r.status) + ": " + r.body).c_str());
      break;
    }
  }
  st.SetItemsProcessed(i);
}
BENCHMARK(BM_SearchThroughAPI)->Unit(benchmark::kMillisecond);

void BM_SearchStraightSQLite(benchmark::State& st) {
  auto& f = fixture();
  raw r(f.d.st->DB().Path());
  sqlite3_stmt* s = r.prepare(
      "SELECT n.id, n.intent FROM dag_nodes_fts x JOIN dag_nodes n ON n.rowid = x.rowid WHERE "
      "dag_nodes_fts MATCH ? LIMIT 200");
  int64_t i = 0;
  for (auto _ : st) {
    text(s, 1, "\"topic" + std::to_string(i++ % 500) + "\"*");
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++rows;
    sqlite3_reset(s);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(s);
  st.SetItemsProcessed(i);
}
BENCHMARK(BM_SearchStraightSQLite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
