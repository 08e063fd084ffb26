// Thin wrappers over OpenSSL and libsodium that the encryption envelopes of this package share:
// random bytes, HKDF-SHA256, AES-128-GCM, X25519 and secret wiping. Byte strings are
// std::string. Stateless and safe for concurrent use; failures throw velk::Error whose text is
// the primitive's own description (the envelopes wrap it with their context).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::crypto {

// libsodium's one-time set-up, safe to call from any thread and as often as wanted; throws
// "libsodium: initialisation failed" when the library cannot start.
void EnsureSodium();

// The text of the most recent OpenSSL error (the error queue is emptied), or fallback when there
// is none.
std::string OpenSSLError(std::string_view fallback);

// n bytes from the system's cryptographic random source.
std::string RandomBytes(size_t n);

// HKDF-Extract (RFC 5869) with SHA-256: HMAC-SHA-256 keyed by salt over ikm. An empty salt is
// replaced by 32 zero bytes, which the RFC defines as the same thing.
std::string HKDFExtract(std::string_view salt, std::string_view ikm);
// HKDF-Expand with SHA-256; length must be at most 255 * 32.
std::string HKDFExpand(std::string_view prk, std::string_view info, size_t length);

// AES-GCM with a 16- or 32-byte key and a 12-byte nonce; the result carries the 16-byte tag at
// its end.
std::string AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                       std::string_view plaintext);
// nullopt when the tag does not verify (including a ciphertext shorter than the tag).
std::optional<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                                      std::string_view aad, std::string_view ciphertext);

// X25519 (RFC 7748) of a 32-byte scalar and a 32-byte u-coordinate. Throws for wrong lengths
// and for an all-zero result (a low-order peer key).
std::string X25519(std::string_view scalar, std::string_view peer_public);
// The public key of a 32-byte X25519 private key.
std::string X25519PublicKey(std::string_view scalar);

// Pure Ed25519 (RFC 8032) verification of a 64-byte signature under a 32-byte public key;
// false for wrong lengths, never an error.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) noexcept;

// Overwrites the bytes with zeros in a way the compiler does not remove.
void Wipe(void* p, size_t n) noexcept;
inline void Wipe(std::string& s) noexcept { Wipe(s.data(), s.size()); }

// Wipes the strings it watches when the scope ends, on every path out of an operation.
class WipeGuard {
 public:
  template <typename... S>
  explicit WipeGuard(S&... s) : items_{&s...}, count_(sizeof...(S)) {
    static_assert(sizeof...(S) <= kMax);
  }
  ~WipeGuard() {
    for (size_t i = 0; i < count_; ++i) Wipe(*items_[i]);
  }
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;

 private:
  static constexpr size_t kMax = 8;
  std::string* items_[kMax];
  size_t count_;
};

}  // namespace velk::crypto
