// The task store under load: full publish → claim → submit → accept cycles per second (each
// move one transaction with its credit events), and the board listing (the newest 500 tasks,
// as GET /api/tasks/board fetches them) with 100,000 tasks stored.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/base/fs.h"
#include "internal/credits/credits.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"

namespace {

using namespace velk;

struct Fixture {
  std::string dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<credits::Accounts> acc;
  std::unique_ptr<tasks::TaskStore> tasks;

  Fixture() {
    std::string t = "/tmp/velk-tasks-bench-XXXXXX";
    dir = mkdtemp(t.data());
    st = store::New(fs::Join(dir, "velk.db"));
    acc = std::make_unique<credits::Accounts>(*st);
    tasks = std::make_unique<tasks::TaskStore>(*st);
    for (const char* did : {"did:key:pub", "did:key:worker"}) {
      acc->EnsurePeer(did);
      st->DB().Exec("UPDATE peers SET shell_balance = 4000000000000 WHERE did = ?", did);
    }
  }
  ~Fixture() {
    tasks.reset();
    acc.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }
  std::string publish() {
    return tasks
        ->CreateTask({.Publisher = "did:key:pub",
                      .Title = "bench",
                      .Tier = "micro",
                      .Mode = "simple",
                      .Reward = 100})
        .ID;
  }
};

void BM_TaskCycle(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    std::string id = f.publish();
    f.tasks->ClaimTask(id, "did:key:worker");
    f.tasks->SetTaskBundle(id, "PIT\x01", "h");
    f.tasks->SubmitTaskWithRun(id, "did:key:worker", 0, "done");
    f.tasks->AcceptTask(id, "did:key:pub");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskCycle)->Unit(benchmark::kMicrosecond);

void BM_Board100k(benchmark::State& state) {
  Fixture f;
  {
    // Rows written directly: the listing, not creation, is measured here.
    auto tx = f.st->DB().Begin();
    for (int i = 0; i < 100000; ++i) {
      tx.Exec(
          "INSERT INTO tasks (id, title, publisher, reward, created_at, state_entered_at) "
          "VALUES (?, 'bench', 'did:key:pub', 100, ?, ?)",
          credits::NewUUID(), fmt::format("2026-01-01T00:{:02d}:{:02d}Z", i / 60 % 60, i % 60),
          "2026-01-01T00:00:00Z");
    }
    tx.Commit();
  }
  for (auto _ : state) {
    auto list = f.tasks->ListTasks("", 500);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Board100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
