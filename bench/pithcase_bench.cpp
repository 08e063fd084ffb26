// Runs per second of one layer of 10 `true` nodes through the executor (each node confined in
// its scratch folder, its node run written, the ten side by side), and the same ten processes
// started directly with posix_spawn, one after another, so the figures read as a ratio on this
// machine.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "bench/temp_dir.h"
#include "internal/pithcase/executor.h"
#include "internal/store/testutil.h"

extern char** environ;

namespace {

using velk::pithcase::Executor;
using velk::pithcase::PithcaseManifest;
using velk::pithcase::PithcaseRun;

struct Fixture {
  velk::store::testing::TempDB db;
  velk::pithcase::Store st{*db.st};
  velk::bench::TempDir dir{"velk-pithcase-bench"};
  PithcaseManifest m;
  std::unique_ptr<Executor> ex;
  Fixture() {
    std::filesystem::create_directories(dir.Join("data/pithcase/scratch"));
    ex = std::make_unique<Executor>(
        st, Executor::Options{.DataDir = dir.Join("data"),
                              .ScratchRoot = dir.Join("data/pithcase/scratch")});
    m.ID = velk::pithcase::NewUUID();
    m.Version = "1.0";
    for (int i = 0; i < 10; ++i) {
      velk::bundle::ExecutionNode n;
      n.ID = "n" + std::to_string(i);
      n.Intent = "true";
      n.Context.Runtime = "cli";
      m.Nodes.push_back(n);
    }
    m.Validate();
    st.SaveManifest(m);
  }
};

void BM_ManifestLayerOfTenTrue(benchmark::State& state) {
  if (auto why = velk::pithcase::SandboxUnavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  Fixture f;
  for (auto _ : state) {
    PithcaseRun r{.ID = velk::pithcase::NewUUID(), .ManifestID = f.m.ID, .Status = "pending"};
    f.st.CreatePithcaseRun(r);
    if (!f.ex->ExecuteManifest(f.m, r).empty()) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TenShellsDirectly(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      pid_t pid;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) std::abort();
      waitpid(pid, nullptr, 0);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ManifestLayerOfTenTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenShellsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
