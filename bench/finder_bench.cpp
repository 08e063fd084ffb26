// The agent finder end to end and beside the bare database work: find-agent requests through
// the API of a daemon of this process over 10,000 templates (parsing, the three searches,
// ranking, slot binding and the answer), and straight through SQLite, in the same run, the
// full-text match of the same words on the same table that the first of those searches runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "bench/loopback_daemon.h"
#include "internal/features/features.h"
#include "internal/knowledge/findagent.h"
#include "test/daemon_http_client.h"

namespace velk {
namespace {

using json = nlohmann::json;

constexpr int kTemplates = 10000;
constexpr int kTopics = 500;

std::string request(int port, const std::string& token, const std::string& body) {
  return "POST /api/knowledge/findagent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string query(int64_t i) { return "topic" + std::to_string(i % kTopics) + " workflow"; }

void bindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string what = std::string("bench fixture: ") + (err ? err : "?");
    sqlite3_free(err);
    throw std::runtime_error(what);
  }
}

// One daemon whose library holds 10,000 templates of three steps, written in one transaction
// before the daemon serves its first request.
struct fixture {
  bench::LoopbackDaemon d{daemon::Options{.Features = features::All(), .NodeTuning = nullptr}};
  sqlite3* db = nullptr;
  fixture() {
    sqlite3_open(d.st->DB().Path().c_str(), &db);
    sqlite3_busy_timeout(db, 30000);
    exec(db, "BEGIN");
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO dag_templates (id, intent, intent_norm, description, "
                       "slots_json, edges_json, tags_json, confidence, created_at, updated_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, 0.5, '2026-01-01T00:00:00Z', "
                       "'2026-01-01T00:00:00Z')",
                       -1, &row, nullptr);
    for (int i = 0; i < kTemplates; ++i) {
      const std::string topic = "topic" + std::to_string(i % kTopics);
      const std::string intent = topic + " workflow " + std::to_string(i);
      json slots = json::array(), edges = json::array();
      for (int k = 0; k < 3; ++k) {
        slots.push_back({{"id", "s" + std::to_string(k)},
                         {"intent", "step " + std::to_string(k) + " of " + intent},
                         {"skills", {topic, "kind" + std::to_string(k)}}});
      }
      edges.push_back({{"from", "s0"}, {"to", "s1"}, {"type", "depends_on"}});
      edges.push_back({{"from", "s1"}, {"to", "s2"}, {"type", "depends_on"}});
      bindText(row, 1, "t" + std::to_string(i));
      bindText(row, 2, intent), bindText(row, 3, intent),
          bindText(row, 4, "a template about " + topic);
      bindText(row, 5, slots.dump()), bindText(row, 6, edges.dump());
      bindText(row, 7, json::array({topic, "kind" + std::to_string(i % 50)}).dump());
      if (sqlite3_step(row) != SQLITE_DONE) {
        throw std::runtime_error(std::string("bench fixture: ") + sqlite3_errmsg(db));
      }
      sqlite3_reset(row);
    }
    sqlite3_finalize(row);
    exec(db,
         "INSERT INTO dag_templates_fts (rowid, intent, description, tags, intents_i18n) "
         "SELECT rowid, intent, description, tags_json, intents_i18n FROM dag_templates");
    exec(db, "COMMIT");
  }
  ~fixture() { sqlite3_close(db); }
};
fixture& shared() {
  static auto* f = new fixture();
  return *f;
}

void BM_FindAgentThroughAPI(benchmark::State& st) {
  auto& f = shared();
  testsupport::HTTPConn conn{f.d.d->APIPort()};
  int64_t i = 0;
  for (auto _ : st) {
    auto r = conn.Do(request(f.d.d->APIPort(), f.d.token, json{{"query", query(i++)}}.dump()));
    if (r.status != 200 || r.body.rfind("[{", 0) != 0) {
      st.SkipWithError(("findagent answered " + std::to_string(r.status) + ": " + r.body).c_str());
      break;
    }
  }
  st.SetItemsProcessed(i);
}
BENCHMARK(BM_FindAgentThroughAPI)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindAgentFTSStraightSQLite(benchmark::State& st) {
  auto& f = shared();
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(f.db,
                     "SELECT t.id, t.intent, t.slots_json, f.rank FROM dag_templates_fts f JOIN "
                     "dag_templates t ON t.rowid = f.rowid WHERE dag_templates_fts MATCH ? AND "
                     "t.confidence >= 0.1 ORDER BY f.rank LIMIT 50",
                     -1, &s, nullptr);
  int64_t i = 0;
  for (auto _ : st) {
    const std::string q = query(i++);
    bindText(s, 1, knowledge::FindAgentFTSExpression(q, q));
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++rows;
    sqlite3_reset(s);
    if (rows == 0) {
      st.SkipWithError(
          ("no match for " + knowledge::FindAgentFTSExpression(q, q) + ": " + sqlite3_errmsg(f.db))
              .c_str());
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(s);
  st.SetItemsProcessed(i);
}
BENCHMARK(BM_FindAgentFTSStraightSQLite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
