// The task timers over a large table: one enforcement pass (the newest 200 tasks of each of the
// four waiting states, none overdue, all of this node) and one lease sweep, with 100,000 tasks
// stored. Beside each, the reference: the same rows read by bare SQL, and a full scan of every
// task row as a naive timer would read it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "bench/temp_dir.h"
#include "internal/base/fs.h"
#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"
#include "internal/tasks/timers.h"

namespace {

using namespace velk;

constexpr int kTasks = 100000;
const char* const kStates[] = {"created", "claimed", "submitted", "rejected"};

struct Table {
  std::string dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<tasks::TaskStore> tasks;

  Table() {
    dir = bench::NewTempDir("velk-timers-bench");
    st = store::New(fs::Join(dir, "velk.db"));
    tasks = std::make_unique<tasks::TaskStore>(*st);
    credits::Accounts(*st).EnsurePeer("did:key:pub");
    const std::string now = NowRFC3339();
    auto tx = st->DB().Begin();
    for (int i = 0; i < kTasks; ++i) {
      tx.Exec(
          "INSERT INTO tasks (id, title, publisher, claimant, reward, state, created_at, "
          "state_entered_at, timeout_claim, timeout_work, timeout_review, timeout_dispute, "
          "claim_expires) VALUES (?, 'bench', 'did:key:pub', 'did:key:pub', 100, ?, ?, ?, "
          "604800, 172800, 259200, 86400, 0)",
          credits::NewUUID(), kStates[i % 4],
          fmt::format("2026-01-01T{:02d}:{:02d}:{:02d}Z", i / 3600 % 24, i / 60 % 60, i % 60), now);
    }
    tx.Commit();
  }
  ~Table() {
    tasks.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }
};

Table& table() {
  static Table t;
  return t;
}

void BM_EnforcementPass100k(benchmark::State& state) {
  Table& t = table();
  int64_t announced = 0;
  tasks::TaskTimers timers(*t.tasks, "did:key:pub",
                           [&](const std::string&, const tasks::Task&) { ++announced; });
  for (auto _ : state) timers.enforceTaskTimeouts();
  if (announced != 0) state.SkipWithError("a task was overdue");
  state.SetItemsProcessed(state.iterations() * 4 * 200);
}
BENCHMARK(BM_EnforcementPass100k)->Unit(benchmark::kMillisecond);

// Reference: the same 4 × 200 rows by bare SQL, with the deadline test on each.
void BM_EnforcementReferenceSQL100k(benchmark::State& state) {
  Table& t = table();
  const Time now = Time::Now();
  for (auto _ : state) {
    int64_t due = 0;
    for (const char* s : kStates) {
      for (const auto& r : t.st->DB().Query(
               "SELECT id, state_entered_at, timeout_claim FROM tasks WHERE state = ? ORDER BY "
               "created_at DESC, rowid DESC LIMIT 200",
               s)) {
        due += now.Sec - ParseRFC3339(r.Text(1)).Sec >= r.Int(2);
      }
    }
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * 4 * 200);
}
BENCHMARK(BM_EnforcementReferenceSQL100k)->Unit(benchmark::kMillisecond);

// Reference: every task row read once, as a timer without the per-state bound would.
void BM_FullScanReferenceSQL100k(benchmark::State& state) {
  Table& t = table();
  for (auto _ : state) {
    int64_t n = 0;
    for (const auto& r : t.st->DB().Query("SELECT id, state, state_entered_at FROM tasks")) {
      n += r.Text(0).size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_FullScanReferenceSQL100k)->Unit(benchmark::kMillisecond);

void BM_LeaseSweep100k(benchmark::State& state) {
  Table& t = table();
  const int64_t now = Time::Now().Sec;
  for (auto _ : state) benchmark::DoNotOptimize(t.tasks->ReleaseStaleClaims(now));
}
BENCHMARK(BM_LeaseSweep100k)->Unit(benchmark::kMillisecond);

// Reference: the sweep's candidate query alone.
void BM_LeaseSweepReferenceSQL100k(benchmark::State& state) {
  Table& t = table();
  const int64_t now = Time::Now().Sec;
  for (auto _ : state) {
    int64_t n = 0;
    for (const auto& r :
         t.st->DB().Query("SELECT id FROM tasks WHERE state = 'claimed' AND claim_expires > 0 AND "
                          "claim_expires < ?",
                          now)) {
      n += r.Text(0).size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LeaseSweepReferenceSQL100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
