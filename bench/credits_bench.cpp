// Transfers per second through the credit store, one at a time and from 8 threads, and through
// POST /api/credits/transfer of an in-process daemon, beside the raw rate of one-row SQLite
// transactions on the same kind of database measured in the same run, so that the cost of a
// movement (reads, two updates, two events, one lock) and of the route around it read as ratios.
//
// Store transfers use a service reason, which the hourly allowance does not count. The route has
// no such exemption (a caller's "svc:" reason is refused), so outside the timed part the bench
// ages the node's past transfers by a day before the allowance would run out; the route still
// pays for the count. Databases live in the system's temporary folder (set TMPDIR to measure
// another disk). Run inside scripts/netns-run: the daemon's node listens on loopback.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/loopback_daemon.h"
#include "internal/credits/credits.h"
#include "internal/features/features.h"
#include "internal/store/store.h"
#include "test/daemon_http_client.h"

namespace {

using namespace velk;

std::string tempDir() { return bench::NewTempDir("velk-bench"); }

class StoreFixture {
 public:
  StoreFixture() : dir_(tempDir()) {
    st = store::New(dir_ + "/velk.db");
    accounts = std::make_unique<credits::Accounts>(*st);
    for (int i = 0; i < 16; i++) {
      accounts->EnsurePeer(did(i));
      st->DB().Exec("UPDATE peers SET shell_balance = 5000000 WHERE did = ?", did(i));
    }
  }
  ~StoreFixture() {
    accounts.reset();
    st.reset();
    std::filesystem::remove_all(dir_);
  }
  static std::string did(int i) { return "did:key:zBench" + std::to_string(i); }

  std::unique_ptr<store::Store> st;
  std::unique_ptr<credits::Accounts> accounts;

 private:
  std::string dir_;
};

StoreFixture* shared = nullptr;

void BM_TransferThroughStore(benchmark::State& state) {
  if (state.thread_index() == 0) shared = new StoreFixture();
  const int me = state.thread_index() * 2;
  int64_t n = 0;
  for (auto _ : state) {
    // Back and forth between two accounts of this thread, so that no balance runs dry.
    const bool there = (n++ % 2) == 0;
    shared->accounts->Transfer(StoreFixture::did(there ? me : me + 1),
                               StoreFixture::did(there ? me + 1 : me), 100, "svc:bench");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_TransferThroughStore)->Threads(1)->Threads(8)->UseRealTime();

// The reference: one INSERT per transaction into the same table, nothing else.
void BM_RawSQLiteInsert(benchmark::State& state) {
  StoreFixture f;
  int64_t i = 0;
  for (auto _ : state) {
    auto tx = f.st->DB().Begin();
    tx.Exec(
        "INSERT INTO credit_events (id, type, peer, amount, timestamp, shell_before, shell_after, "
        "locked_before, locked_after) VALUES (?, 'bench', 'did:key:zBench0', 1, '', 0, 0, 0, 0)",
        "raw-" + std::to_string(i++));
    tx.Commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSQLiteInsert)->UseRealTime();

// A daemon with every feature and one kept-alive connection to its API.
class DaemonFixture {
 public:
  DaemonFixture()
      : daemon_({.Features = features::All(), .NodeTuning = nullptr}),
        d(daemon_.d.get()),
        id(daemon_.id),
        token(daemon_.token),
        conn(std::make_unique<testsupport::HTTPConn>(d->APIPort())) {}

  // Refills the node's account and moves its past transfers out of the last hour.
  void Refill() {
    daemon_.st->DB().Exec("UPDATE peers SET shell_balance = 5000000 WHERE did = ?", id.DID);
    daemon_.st->DB().Exec(
        "UPDATE credit_events SET timestamp = '2000-01-01T00:00:00Z' WHERE peer = ? AND type = "
        "'credit.transfer'",
        id.DID);
  }

 private:
  bench::LoopbackDaemon daemon_;

 public:
  daemon::Daemon* d;
  const identity::Identity& id;
  std::string token;
  std::unique_ptr<testsupport::HTTPConn> conn;
};

void BM_TransferThroughRoute(benchmark::State& state) {
  DaemonFixture f;
  const std::string body =
      R"({"from":"","to":")" + identity::Generate().DID + R"(","amount":100,"reason":"bench"})";
  const std::string req =
      "POST /api/credits/transfer HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.d->APIPort()) +
      "\r\nAuthorization: Bearer " + f.token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  int64_t n = 0;
  f.Refill();
  for (auto _ : state) {
    if (n > 0 && n % credits::kTransfersPerHour == 0) {
      state.PauseTiming();
      f.Refill();
      state.ResumeTiming();
    }
    n++;
    auto r = f.conn->Do(req);
    if (r.status != 200) {
      state.SkipWithError(
          ("transfer answered " + std::to_string(r.status) + ": " + r.body).c_str());
      break;
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_TransferThroughRoute)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
