// Wall time of whole processes against a daemon that is already running: a foreground
// `velk daemon` in a temporary data folder on a free loopback port, then posix_spawn + wait per
// process with standard output to /dev/null. Measured: `velk status`; its reference `curl` to the
// same route (a whole process that does one request); `velk --version` (loading the program and
// nothing else); and `true`, the floor of spawning any process on this machine.
//
// Each iteration runs them once, in turn, so that a change of load on a shared machine falls on
// all of them alike; the order is shuffled from one iteration to the next. Counters: median and
// 90th percentile of each in milliseconds. With VELK_BENCH_BEFORE naming another build of velk, its
// `status` and `--version` join the round (against the same daemon), for a before/after in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/daemon_process.h"
#include "bench/temp_dir.h"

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

// A fresh copy of the program in folder, run from there. A file just written by the linker
// starts measurably slower than a copy of it (the page cache holds it differently), so both
// programs of a before/after run from copies made alike.
std::string Copied(const std::string& program, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto to = folder / "velk";
  std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing);
  return to.string();
}

void BM_StartUpProcesses(benchmark::State& state) {
  std::string url = "http://127.0.0.1:" + std::to_string(node().Port()) + "/api/status";
  velk::bench::TempDir dir("velk-cli-bench");
  std::string velk = Copied(VELK_BIN, std::filesystem::path(dir.path) / "after");
  std::vector<Subject> subjects = {{"velk_status", {velk, "status"}, {}},
                                   {"curl", {"curl", "-sf", url}, {}},
                                   {"velk_version", {velk, "--version"}, {}},
                                   {"true", {"true"}, {}}};
  if (const char* before = std::getenv("VELK_BENCH_BEFORE"); before && *before) {
    std::string old = Copied(before, std::filesystem::path(dir.path) / "before");
    subjects.push_back({"before_status", {old, "status"}, {}});
    subjects.push_back({"before_version", {old, "--version"}, {}});
  }
  // Each round runs them in a new order, so that each follows every other one about equally
  // often: a process runs measurably slower after some than after others.
  std::vector<size_t> order(subjects.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffler(1);
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (size_t i : order) {
      auto& s = subjects[i];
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
