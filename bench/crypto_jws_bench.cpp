// JWS sign and verify per second, and canonical JSON encoding throughput.
#include <benchmark/benchmark.h>

#include "internal/cert/resolver.h"
#include "internal/identity/identity.h"
#include "jws/jws.h"

namespace {

using nlohmann::json;

// A record of the size and shape the gossip handlers sign (a task message).
json TaskRecord(int i) {
  return json{{"id", "7f1c2a4e-0b8d-4c55-9a3e-" + std::to_string(100000000000 + i)},
              {"title", "Summarise the <b>quarterly</b> report & list risks"},
              {"description", std::string(400, 'd') + "caf\xc3\xa9"},
              {"reward", 250},
              {"fee", 12.5},
              {"tags", json::array({"finance", "summary", "risk"})},
              {"lamport_clock", 1234567 + i},
              {"creator", "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"},
              {"created_at", "2026-12-15T03:34:17Z"},
              {"meta", json{{"b", nullptr}, {"a", true}, {"nested", json::array({1, 2.5, "x"})}}}};
}

void BM_JWSSign(benchmark::State& state) {
  const auto id = velk::identity::Generate();
  const std::string payload = velk::jws::Canonicalize(TaskRecord(0));
  for (auto _ : state) benchmark::DoNotOptimize(velk::jws::Sign(id.PrivateKey, id.DID, payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JWSSign);

void BM_JWSVerify(benchmark::State& state) {
  const auto id = velk::identity::Generate();
  const std::string payload = velk::jws::Canonicalize(TaskRecord(0));
  const std::string token = velk::jws::Sign(id.PrivateKey, id.DID, payload);
  const auto resolver = velk::cert::DIDKeyResolver();
  for (auto _ : state) velk::jws::Verify(token, payload, resolver);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JWSVerify);

void BM_JWSVerifyCompact(benchmark::State& state) {
  const auto id = velk::identity::Generate();
  const std::string payload = velk::jws::Canonicalize(TaskRecord(0));
  const std::string token = velk::jws::SignCompact(id.PrivateKey, id.DID, payload);
  const auto resolver = velk::cert::DIDKeyResolver();
  for (auto _ : state) benchmark::DoNotOptimize(velk::jws::VerifyCompact(token, resolver));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JWSVerifyCompact);

void BM_Canonicalize(benchmark::State& state) {
  json batch = json::array();
  for (int i = 0; i < state.range(0); ++i) batch.push_back(TaskRecord(i));
  const size_t bytes = velk::jws::Canonicalize(batch).size();
  for (auto _ : state) benchmark::DoNotOptimize(velk::jws::Canonicalize(batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Canonicalize)->Arg(1)->Arg(100);

void BM_CanonicalizeNumbers(benchmark::State& state) {
  json batch = json::array();
  for (int i = 0; i < 1000; ++i) batch.push_back(i * 1.0001 + 1e-7);
  const size_t bytes = velk::jws::Canonicalize(batch).size();
  for (auto _ : state) benchmark::DoNotOptimize(velk::jws::Canonicalize(batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalizeNumbers);

}  // namespace
