// JWS sign and verify per second, and canonical JSON encoding throughput, each beside a
// reference in the same run: a bare OpenSSL Ed25519 sign and verify of the same payload (the
// floor under a JWS: no header, no base64url, no key resolution), and a plain
// nlohmann::json dump of the same records (no key ordering or number rules).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>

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

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The identity's key as OpenSSL holds it: the 32-byte seed is the first half of PrivateKey.
PKey OpenSSLKey(const velk::identity::Identity& id) {
  return PKey(EVP_PKEY_new_raw_private_key(
                  EVP_PKEY_ED25519, nullptr,
                  reinterpret_cast<const unsigned char*>(id.PrivateKey.data()), 32),
              EVP_PKEY_free);
}

std::string RawSign(EVP_PKEY* key, const std::string& payload) {
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1) {
    std::abort();
  }
  return sig;
}

void BM_RefOpenSSLEd25519Sign(benchmark::State& state) {
  const auto id = velk::identity::Generate();
  const PKey key = OpenSSLKey(id);
  const std::string payload = velk::jws::Canonicalize(TaskRecord(0));
  for (auto _ : state) benchmark::DoNotOptimize(RawSign(key.get(), payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefOpenSSLEd25519Sign);

// The key is parsed from its 32 raw bytes on every verify, as a verifier that resolves a DID
// does; a cached key would be the floor of a verifier with a key cache instead.
void BM_RefOpenSSLEd25519Verify(benchmark::State& state) {
  const auto id = velk::identity::Generate();
  const PKey key = OpenSSLKey(id);
  const std::string payload = velk::jws::Canonicalize(TaskRecord(0));
  const std::string sig = RawSign(key.get(), payload);
  for (auto _ : state) {
    PKey pub(EVP_PKEY_new_raw_public_key(
                 EVP_PKEY_ED25519, nullptr,
                 reinterpret_cast<const unsigned char*>(id.PublicKey.data()), 32),
             EVP_PKEY_free);
    MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size()) != 1) {
      state.SkipWithError("verify");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefOpenSSLEd25519Verify);

void BM_Canonicalize(benchmark::State& state) {
  json batch = json::array();
  for (int i = 0; i < state.range(0); ++i) batch.push_back(TaskRecord(i));
  const size_t bytes = velk::jws::Canonicalize(batch).size();
  for (auto _ : state) benchmark::DoNotOptimize(velk::jws::Canonicalize(batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Canonicalize)->Arg(1)->Arg(100);

// The reference of both: the same values written by nlohmann::json's own dump.
void BM_RefJSONDump(benchmark::State& state) {
  json batch = json::array();
  if (state.range(0) == 0) {
    for (int i = 0; i < 1000; ++i) batch.push_back(i * 1.0001 + 1e-7);
  } else {
    for (int i = 0; i < state.range(0); ++i) batch.push_back(TaskRecord(i));
  }
  const size_t bytes = batch.dump().size();
  for (auto _ : state) benchmark::DoNotOptimize(batch.dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// 1 and 100 records as BM_Canonicalize; 0 stands for the 1000 numbers of BM_CanonicalizeNumbers.
BENCHMARK(BM_RefJSONDump)->Arg(1)->Arg(100)->Arg(0);

void BM_CanonicalizeNumbers(benchmark::State& state) {
  json batch = json::array();
  for (int i = 0; i < 1000; ++i) batch.push_back(i * 1.0001 + 1e-7);
  const size_t bytes = velk::jws::Canonicalize(batch).size();
  for (auto _ : state) benchmark::DoNotOptimize(velk::jws::Canonicalize(batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalizeNumbers);

}  // namespace
