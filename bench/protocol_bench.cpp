// Task documents and the protocol object registry: validation and CID of a specification at its
// 200-task limit (each task with requirements, criteria and context items), its decode, and
// registry writes and reads on a real database file (through the table, and through the cache).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/temp_dir.h"
#include "internal/protocol/por.h"
#include "internal/protocol/tsir.h"
#include "internal/store/store.h"

namespace {

using namespace velk::protocol;

tsir::TaskDoc bigSpec(const std::string& salt) {
  tsir::TaskDoc d;
  d.Version = "1.0";
  d.Meta = {{"origin", salt}};
  for (int i = 0; i < 200; ++i) {
    tsir::Task t;
    t.ID = "task-" + std::to_string(i);
    t.Intent = {"Summary of task " + std::to_string(i), "markdown", std::string(400, 'b')};
    t.Requires = {{"go", "skill", "must", "Go"}, {"git", "tool", "should", ""}};
    t.Accepts = {{"artifact", "a report", {{"text/markdown", "1MB", "report"}}, std::nullopt},
                 {"test", "", {}, tsir::Schema{"regex", "^ok$"}}};
    t.Contexts = {{"repo", "https://example.invalid/r", "", "", "open"},
                  {"notes", std::string(200, 'n'), "", "text", ""}};
    d.Tasks.push_back(std::move(t));
  }
  return d;
}

void BM_SpecValidateAndCID(benchmark::State& state) {
  tsir::TaskDoc d = bigSpec("x");
  size_t bytes = d.MarshalCBOR().size();
  for (auto _ : state) {
    tsir::Validate(d);
    benchmark::DoNotOptimize(d.CID());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SpecValidateAndCID);

void BM_SpecDecodeCBOR(benchmark::State& state) {
  std::string bytes = bigSpec("x").MarshalCBOR();
  for (auto _ : state) benchmark::DoNotOptimize(tsir::TaskDoc::UnmarshalCBOR(bytes));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_SpecDecodeCBOR);

struct registryFixture {
  std::string dir;
  std::unique_ptr<velk::store::Store> db;
  std::unique_ptr<ObjectStore> objects;
  registryFixture() {
    dir = velk::bench::NewTempDir("velk-por-bench");
    db = velk::store::New(dir + "/velk.db");
    objects = std::make_unique<ObjectStore>(*db);
  }
  ~registryFixture() {
    objects.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

tsir::TaskDoc smallSpec(int i) {
  tsir::TaskDoc d;
  d.Version = "1.0";
  d.Tasks.push_back(tsir::Task{.Intent = {.Body = "task body " + std::to_string(i)}});
  return d;
}

void BM_RegistryPut(benchmark::State& state) {
  registryFixture f;
  POR por(f.objects.get());
  int i = 0;
  for (auto _ : state) {
    tsir::TaskDoc d = smallSpec(i++);
    std::string key = "tsir:" + d.CID();
    por.Store(key, std::move(d));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryPut)->UseRealTime();

void BM_RegistryGet(benchmark::State& state) {
  registryFixture f;
  std::vector<std::string> keys;
  {
    POR por(f.objects.get());
    for (int i = 0; i < 1000; ++i) {
      tsir::TaskDoc d = smallSpec(i);
      keys.push_back(d.CID());
      por.Store("tsir:" + keys.back(), d);
    }
  }
  size_t i = 0;
  if (state.range(0) == 0) {  // the table, as after a restart without warming
    for (auto _ : state) benchmark::DoNotOptimize(f.objects->GetProtocolObject(keys[i++ % 1000]));
  } else {  // the warmed cache
    POR por(f.objects.get());
    for (auto _ : state) benchmark::DoNotOptimize(por.Load("tsir:" + keys[i++ % 1000]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryGet)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
