// Test helpers of the overlay package: fresh keys and connected stream pairs.
#pragma once

#include <sodium.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/overlay/stream.h"

namespace velk::overlay::testutil {

// A 64-byte Ed25519 private key (seed, then public key).
inline std::string NewKey() {
  if (sodium_init() < 0) return {};
  std::string pub(32, '\0'), priv(64, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                      reinterpret_cast<unsigned char*>(priv.data()));
  return priv;
}
// The key from a fixed seed byte.
inline std::string SeedKey(char seed) {
  if (sodium_init() < 0) return {};
  std::string s(32, seed), pub(32, '\0'), priv(64, '\0');
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                           reinterpret_cast<unsigned char*>(priv.data()),
                           reinterpret_cast<const unsigned char*>(s.data()));
  return priv;
}

inline std::pair<std::unique_ptr<LinkStream>, std::unique_ptr<LinkStream>> StreamPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {NewSocketStream(fds[0]), NewSocketStream(fds[1])};
}

}  // namespace velk::overlay::testutil
