#include "internal/outbox/frame.h"

#include <span>

#include "internal/base/error.h"
#include "internal/identity/identity.h"
#include "lib/libp2p/core/stream.h"

namespace velk::outbox {

std::string Frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(body);
  return out;
}

boost::asio::awaitable<std::string> ReadFrame(libp2p::Stream& s, size_t max, size_t min) {
  std::string len(4, '\0');
  co_await s.ReadFull(std::span<char>(len.data(), len.size()));
  const uint32_t n = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
                     (uint32_t(uint8_t(len[2])) << 8) | uint32_t(uint8_t(len[3]));
  if (n > max || n < min) throw Errorf("frame length {} out of range", n);
  std::string body(n, '\0');
  if (n) co_await s.ReadFull(std::span<char>(body.data(), body.size()));
  co_return body;
}

mf::PeerId didToPeerID(std::string_view did) {
  std::string key = identity::DIDToPublicKey(did);
  if (key.size() != 32) {
    throw Error::Wrap("unmarshal ed25519 for libp2p",
                      Error("expect ed25519 public key data size to be 32"));
  }
  return mf::PeerId::FromEd25519PublicKey(key);
}

}  // namespace velk::outbox
