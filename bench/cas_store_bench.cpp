// Block store Put/Get of 1 KiB and 1 MiB envelopes, next to raw RocksDB Put/Get of the same
// bytes with the same options, in the same run. Run: cas_bench --benchmark_filter=Store
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <sodium.h>

#include <filesystem>

#include "internal/cas/store.h"

namespace {

using velk::cas::Envelope;
using velk::cas::Store;

struct TempDir {
  TempDir() {
    char t[] = "/tmp/velk-cas-bench-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

Envelope Make(size_t size, int64_t ts) {
  Envelope e;
  e.Type = velk::cas::kTypeEvent;
  e.Author = "did:key:z6MkbenchAuthor";
  e.Payload.assign(size, '\0');
  randombytes_buf(e.Payload.data(), e.Payload.size());  // incompressible, as signed data is
  e.Timestamp = ts;
  e.Signature.assign(64, 's');
  return e;
}

void BM_StorePut(benchmark::State& state) {
  TempDir dir;
  auto store = Store::NewStore(dir.path);
  Envelope e = Make(state.range(0), 0);
  int64_t ts = 0;
  for (auto _ : state) {
    e.Timestamp = ++ts;  // a new CID each time
    benchmark::DoNotOptimize(store->Put(e));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreGet(benchmark::State& state) {
  TempDir dir;
  auto store = Store::NewStore(dir.path);
  std::vector<mf::Cid> cids;
  for (int i = 0; i < 64; ++i) cids.push_back(store->Put(Make(state.range(0), i)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(cids[i++ % cids.size()]));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<rocksdb::DB> OpenRaw(const std::string& path) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.compression = rocksdb::kZSTD;
  o.bottommost_compression = rocksdb::kZSTD;
  rocksdb::BlockBasedTableOptions t;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  rocksdb::DB* db;
  if (!rocksdb::DB::Open(o, path, &db).ok()) std::abort();
  return std::unique_ptr<rocksdb::DB>(db);
}

std::string Key(int64_t i) {
  std::string k(34, '\x12');
  std::memcpy(k.data() + 2, &i, sizeof i);
  return k;
}

void BM_RawRocksDBPut(benchmark::State& state) {
  TempDir dir;
  auto db = OpenRaw(dir.path);
  std::string value = Make(state.range(0), 0).Marshal();
  int64_t i = 0;
  for (auto _ : state) {
    if (!db->Put(rocksdb::WriteOptions(), Key(++i), value).ok()) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawRocksDBGet(benchmark::State& state) {
  TempDir dir;
  auto db = OpenRaw(dir.path);
  for (int64_t i = 0; i < 64; ++i) {
    db->Put(rocksdb::WriteOptions(), Key(i), Make(state.range(0), i).Marshal());
  }
  int64_t i = 0;
  std::string value;
  for (auto _ : state) {
    if (!db->Get(rocksdb::ReadOptions(), Key(i++ % 64), &value).ok()) std::abort();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

// The floor under every checked read: the CID is recomputed, so the whole block is hashed.
void BM_SHA256(benchmark::State& state) {
  std::string data = Make(state.range(0), 0).Marshal();
  for (auto _ : state) benchmark::DoNotOptimize(mf::Cid::Sum(mf::kCodecDagCBOR, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A read as the daemon does it: CID check plus the author's Ed25519 signature.
void BM_StoreGetSigned(benchmark::State& state) {
  TempDir dir;
  auto store = Store::NewStore(dir.path);
  std::string pub(32, '\0'), priv(64, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                      reinterpret_cast<unsigned char*>(priv.data()));
  std::vector<mf::Cid> cids;
  for (int i = 0; i < 64; ++i) {
    Envelope e = Make(state.range(0), i);
    e.Sign(priv);
    cids.push_back(store->Put(e));
  }
  store->SetKeyResolver([&](std::string_view) { return pub; });
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(cids[i++ % cids.size()]));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StorePut)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_RawRocksDBPut)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_StoreGet)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_RawRocksDBGet)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_StoreGetSigned)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_SHA256)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
