// Helpers shared by the crypto tests: fresh Ed25519 key pairs from libsodium, and byte views for
// libsodium's C calls.
#pragma once

#include <sodium.h>

#include <string>

namespace velk::crypto::testutil {

struct Pair {
  std::string priv, pub;  // 64-byte private key (seed, public key), 32-byte public key
};

inline Pair NewPair() {
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  return {std::string(reinterpret_cast<char*>(sk), 64),
          std::string(reinterpret_cast<char*>(pk), 32)};
}

inline const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace velk::crypto::testutil
