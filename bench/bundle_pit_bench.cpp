// Pack and unpack rates of a 100 MiB bundle folder (1,600 files of 64 KiB, half of each file
// random and half repeated text, so gzip has work of both kinds), and the same folder through
// the system's tar with gzip, so the figures read as a ratio on this machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "bench/temp_dir.h"
#include "internal/base/fs.h"
#include "internal/bundle/pit.h"

namespace {

constexpr int kFiles = 1600;
constexpr size_t kFileSize = 64 << 10;

struct Fixture {
  velk::bench::TempDir dir{"velk-bundle-bench"};
  std::string src, pit;
  int64_t bytes = 0;
  Fixture() {
    src = dir.Join("src");
    pit = dir.Join("b.pit");
    std::mt19937_64 rng(7);
    velk::bundle::Manifest m = velk::bundle::NewManifest();
    m.Task.Title = "bench";
    velk::fs::MkdirAll(src, 0755);
    velk::fs::WriteFile(src + "/pithcase.json", velk::bundle::Serialize(m), 0644);
    for (int i = 0; i < kFiles; i++) {
      std::string data(kFileSize, 'a');
      for (size_t j = 0; j < kFileSize / 2; j += 8) {
        uint64_t r = rng();
        std::memcpy(data.data() + j, &r, 8);
      }
      std::string sub = src + "/d" + std::to_string(i % 40);
      velk::fs::MkdirAll(sub, 0755);
      velk::fs::WriteFile(sub + "/f" + std::to_string(i) + ".bin", data, 0644);
      bytes += static_cast<int64_t>(data.size());
    }
    velk::bundle::Pack(src, pit);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_Pack(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) velk::bundle::Pack(f.src, f.dir.Join("out.pit"));
  st.SetBytesProcessed(st.iterations() * f.bytes);
}

void BM_TarCzf(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) shell("tar czf '" + f.dir.Join("out.tgz") + "' -C '" + f.src + "' .");
  st.SetBytesProcessed(st.iterations() * f.bytes);
}

void BM_Unpack(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    std::filesystem::remove_all(f.dir.Join("un"));
    velk::bundle::Unpack(f.pit, f.dir.Join("un"));
  }
  st.SetBytesProcessed(st.iterations() * f.bytes);
}

void BM_TarXzf(benchmark::State& st) {
  auto& f = fixture();
  shell("tar czf '" + f.dir.Join("in.tgz") + "' -C '" + f.src + "' .");
  for (auto _ : st) {
    std::filesystem::remove_all(f.dir.Join("untar"));
    shell("mkdir -p '" + f.dir.Join("untar") + "' && tar xzf '" + f.dir.Join("in.tgz") + "' -C '" +
          f.dir.Join("untar") + "'");
  }
  st.SetBytesProcessed(st.iterations() * f.bytes);
}

BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
