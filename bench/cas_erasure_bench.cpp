// Reed-Solomon 10+4: our encode and decode (split, padding, parity check included) beside
// ISA-L's own parity computation on the same shard sizes.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>

#include "internal/cas/erasure.h"

namespace {

std::string Data(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(1);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_ErasureEncode(benchmark::State& state) {
  std::string d = Data(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(velk::cas::ErasureEncode(d));
  state.SetBytesProcessed(state.iterations() * d.size());
}

void BM_ErasureDecodeFourLost(benchmark::State& state) {
  std::string d = Data(state.range(0));
  auto shards = velk::cas::ErasureEncode(d);
  for (int i = 0; i < 4; i++) shards[i * 3].clear();
  for (auto _ : state)
    benchmark::DoNotOptimize(velk::cas::ErasureDecode(shards, static_cast<int64_t>(d.size())));
  state.SetBytesProcessed(state.iterations() * d.size());
}

void BM_IsalEncode(benchmark::State& state) {
  size_t len = (state.range(0) + 9) / 10;
  std::vector<std::string> shards(14, std::string(len, '\0'));
  std::string d = Data(len * 10);
  for (int i = 0; i < 10; i++) shards[i] = d.substr(i * len, len);
  unsigned char a[140], tables[32 * 10 * 4];
  gf_gen_cauchy1_matrix(a, 14, 10);
  ec_init_tables(10, 4, a + 100, tables);
  std::vector<unsigned char*> src, dst;
  for (int i = 0; i < 10; i++) src.push_back(reinterpret_cast<unsigned char*>(shards[i].data()));
  for (int i = 10; i < 14; i++) dst.push_back(reinterpret_cast<unsigned char*>(shards[i].data()));
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(len), 10, 4, tables, src.data(), dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * len * 10);
}

}  // namespace

BENCHMARK(BM_ErasureEncode)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20);
BENCHMARK(BM_ErasureDecodeFourLost)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20);
BENCHMARK(BM_IsalEncode)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20);
BENCHMARK_MAIN();
