// HPKE single-shot public-key encryption of one message to one X25519 recipient: base mode,
// suite DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, sequence number 0, no exporter.
//
// The KEM's extract step is labelled "shared_secret" instead of the standard "eae_prk", so
// ciphertexts are this system's own: they neither open with nor are opened by a standard HPKE
// implementation of the same suite. Stored messages and keys depend on this derivation.
//
// Stateless; safe for concurrent use. Each seal draws a fresh ephemeral key. Secrets derived
// during a call are wiped before it returns. Failures throw velk::Error.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velk::crypto {

// The tag did not verify: wrong key, info or additional data, or an altered or short ciphertext.
inline const Sentinel ErrDecryptionFailed{"ERR_DECRYPTION_FAILED"};

struct HPKESealed {
  std::string EncapsulatedKey;  // the sender's ephemeral X25519 public key, 32 bytes
  std::string Ciphertext;       // AES-128-GCM output, 16 bytes longer than the plaintext
};

// Seals plaintext to the 32-byte X25519 public key. Throws "parse recipient key: ..." for a key
// of another length and "ecdh: ..." for a low-order key.
HPKESealed HPKESeal(std::string_view recipient_public_key, std::string_view info,
                    std::string_view aad, std::string_view plaintext);

// Opens with the recipient's 32-byte X25519 private scalar. Throws ErrDecryptionFailed when the
// tag does not verify; other errors name the step that failed.
std::string HPKEOpen(std::string_view recipient_private_key, std::string_view encapsulated_key,
                     std::string_view info, std::string_view aad, std::string_view ciphertext);

}  // namespace velk::crypto
