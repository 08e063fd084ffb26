// Bounds on what peers may put in this node's message table: the size of one message and a rate
// per sending DID (a direct message is taken only from the peer its sender DID names, so this is
// also the rate per peer); the counts kept per sender and in all are settings ("limits").
// The rate is a RateLimiter (rate.h) keyed by the sender DID.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::messages {

// Sealed bytes (ciphertext, encapsulated key and nonce together) of one message from a peer:
// what the largest direct-stream frame can carry, whichever way the message came.
inline constexpr size_t kMaxPeerDMBytes = 1 << 20;
// Messages a sending DID may deliver: a burst, then one a second.
inline constexpr double kPeerDMBurst = 30;
inline constexpr double kPeerDMPerSecond = 1;

}  // namespace velk::messages
