// Authenticated encryption between two Ed25519 identities with the NaCl box construction
// (X25519, HSalsa20, XSalsa20-Poly1305): both Ed25519 keys are converted to X25519 keys, so no
// key exchange is needed beforehand, and the recipient must know the sender's key to open a box.
// The key conversions are internal/crypto/x25519.h.
//
// A box is the 24-byte nonce followed by crypto_box's output (16-byte authenticator, then the
// ciphertext): plaintext length + 40 bytes.
//
// Stateless; safe for concurrent use. X25519 private keys derived inside a call are wiped before
// it returns, on every path. Failures throw velk::Error.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velk::crypto {

inline constexpr size_t kBoxNonceSize = 24;
inline constexpr size_t kBoxOverhead = 40;  // nonce + authenticator

// Seals plaintext from the sender's 64-byte Ed25519 private key (seed and public key) to the
// recipient's 32-byte Ed25519 public key.
std::string NaClBoxEncrypt(std::string_view plaintext, std::string_view sender_private_key,
                           std::string_view recipient_public_key);

// Opens a box with the recipient's 64-byte Ed25519 private key and the sender's 32-byte public
// key. Throws "ciphertext too short: N bytes" below 40 bytes and
// "decryption failed: authentication error" when the authenticator does not verify.
std::string NaClBoxDecrypt(std::string_view box, std::string_view recipient_private_key,
                           std::string_view sender_public_key);

// Overwrites the bytes with zeros.
void zeroize(std::string& bytes) noexcept;

}  // namespace velk::crypto
