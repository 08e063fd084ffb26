// Wall time of whole processes against a daemon that is already running: a foreground
// `velk daemon` in a temporary data folder on a free loopback port, then posix_spawn + wait per
// process with standard output to /dev/null. Measured: `velk status`; its reference `curl` to the
// same route (a whole process that does one request); `velk --version` (loading the program and
// nothing else); and `true`, the floor of spawning any process on this machine.
//
// Each iteration runs them once, in turn, so that a change of load on a shared machine falls on
// all of them alike. Counters: median and 90th percentile of each in milliseconds. With
// VELK_BENCH_BEFORE naming another build of velk, its `status` and `--version` join the round
// (against the same daemon), for a before/after in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/daemon_process.h"

namespace {

velk::bench::DaemonProcess& node() {
  static velk::bench::DaemonProcess d(VELK_BIN);
  return d;
}

struct Subject {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

// The wall time of one process in milliseconds, or a negative number when it failed.
double RunOnce(const std::vector<std::string>& argv) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = velk::bench::Spawn(argv);
  int rc = pid > 0 ? velk::bench::Wait(pid) : 127;
  auto d = std::chrono::steady_clock::now() - t0;
  return rc == 0 ? std::chrono::duration<double, std::milli>(d).count() : -1;
}

void BM_StartUpProcesses(benchmark::State& state) {
  std::string url = "http://127.0.0.1:" + std::to_string(node().Port()) + "/api/status";
  std::vector<Subject> subjects = {{"velk_status", {VELK_BIN, "status"}, {}},
                                   {"curl", {"curl", "-sf", url}, {}},
                                   {"velk_version", {VELK_BIN, "--version"}, {}},
                                   {"true", {"true"}, {}}};
  if (const char* before = std::getenv("VELK_BENCH_BEFORE"); before && *before) {
    subjects.push_back({"before_status", {before, "status"}, {}});
    subjects.push_back({"before_version", {before, "--version"}, {}});
  }
  for (auto _ : state) {
    for (auto& s : subjects) {
      double ms = RunOnce(s.argv);
      if (ms < 0) {
        state.SkipWithError((s.name + " failed").c_str());
        return;
      }
      s.ms.push_back(ms);
    }
  }
  for (auto& s : subjects) {
    std::sort(s.ms.begin(), s.ms.end());
    state.counters[s.name + "_median_ms"] = s.ms[s.ms.size() / 2];
    state.counters[s.name + "_p90_ms"] = s.ms[s.ms.size() * 9 / 10];
  }
}
BENCHMARK(BM_StartUpProcesses)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
