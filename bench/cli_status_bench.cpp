// Wall time of a whole `velk status` process against a daemon that is already running: a
// foreground `velk daemon` in a temporary data folder on a free loopback port, then one
// posix_spawn + wait per iteration with standard output to /dev/null. Counters: median and
// 90th percentile in milliseconds over the iterations. References in the same run: `curl` to
// the same route (a whole process that does one request), and `true` (spawning a process that
// does nothing) under `velk --version`, the floor of loading the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/daemon_process.h"

namespace {

velk::bench::DaemonProcess& node() {
  static velk::bench::DaemonProcess d(VELK_BIN);
  return d;
}

// One spawned process per iteration; median and 90th percentile of its wall time.
void RunProcesses(benchmark::State& state, const std::vector<std::string>& argv) {
  node();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = velk::bench::Spawn(argv);
    int rc = pid > 0 ? velk::bench::Wait(pid) : 127;
    auto d = std::chrono::steady_clock::now() - t0;
    if (rc != 0) {
      state.SkipWithError("process failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_VelkStatusProcess(benchmark::State& state) { RunProcesses(state, {VELK_BIN, "status"}); }
BENCHMARK(BM_VelkStatusProcess)->Iterations(300)->Unit(benchmark::kMillisecond);

// The reference: one HTTP request to the same route from a whole process.
void BM_CurlStatusProcess(benchmark::State& state) {
  RunProcesses(
      state, {"curl", "-sf", "http://127.0.0.1:" + std::to_string(node().Port()) + "/api/status"});
}
BENCHMARK(BM_CurlStatusProcess)->Iterations(300)->Unit(benchmark::kMillisecond);

// The floor under it: a velk process that loads and exits without any work.
void BM_VelkVersionProcess(benchmark::State& state) {
  RunProcesses(state, {VELK_BIN, "--version"});
}
BENCHMARK(BM_VelkVersionProcess)->Iterations(300)->Unit(benchmark::kMillisecond);

// The floor of the floor: spawning a process that does nothing.
void BM_TrueProcess(benchmark::State& state) { RunProcesses(state, {"true"}); }
BENCHMARK(BM_TrueProcess)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
