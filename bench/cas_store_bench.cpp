// Block store Put/Get beside raw RocksDB with the same options and the same bytes, in the same
// run. Run: cas_bench --benchmark_filter='Store|Raw'
// - Puts of 1 KiB and 1 MiB envelopes under new CIDs; the raw reference does what the block
//   store must do for one: a Get of the key (the first-come test), the SHA-256 of the block
//   (its CID), then the Put.
// - Gets over a working set of 1,000,000 small blocks, built once per run outside the timed
//   part (the fill time is printed): random reads over all of them (far beyond RocksDB's 8 MiB
//   block cache and the CPU caches) and over a hot set of 1024 of them. Ours and the reference
//   open the same files and read the same keys in the same order.
// - Gets of 64 blocks of 1 KiB and 1 MiB, with and without the signature check.
// Ours and the reference always take turns: each case is registered beside its reference and
// every one runs three times (unless --benchmark_repetitions says otherwise) in a shuffled
// order, so that a drift of the machine (page cache, other load, the disk's own caches) falls
// on both alike. Each reports the disk's share: disk_wait, the part of the wall time the
// process spent off the CPU, and the bytes it read from and wrote to the device per operation
// (zero on a folder in memory, such as a tmpfs /tmp).
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sodium.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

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

// The device I/O of this process so far (/proc/self/io; zero where the kernel does not count).
struct IOBytes {
  double read = 0, written = 0;
};
IOBytes DeviceIO() {
  IOBytes io;
  std::ifstream f("/proc/self/io");
  std::string key;
  double value = 0;
  while (f >> key >> value) {
    if (key == "read_bytes:") io.read = value;
    if (key == "write_bytes:") io.written = value;
  }
  return io;
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The disk's share of one benchmark's loop, set as counters when it goes out of scope: the part
// of the wall time the process (RocksDB's own threads included) was off the CPU, and the device
// bytes read and written per iteration.
class DiskShare {
 public:
  explicit DiskShare(benchmark::State& state) : state_(state) {}
  ~DiskShare() {
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0_;
    const double cpu = ProcessCPUSeconds() - cpu0_;
    const IOBytes io = DeviceIO();
    const double n = std::max<double>(1, static_cast<double>(state_.iterations()));
    state_.counters["disk_wait"] = wall.count() > 0 ? std::max(0.0, 1 - cpu / wall.count()) : 0;
    state_.counters["disk_read_B/op"] = (io.read - io0_.read) / n;
    state_.counters["disk_write_B/op"] = (io.written - io0_.written) / n;
  }

 private:
  benchmark::State& state_;
  std::chrono::steady_clock::time_point wall0_ = std::chrono::steady_clock::now();
  double cpu0_ = ProcessCPUSeconds();
  IOBytes io0_ = DeviceIO();
};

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
  DiskShare disk(state);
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
  DiskShare disk(state);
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
    // The block's CID, which the store computes for every put.
    benchmark::DoNotOptimize(mf::Cid::Sum(mf::kCodecDagCBOR, value));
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
  DiskShare disk(state);
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(ws.cids[order.Next(n)]));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawRocksDBGetWorkingSet(benchmark::State& state) {
  WorkingSet& ws = Set();
  auto db = OpenRaw(ws.dir.path);
  const size_t n = std::min<size_t>(state.range(0), WorkingSet::kBlocks);
  Order order;
  std::string value;
  DiskShare disk(state);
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
  DiskShare disk(state);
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
  DiskShare disk(state);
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
  DiskShare disk(state);
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(cids[i++ % cids.size()]));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

// Each case beside its reference, timed by the wall clock: the disk's waits count.
BENCHMARK(BM_StorePut)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawRocksDBPut)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StoreGetWorkingSet)
    ->ArgName("blocks")
    ->Arg(1024)
    ->Arg(WorkingSet::kBlocks)
    ->UseRealTime();
BENCHMARK(BM_RawRocksDBGetWorkingSet)
    ->ArgName("blocks")
    ->Arg(1024)
    ->Arg(WorkingSet::kBlocks)
    ->UseRealTime();
BENCHMARK(BM_StoreGet)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawRocksDBGet)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StoreGetSigned)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SHA256)->Arg(1024)->Arg(1 << 20);

}  // namespace

// Interleaving is not left to a flag: it is appended last, so it wins over one given.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=3";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  const auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; i++)
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    return false;
  };
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_display_aggregates_only")) args.push_back(aggregates);
  args.push_back(interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
