// X25519 keys of Ed25519 keys, so that the node's signing identities can also agree on keys:
// the private scalar of a 64-byte Ed25519 private key, and two maps of an Ed25519 public key to
// its Montgomery u-coordinate. The checked map decodes the point first (identity's
// Ed25519PublicToX25519Public); the unchecked one maps any 32 bytes (the NaCl box's
// ed25519PubToX25519ViaScalarMult). For valid points other than the neutral one both give the
// same bytes.
//
// Stateless; safe for concurrent use. Failures throw velk::Error.
#pragma once

#include <string>
#include <string_view>

namespace velk::crypto {

// The clamped X25519 scalar of a 64-byte private key (its public half is not used). Throws
// "invalid ed25519 private key length: N".
std::string Ed25519PrivateToX25519Private(std::string_view private_key);
// The X25519 public key of that scalar; "x25519 scalar base mult: all-zero output" when the
// multiplication gives zero.
std::string Ed25519PrivateToX25519Public(std::string_view private_key);
// The Montgomery u-coordinate of an Edwards public key. Non-canonical encodings of curve
// points are accepted; anything off the curve is refused with "decode ed25519 point: invalid
// point encoding"; the neutral point gives zeros. "invalid ed25519 public key length: N" for a
// key of any length but 32.
std::string Ed25519PublicToX25519Public(std::string_view public_key);

// The Montgomery u-coordinate for an Ed25519 public key, computed as (1 + y) / (1 - y) mod p
// from the key's y with the sign bit cleared. The key is not decoded: any 32 bytes map, and
// only y = 1 (the neutral point) fails, with "modular inverse failed (y = 1)".
std::string ed25519PubToX25519ViaScalarMult(std::string_view ed25519_public_key);

// u = (1 + y) / (1 - y) mod 2^255 - 19 for y as 32 little-endian bytes; u as 32 little-endian
// bytes.
std::string edwardToMontgomeryBig(std::string_view y);

}  // namespace velk::crypto
