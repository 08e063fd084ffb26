// Address validation for QUIC listeners: a Retry hands the client a token, and only a client
// that receives datagrams at the address it sends from can return it. A listener under load
// asks for one before it spends a handshake slot, so that a spoofed source costs its sender.
//
// A token is sealed (AEAD) with a random secret of this object, bound to the client's address
// and port and to the connection ID the Retry told it to use, and carries the client's first
// destination connection ID and the time it was made.
//
// Thread-safety: const methods are safe from any thread.
#pragma once
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libp2p::quic {

class RetryTokens {
 public:
  RetryTokens();  // a fresh random secret
  RetryTokens(const RetryTokens&) = delete;
  RetryTokens& operator=(const RetryTokens&) = delete;
  ~RetryTokens();

  // The token for a client at remote whose first Initial went to odcid, told by our Retry to
  // use retry_scid; now in nanoseconds of the steady clock. Empty if it cannot be made.
  std::string Make(const sockaddr* remote, socklen_t remote_len, const ngtcp2_cid& retry_scid,
                   const ngtcp2_cid& odcid, uint64_t now) const;

  // The client's first destination connection ID, from a token that a client at remote sent
  // in an Initial to dcid no longer than lifetime after it was made; nullopt for a forged,
  // altered, expired or misplaced token, or for bytes that are no token of ours at all.
  std::optional<ngtcp2_cid> Check(std::string_view token, const sockaddr* remote,
                                  socklen_t remote_len, const ngtcp2_cid& dcid,
                                  std::chrono::nanoseconds lifetime, uint64_t now) const;

  // True when the bytes claim to be a Retry token (ours or anyone's): such an Initial comes
  // after a Retry, and a bad one is refused rather than retried again.
  static bool LooksLikeRetryToken(std::string_view token);

 private:
  std::array<uint8_t, 32> secret_{};
};

}  // namespace libp2p::quic
