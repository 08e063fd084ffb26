// Test helper of the mesh router: packets sealed from keys of a test's own, byte for byte as a
// router seals them (anyone can make keys), for floods and replays in tests.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "lib/mesh/mesh.h"
#include "lib/mesh/wire.h"

namespace mesh::testing {

class Sealer {
 public:
  Sealer() {
    if (sodium_init() < 0) throw std::runtime_error("sodium init");
    priv.resize(64);
    pub.resize(32);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                        reinterpret_cast<unsigned char*>(priv.data()));
  }
  // One traffic frame to key "to" carrying payload, stamped now.
  std::string Frame(const Key& to, const std::string& payload) const {
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    unsigned char sk[32], pk[32], shared[32];
    crypto_sign_ed25519_sk_to_curve25519(sk, u(priv));
    if (crypto_sign_ed25519_pk_to_curve25519(pk, u(to)) != 0 ||
        crypto_scalarmult(shared, sk, pk) != 0)
      throw std::runtime_error("sealer: bad key");
    std::string in = "mesh-session-v1" + std::string(reinterpret_cast<char*>(shared), 32) +
                     std::min(pub, to) + std::max(pub, to);
    unsigned char key[32];
    crypto_generichash(key, 32, u(in), in.size(), nullptr, 0);
    wire::Traffic t{.Hops = 8,
                    .DestCoords = {},
                    .Dest = to,
                    .Src = pub,
                    .SrcCoords = {},
                    .Nonce = std::string(wire::kNonceSize, '\0'),
                    .Box = {}};
    const uint64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    for (int i = 0; i < 8; ++i) t.Nonce[i] = static_cast<char>(stamp >> (8 * (7 - i)));
    randombytes_buf(t.Nonce.data() + 8, wire::kNonceSize - 8);
    const std::string aad = wire::TrafficAAD(t);
    t.Box.resize(payload.size() + wire::kTagSize);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(t.Box.data()), &n,
                                               u(payload), payload.size(), u(aad), aad.size(),
                                               nullptr, u(t.Nonce), key);
    return wire::Frame(wire::EncodeTraffic(t));
  }

  std::string priv;  // 64 bytes: seed, then public key
  Key pub;
};

}  // namespace mesh::testing
