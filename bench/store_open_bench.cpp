// Cost of opening the store: every daemon start runs the whole migration, which on an
// up-to-date file must change nothing, so this is the floor of start-up time spent on SQLite.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/temp_dir.h"
#include "internal/store/store.h"

namespace {

class TempFolder {
 public:
  TempFolder() { path_ = velk::bench::NewTempDir("velk-bench"); }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Open and migrate a database that an earlier start already brought up to date; the argument
// is the number of tasks in it.
void BM_StoreOpenExisting(benchmark::State& state) {
  TempFolder dir;
  std::string path = dir.File("velk.db");
  {
    auto store = velk::store::New(path);
    auto& db = store->DB();
    db.Exec("INSERT INTO peers (did) VALUES ('did:key:zBench')");
    auto tx = db.Begin();
    for (int64_t i = 0; i < state.range(0); ++i) {
      tx.Exec("INSERT INTO tasks (id, title, publisher, reward, state) VALUES (?, ?, ?, 0, ?)",
              "task-" + std::to_string(i), "title", "did:key:zBench", "claimed");
    }
    tx.Commit();
  }
  for (auto _ : state) {
    auto store = velk::store::New(path);
    store->Close();
  }
}
BENCHMARK(BM_StoreOpenExisting)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// The first start on an empty data folder: the whole schema is created.
void BM_StoreOpenFresh(benchmark::State& state) {
  TempFolder dir;
  int n = 0;
  for (auto _ : state) {
    auto store = velk::store::New(dir.File("velk-" + std::to_string(n++) + ".db"));
    store->Close();
  }
}
BENCHMARK(BM_StoreOpenFresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
