// Throughput and tail latency of the local API: 64 keep-alive connections, each on its own
// client thread, against one in-process daemon (its own temporary data folder and store).
// Counters: requests per second (items_per_second) and p99 latency in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "test/daemon_http_client.h"

namespace {

using namespace velk;

struct Fixture {
  std::string dir;
  identity::Identity id = identity::Generate();
  std::unique_ptr<store::Store> st;
  std::unique_ptr<daemon::Daemon> d;
  std::string root;

  Fixture() {
    std::string t = "/tmp/velk-daemon-bench-XXXXXX";
    dir = mkdtemp(t.data());
    setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
    unsetenv("VELMORA_API_TOKEN");
    log::SetSink([](std::string_view, bool) {});
    config::Config cfg;
    // The node on loopback only, alone: nothing leaves the machine.
    cfg.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    cfg.BootstrapPeers = {};
    cfg.MDNSEnabled = false;
    st = store::New(fs::Join(dir, "velk.db"));
    d = daemon::Daemon::New(cfg, id, st.get());
    d->Start();
    d->ListenAndServe("127.0.0.1:0");
    root = "Bearer " + d->GetAPIToken();
  }
  ~Fixture() {
    d->ShutdownHTTP(std::chrono::seconds(5));
    d->Stop();
    log::SetSink(nullptr);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void runLoad(benchmark::State& state, const std::string& target, const std::string& auth) {
  constexpr int kConns = 64;
  const int per_conn = static_cast<int>(state.range(0));
  const int port = fixture().d->APIPort();
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  req += "\r\n";
  int64_t total = 0;
  std::vector<int64_t> all;
  for (auto _ : state) {
    std::vector<std::vector<int64_t>> lat(kConns);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < kConns; c++) {
      threads.emplace_back([&, c] {
        testsupport::HTTPConn conn(port);
        lat[c].reserve(per_conn);
        for (int i = 0; i < per_conn; i++) {
          auto s = std::chrono::steady_clock::now();
          auto r = conn.Do(req);
          if (r.status == 0) {
            failures++;
            return;
          }
          lat[c].push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - s)
                               .count());
        }
      });
    }
    for (auto& t : threads) t.join();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    total += static_cast<int64_t>(kConns) * per_conn;
    if (failures) state.SkipWithError("a connection failed");
  }
  state.SetItemsProcessed(total);
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]);
    state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]);
  }
}

void BM_Status(benchmark::State& state) { runLoad(state, "/api/status", ""); }
// The peers route with the root token (a constant-time comparison on every request); the node
// has no peers, so the cost measured is the front door's and the node's peer table.
void BM_PeersAuthorised(benchmark::State& state) { runLoad(state, "/api/peers", fixture().root); }

BENCHMARK(BM_Status)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeersAuthorised)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
