#include "lib/libp2p/transport/quic/retry.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace libp2p::quic {

RetryTokens::RetryTokens() {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1)
    throw std::runtime_error("quic: no random secret for Retry tokens");
}

RetryTokens::~RetryTokens() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::string RetryTokens::Make(const sockaddr* remote, socklen_t remote_len,
                              const ngtcp2_cid& retry_scid, const ngtcp2_cid& odcid,
                              uint64_t now) const {
  std::string token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN, '\0');
  auto n = ngtcp2_crypto_generate_retry_token(
      reinterpret_cast<uint8_t*>(token.data()), secret_.data(), secret_.size(), NGTCP2_PROTO_VER_V1,
      remote, static_cast<ngtcp2_socklen>(remote_len), &retry_scid, &odcid, now);
  if (n < 0) return {};
  token.resize(static_cast<size_t>(n));
  return token;
}

std::optional<ngtcp2_cid> RetryTokens::Check(std::string_view token, const sockaddr* remote,
                                             socklen_t remote_len, const ngtcp2_cid& dcid,
                                             std::chrono::nanoseconds lifetime,
                                             uint64_t now) const {
  // The library reads a fixed layout; anything of another length is no token of ours.
  if (!LooksLikeRetryToken(token) || token.size() > NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN ||
      lifetime.count() <= 0)
    return std::nullopt;
  ngtcp2_cid odcid{};
  int rv = ngtcp2_crypto_verify_retry_token(
      &odcid, reinterpret_cast<const uint8_t*>(token.data()), token.size(), secret_.data(),
      secret_.size(), NGTCP2_PROTO_VER_V1, remote, static_cast<ngtcp2_socklen>(remote_len), &dcid,
      static_cast<ngtcp2_duration>(lifetime.count()), now);
  if (rv != 0) return std::nullopt;
  // A client's first destination ID is at least 8 bytes; anything else is no Initial of its.
  if (odcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN || odcid.datalen > NGTCP2_MAX_CIDLEN)
    return std::nullopt;
  return odcid;
}

bool RetryTokens::LooksLikeRetryToken(std::string_view token) {
  return !token.empty() && static_cast<uint8_t>(token[0]) == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

}  // namespace libp2p::quic
