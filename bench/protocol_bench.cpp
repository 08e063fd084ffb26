// Task documents and the protocol object registry: validation and CID of a specification at its
// 200-task limit (each task with requirements, criteria and context items), its decode, and
// registry writes and reads on a real database file (through the table, and through the cache).
// Beside each, a reference in the same run on the same document: its JSON form written by
// nlohmann::json and hashed (the floor of validate + CID), and parsed by it into a plain value
// (the floor of a decode; the CBOR form keys its maps by integers, which nlohmann::json's CBOR
// reader refuses); and the registry's row written and read by bare SQL, the read with a plain
// nlohmann::json parse of the stored payload.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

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

void BM_RefSpecJSONDumpAndSHA256(benchmark::State& state) {
  const nlohmann::json doc = bigSpec("x").MarshalJSON();
  for (auto _ : state) {
    const std::string out = doc.dump();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(out.data()), out.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * doc.dump().size());
}
BENCHMARK(BM_RefSpecJSONDumpAndSHA256);

void BM_RefSpecJSONParse(benchmark::State& state) {
  const std::string text = bigSpec("x").MarshalJSON().dump();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_RefSpecJSONParse);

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

// One registry row as the registry writes it, taken from a document stored through it.
ProtocolObject storedRow(registryFixture& f) {
  POR por(f.objects.get());
  tsir::TaskDoc d = smallSpec(0);
  const std::string cid = d.CID();
  por.Store("tsir:" + cid, std::move(d));
  return *f.objects->GetProtocolObject(cid);
}

void BM_RefRegistryPutBareSQL(benchmark::State& state) {
  registryFixture f;
  const ProtocolObject row = storedRow(f);
  int i = 0;
  for (auto _ : state) {
    f.db->DB().Exec(
        "INSERT INTO por_objects (cid, obj_type, task_id, semantic_id, author, refs, "
        "payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(cid) DO NOTHING",
        row.CID + "-" + std::to_string(i++), row.ObjType, row.TaskID, row.SemanticID, row.Author,
        row.Refs, row.PayloadJSON, row.CreatedAt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefRegistryPutBareSQL)->UseRealTime();

void BM_RefRegistryGetBareSQL(benchmark::State& state) {
  registryFixture f;
  const ProtocolObject row = storedRow(f);
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    keys.push_back(row.CID + "-" + std::to_string(i));
    f.db->DB().Exec(
        "INSERT INTO por_objects (cid, obj_type, payload_json, created_at) VALUES (?, ?, ?, ?)",
        keys.back(), row.ObjType, row.PayloadJSON, row.CreatedAt);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.db->DB().QueryRow("SELECT payload_json FROM por_objects WHERE cid = ?",
                                 keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(nlohmann::json::parse(r->Text(0)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefRegistryGetBareSQL);

}  // namespace

BENCHMARK_MAIN();
