// Block store Put/Get beside raw RocksDB with the same options and the same bytes, in the same
// run. Run: cas_bench --benchmark_filter='Store|Raw'
// - Puts of 1 KiB and 1 MiB envelopes under new CIDs; the raw reference does what the block
//   store must do for one: a Get of the key (the first-come test), then the Put.
// - Gets over a working set of 1,000,000 small blocks, built once per run outside the timed
//   part (the fill time is printed): random reads over all of them (far beyond RocksDB's 8 MiB
//   block cache and the CPU caches) and over a hot set of 1024 of them. Ours and the reference
//   open the same files and read the same keys in the same order.
// - Gets of 64 blocks of 1 KiB and 1 MiB, with and without the signature check.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench/temp_dir.h"
#include "internal/cas/store.h"

namespace {

using velk::bench::TempDir;
using velk::cas::Envelope;
using velk::cas::Store;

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

// The block store's own options (internal/cas/blockstore.cpp), so that the reference pays for
// the same checks and files.
rocksdb::Options StoreOptions() {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.compression = rocksdb::kZSTD;
  o.bottommost_compression = rocksdb::kZSTD;
  o.paranoid_checks = true;
  o.wal_recovery_mode = rocksdb::WALRecoveryMode::kAbsoluteConsistency;
  rocksdb::BlockBasedTableOptions t;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

std::unique_ptr<rocksdb::DB> OpenRaw(const std::string& path) {
  rocksdb::DB* db;
  if (!rocksdb::DB::Open(StoreOptions(), path, &db).ok()) std::abort();
  return std::unique_ptr<rocksdb::DB>(db);
}

// A sha2-256 multihash of random bytes: the shape and spread of the store's keys.
std::string RandomKey() {
  std::string k(34, '\0');
  k[0] = 0x12;
  k[1] = 0x20;
  randombytes_buf(k.data() + 2, 32);
  return k;
}

// A cheap generator for the read order, the same sequence for ours and the reference.
struct Order {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  size_t Next(size_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s % n;
  }
};

void BM_StorePut(benchmark::State& state) {
  TempDir dir("velk-cas-bench");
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

void BM_RawRocksDBPut(benchmark::State& state) {
  TempDir dir("velk-cas-bench");
  auto db = OpenRaw(dir.path);
  const std::string value = Make(state.range(0), 0).Marshal();
  std::vector<std::string> keys(1 << 16);
  for (auto& k : keys) k = RandomKey();
  size_t i = 0;
  for (auto _ : state) {
    if (i == keys.size()) {
      state.PauseTiming();
      for (auto& k : keys) k = RandomKey();
      i = 0;
      state.ResumeTiming();
    }
    const std::string& key = keys[i++];
    rocksdb::PinnableSlice existing;
    rocksdb::Status s = db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(), key, &existing);
    if (s.ok()) continue;
    if (!s.IsNotFound()) std::abort();
    if (!db->Put(rocksdb::WriteOptions(), key, value).ok()) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

// 1,000,000 envelopes of 128 random bytes each, written once in batches without the log, then
// compacted so that no background work runs under the reads.
struct WorkingSet {
  static constexpr size_t kBlocks = 1'000'000;
  TempDir dir{"velk-cas-bench-set"};
  std::vector<mf::Cid> cids;
  std::vector<std::string> keys;  // the store's keys of the same blocks

  WorkingSet() {
    const auto start = std::chrono::steady_clock::now();
    auto written = start;
    cids.reserve(kBlocks);
    keys.reserve(kBlocks);
    {
      auto db = OpenRaw(dir.path);
      rocksdb::WriteOptions wo;
      wo.disableWAL = true;
      rocksdb::WriteBatch batch;
      for (size_t i = 0; i < kBlocks; i++) {
        Envelope e = Make(128, static_cast<int64_t>(i));
        cids.push_back(e.ComputeCID().first);
        keys.push_back(cids.back().Hash().Bytes());
        batch.Put(keys.back(), e.Marshal());
        if (batch.Count() == 10000 || i + 1 == kBlocks) {
          if (!db->Write(wo, &batch).ok()) std::abort();
          batch.Clear();
        }
      }
      if (!db->Flush(rocksdb::FlushOptions()).ok()) std::abort();
      written = std::chrono::steady_clock::now();
      if (!db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok()) std::abort();
    }
    uint64_t bytes = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.path))
      if (f.is_regular_file()) bytes += f.file_size();
    using Seconds = std::chrono::duration<double>;
    std::printf(
        "working set: %zu blocks, %.0f MB on disk, built in %.1f s (%.1f s writing, %.1f s "
        "compacting)\n",
        kBlocks, double(bytes) / 1e6, Seconds(std::chrono::steady_clock::now() - start).count(),
        Seconds(written - start).count(),
        Seconds(std::chrono::steady_clock::now() - written).count());
    std::fflush(stdout);
  }
};

WorkingSet& Set() {
  static WorkingSet set;
  return set;
}

// Random reads over the first range(0) blocks of the working set.
void BM_StoreGetWorkingSet(benchmark::State& state) {
  WorkingSet& ws = Set();
  auto store = Store::NewStore(ws.dir.path);
  const size_t n = std::min<size_t>(state.range(0), WorkingSet::kBlocks);
  Order order;
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(ws.cids[order.Next(n)]));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawRocksDBGetWorkingSet(benchmark::State& state) {
  WorkingSet& ws = Set();
  auto db = OpenRaw(ws.dir.path);
  const size_t n = std::min<size_t>(state.range(0), WorkingSet::kBlocks);
  Order order;
  std::string value;
  for (auto _ : state) {
    if (!db->Get(rocksdb::ReadOptions(), ws.keys[order.Next(n)], &value).ok()) std::abort();
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreGet(benchmark::State& state) {
  TempDir dir("velk-cas-bench");
  auto store = Store::NewStore(dir.path);
  std::vector<mf::Cid> cids;
  for (int i = 0; i < 64; ++i) cids.push_back(store->Put(Make(state.range(0), i)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(cids[i++ % cids.size()]));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawRocksDBGet(benchmark::State& state) {
  TempDir dir("velk-cas-bench");
  auto db = OpenRaw(dir.path);
  std::vector<std::string> keys;
  for (int64_t i = 0; i < 64; ++i) {
    Envelope e = Make(state.range(0), i);
    keys.push_back(e.ComputeCID().first.Hash().Bytes());
    db->Put(rocksdb::WriteOptions(), keys.back(), e.Marshal());
  }
  size_t i = 0;
  std::string value;
  for (auto _ : state) {
    if (!db->Get(rocksdb::ReadOptions(), keys[i++ % keys.size()], &value).ok()) std::abort();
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
  TempDir dir("velk-cas-bench");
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
BENCHMARK(BM_StoreGetWorkingSet)->ArgName("blocks")->Arg(1024)->Arg(WorkingSet::kBlocks);
BENCHMARK(BM_RawRocksDBGetWorkingSet)->ArgName("blocks")->Arg(1024)->Arg(WorkingSet::kBlocks);
BENCHMARK(BM_StoreGet)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_RawRocksDBGet)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_StoreGetSigned)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_SHA256)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
