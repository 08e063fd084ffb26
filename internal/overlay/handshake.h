// The link handshake: one "meta" message each way (version 0.5, with two optional entries for
// organisation names and certificates) that tells each side the other's key and priority and
// proves the key and the link password. Stateless; safe for concurrent use on different links.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/overlay/stream.h"

namespace velk::overlay {

struct HandshakeResult {
  std::string PeerKey;   // 32 bytes
  uint8_t Priority = 0;  // the higher of the two sides'
  std::vector<std::string> Orgs;
  std::vector<std::string> Certs;  // certificate binary forms as received
};

// The message this node sends. Throws "blake2b init: ..." for a password over 64 bytes.
std::string buildHandshake(std::string_view private_key, uint8_t priority,
                           std::string_view password, const std::vector<std::string>& orgs,
                           const std::vector<std::string>& certs);

// Writes this node's message, reads and checks the peer's, within 6 seconds. Throws
// velk::Error with the failing step's text.
HandshakeResult overlayHandshake(LinkStream& conn, std::string_view private_key, uint8_t priority,
                                 std::string_view password, const std::vector<std::string>& orgs,
                                 const std::vector<std::string>& certs);

// Checks a peer's message after its 6-byte header (the L bytes that follow). Throws as above.
HandshakeResult parseHandshake(std::string_view payload, uint8_t priority,
                               std::string_view password);

}  // namespace velk::overlay
