// The card list route under load: GET /api/board/{id}/cards of a board holding 10,000 cards
// (the query, every card read and its JSON) beside GET /api/status of the same daemon of this
// process, in the same run, one kept-alive connection each.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/loopback_daemon.h"
#include "internal/features/features.h"
#include "internal/store/sqlite.h"
#include "test/daemon_http_client.h"

namespace velk {
namespace {

struct fixture {
  bench::LoopbackDaemon d{daemon::Options{.Features = features::All(), .NodeTuning = nullptr}};
  fixture() {
    auto tx = d.st->DB().Begin();
    tx.Exec("INSERT OR IGNORE INTO peers (did) VALUES ('did:key:pub')");
    tx.Exec(
        "INSERT INTO boards (id, name, columns_json, lane_kind, owner_did, created_at) VALUES "
        "('big', 'Big', '{}', 'assignee', 'did:key:pub', 1)");
    for (int64_t i = 0; i < 10'000; ++i) {
      tx.Exec(
          "INSERT INTO tasks (id, title, publisher, reward, created_at, board_id, column_key, "
          "spec_json) VALUES (?, ?, 'did:key:pub', 0, '2026-01-01T00:00:00Z', 'big', 'ready', "
          "'{\"schema\":\"velk.taskspec.v1\",\"goal\":\"g\"}')",
          "t_" + std::to_string(1'000'000'000'000 + i), "card " + std::to_string(i));
    }
    tx.Commit();
  }
};

fixture& shared() {
  static auto* f = new fixture();
  return *f;
}

std::string get(const fixture& f, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.d.d->APIPort()) +
         "\r\nAuthorization: Bearer " + f.d.token + "\r\n\r\n";
}

void run(benchmark::State& st, const std::string& path, size_t min_body) {
  auto& f = shared();
  testsupport::HTTPConn conn{f.d.d->APIPort()};
  const std::string req = get(f, path);
  for (auto _ : st) {
    auto r = conn.Do(req);
    if (r.status != 200 || r.body.size() < min_body) {
      st.SkipWithError((path + " answered " + std::to_string(r.status)).c_str());
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_ListCards10kThroughAPI(benchmark::State& st) { run(st, "/api/board/big/cards", 10'000); }
BENCHMARK(BM_ListCards10kThroughAPI)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusThroughAPI(benchmark::State& st) { run(st, "/api/status", 2); }
BENCHMARK(BM_StatusThroughAPI)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
