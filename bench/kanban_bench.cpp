// The kanban under load: card creations per second (each one transaction with the task row, its
// spec and its "card.created" event, then the card read back), beside a bare one-row SQLite
// insert into the same table of the same store; and ListCards of a board holding 10,000 cards,
// all of them and the newest 50.
// Rates are per wall-clock second (the store waits on the disk as much as on the CPU).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/temp_dir.h"
#include "internal/base/fs.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace {

using namespace velk;

struct Fixture {
  std::string dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<kanban::Manager> m;

  Fixture() {
    dir = bench::NewTempDir("velk-kanban-bench");
    st = store::New(fs::Join(dir, "velk.db"));
    st->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:pub')");
    m = std::make_unique<kanban::Manager>(st->DB());
  }
  ~Fixture() {
    m.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }
  kanban::Card create(int64_t i) {
    return m->CreateCard(kanban::CreateCardReq{.BoardID = "board_default",
                                               .Publisher = "did:key:pub",
                                               .Title = "card " + std::to_string(i)});
  }
};

void BM_CreateCard(benchmark::State& state) {
  Fixture f;
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.create(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateCard)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: one row into the same table, one statement in its own implicit transaction.
void BM_BareInsertRow(benchmark::State& state) {
  Fixture f;
  int64_t i = 0;
  for (auto _ : state) {
    f.st->DB().Exec(
        "INSERT INTO tasks (id, title, publisher, reward) VALUES (?, ?, 'did:key:pub', 0)",
        "bare_" + std::to_string(i), "card " + std::to_string(i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsertRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ListCards over a board of 10,000 cards: every card (limit 0) and the newest 50.
void BM_ListCards10k(benchmark::State& state) {
  Fixture f;
  {
    auto tx = f.st->DB().Begin();
    for (int64_t i = 0; i < 10'000; ++i) {
      tx.Exec(
          "INSERT INTO tasks (id, title, publisher, reward, created_at, column_key, spec_json) "
          "VALUES (?, ?, 'did:key:pub', 0, ?, 'ready', "
          "'{\"schema\":\"velk.taskspec.v1\",\"goal\":\"g\"}')",
          "t_" + std::to_string(1'000'000'000'000 + i), "card", "2026-01-01T00:00:00Z");
    }
    tx.Commit();
  }
  const int limit = static_cast<int>(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    auto cards = f.m->ListCards({.BoardID = "board_default", .Limit = limit});
    n = cards.size();
    benchmark::DoNotOptimize(cards);
  }
  state.counters["cards"] = static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_ListCards10k)
    ->ArgName("limit")
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
