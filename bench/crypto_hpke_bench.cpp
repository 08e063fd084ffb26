// HPKE seal and open per second, and NaCl box for comparison.
#include <benchmark/benchmark.h>

#include "internal/crypto/box.h"
#include "internal/crypto/hpke.h"
#include "internal/crypto/primitives.h"
#include "internal/identity/identity.h"

namespace {

void BM_HPKESeal(benchmark::State& state) {
  const std::string sk = velk::crypto::RandomBytes(32);
  const std::string pk = velk::crypto::X25519PublicKey(sk);
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(velk::crypto::HPKESeal(pk, "velk-dm-v1", "", msg));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_HPKESeal)->Arg(256)->Arg(64 << 10);

void BM_HPKEOpen(benchmark::State& state) {
  const std::string sk = velk::crypto::RandomBytes(32);
  const std::string pk = velk::crypto::X25519PublicKey(sk);
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  const auto sealed = velk::crypto::HPKESeal(pk, "velk-dm-v1", "", msg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        velk::crypto::HPKEOpen(sk, sealed.EncapsulatedKey, "velk-dm-v1", "", sealed.Ciphertext));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_HPKEOpen)->Arg(256)->Arg(64 << 10);

void BM_NaClBoxRoundTrip(benchmark::State& state) {
  const auto a = velk::identity::Generate();
  const auto b = velk::identity::Generate();
  const std::string msg(256, 'm');
  for (auto _ : state) {
    const std::string box = velk::crypto::NaClBoxEncrypt(msg, a.PrivateKey, b.PublicKey);
    benchmark::DoNotOptimize(velk::crypto::NaClBoxDecrypt(box, b.PrivateKey, a.PublicKey));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NaClBoxRoundTrip);

}  // namespace
