// Column moves under load: moves per second through MoveColumn (each one BEGIN IMMEDIATE
// transaction with the read, the guarded update, the "card.moved" event and the card read back)
// from 1 and from 8 threads, each thread moving its own card between in_progress and blocked,
// beside a bare one-row update in its own BEGIN IMMEDIATE transaction on the same store in the
// same run. Rates are per wall-clock second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>

#include "bench/temp_dir.h"
#include "internal/base/fs.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace {

using namespace velk;

constexpr const char* kWorker = "did:key:worker";

struct fixture {
  std::string dir = bench::NewTempDir("velk-kanban-moves-bench");
  std::unique_ptr<store::Store> st = store::New(fs::Join(dir, "velk.db"));
  kanban::Manager m{st->DB()};
  std::vector<std::string> cards;
  fixture() {
    st->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:pub')");
    for (int i = 0; i < 8; ++i) {
      auto c = m.CreateCard({.BoardID = "board_default",
                             .Publisher = "did:key:pub",
                             .Title = "card " + std::to_string(i)});
      m.MoveColumn({.TaskID = c.ID, .ToColumn = "in_progress", .Mover = kWorker});
      cards.push_back(c.ID);
    }
  }
};

fixture& shared() {
  static auto* f = new fixture();
  return *f;
}

void BM_MoveColumn(benchmark::State& state) {
  auto& f = shared();
  const std::string& id = f.cards[state.thread_index()];
  // The function runs several times on one store: start from where the card was left.
  bool blocked = f.m.GetCard(id).ColumnKey == "blocked";
  for (auto _ : state) {
    auto card = f.m.MoveColumn(
        {.TaskID = id, .ToColumn = blocked ? "in_progress" : "blocked", .Mover = kWorker});
    blocked = !blocked;
    benchmark::DoNotOptimize(card);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MoveColumn)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The reference: one row updated in one BEGIN IMMEDIATE transaction on the same handle.
void BM_BareOneRowTransaction(benchmark::State& state) {
  auto& f = shared();
  const std::string& id = f.cards[state.thread_index()];
  int64_t i = 0;
  for (auto _ : state) {
    auto tx = f.st->DB().Begin();
    tx.Exec("UPDATE tasks SET failure_count = ? WHERE id = ?", i++, id);
    tx.Commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOneRowTransaction)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
