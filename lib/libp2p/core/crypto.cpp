#include "lib/libp2p/core/crypto.h"

#include <sodium.h>

#include <cstring>

#include "lib/libp2p/core/error.h"
#include "lib/multiformats/error.h"

namespace libp2p {
namespace {
void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw Error("libsodium initialisation failed");
}
}  // namespace

PrivateKey PrivateKey::GenerateEd25519() {
  InitSodium();
  std::string seed(32, '\0');
  randombytes_buf(seed.data(), seed.size());
  auto k = FromEd25519(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

PrivateKey PrivateKey::FromEd25519(std::string_view bytes) {
  InitSodium();
  if (bytes.size() != 32 && bytes.size() != 64)
    throw Error(Errc::kMalformed, "ed25519 private key must be 32 or 64 bytes");
  PrivateKey k;
  k.seed_.assign(bytes.substr(0, 32));
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(k.seed_.data()));
  sodium_memzero(sk, sizeof sk);
  k.pub_.assign(reinterpret_cast<char*>(pk), 32);
  if (bytes.size() == 64 && bytes.substr(32) != k.pub_)
    throw Error(Errc::kMalformed, "ed25519 private key: public half does not match the seed");
  return k;
}

PrivateKey::~PrivateKey() {
  if (!seed_.empty()) sodium_memzero(seed_.data(), seed_.size());
}

std::string PrivateKey::Sign(std::string_view msg) const {
  // libsodium's secret key is the seed and then the public key: put together from what the
  // key holds, it costs no scalar multiplication, which deriving it again would on every call.
  unsigned char sk[64];
  std::memcpy(sk, seed_.data(), 32);
  std::memcpy(sk + 32, pub_.data(), 32);
  std::string sig(64, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

std::string PrivateKey::PublicKeyProto() const {
  return mf::MarshalPublicKey(mf::KeyType::kEd25519, pub_);
}

PeerId PrivateKey::ID() const { return PeerId::FromEd25519PublicKey(pub_); }

bool VerifySignature(std::string_view public_key_proto, std::string_view msg,
                     std::string_view sig) noexcept {
  try {
    InitSodium();
    auto key = mf::UnmarshalPublicKey(public_key_proto);
    if (key.type != mf::KeyType::kEd25519 || key.data.size() != 32 || sig.size() != 64)
      return false;
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(sig.data()),
               reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
               reinterpret_cast<const unsigned char*>(key.data.data())) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace libp2p
