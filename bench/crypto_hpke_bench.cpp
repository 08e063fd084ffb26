// HPKE seal and open per second, each beside references at the same message sizes: the
// suite's primitives called bare (one X25519 key pair and agreement, two HMAC-SHA256 for the
// key schedule, one AES-128-GCM pass; no labels, no context), and a NaCl box round trip.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstring>
#include <memory>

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

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key schedule's floor: an extract and one expand, 16 bytes of key and 12 of nonce.
void RawKeys(const unsigned char shared[32], unsigned char key[16], unsigned char nonce[12]) {
  unsigned char prk[32], okm[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "salt", 4, shared, 32, prk, &len);
  const unsigned char info[] = {'k', 1};
  HMAC(EVP_sha256(), prk, 32, info, sizeof info, okm, &len);
  std::memcpy(key, okm, 16);
  std::memcpy(nonce, okm + 16, 12);
}

// AES-128-GCM over in into out (ciphertext and its 16-byte tag when sealing); false when the
// tag does not verify.
bool RawGCM(bool seal, const unsigned char key[16], const unsigned char nonce[12],
            const std::string& in, std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const size_t body = seal ? in.size() : in.size() - 16;
  out.resize(seal ? in.size() + 16 : body);
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* i = reinterpret_cast<const unsigned char*>(in.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, nonce, seal ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n, i, static_cast<int>(body)) != 1) {
    return false;
  }
  if (!seal) {
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(i + body));
  }
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &n) != 1) return false;
  if (seal) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + in.size());
  return true;
}

void BM_RefRawSeal(benchmark::State& state) {
  unsigned char rsk[32], rpk[32];
  crypto_box_keypair(rpk, rsk);
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  std::string out;
  for (auto _ : state) {
    unsigned char esk[32], epk[32], shared[32], key[16], nonce[12];
    crypto_box_keypair(epk, esk);
    if (crypto_scalarmult(shared, esk, rpk) != 0) std::abort();
    RawKeys(shared, key, nonce);
    if (!RawGCM(true, key, nonce, msg, out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_RefRawSeal)->Arg(256)->Arg(64 << 10);

void BM_RefRawOpen(benchmark::State& state) {
  unsigned char rsk[32], rpk[32], esk[32], epk[32], shared[32], key[16], nonce[12];
  crypto_box_keypair(rpk, rsk);
  crypto_box_keypair(epk, esk);
  if (crypto_scalarmult(shared, esk, rpk) != 0) std::abort();
  RawKeys(shared, key, nonce);
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  std::string sealed, out;
  if (!RawGCM(true, key, nonce, msg, sealed)) std::abort();
  for (auto _ : state) {
    if (crypto_scalarmult(shared, rsk, epk) != 0) std::abort();
    RawKeys(shared, key, nonce);
    if (!RawGCM(false, key, nonce, sealed, out)) {
      state.SkipWithError("open");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_RefRawOpen)->Arg(256)->Arg(64 << 10);

void BM_NaClBoxRoundTrip(benchmark::State& state) {
  const auto a = velk::identity::Generate();
  const auto b = velk::identity::Generate();
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    const std::string box = velk::crypto::NaClBoxEncrypt(msg, a.PrivateKey, b.PublicKey);
    benchmark::DoNotOptimize(velk::crypto::NaClBoxDecrypt(box, b.PrivateKey, a.PublicKey));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_NaClBoxRoundTrip)->Arg(256)->Arg(64 << 10);

}  // namespace
