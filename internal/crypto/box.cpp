#include "internal/crypto/box.h"

#include <sodium.h>

#include "internal/crypto/bytes.h"
#include "internal/crypto/primitives.h"
#include "internal/crypto/x25519.h"

namespace velk::crypto {

std::string NaClBoxEncrypt(std::string_view plaintext, std::string_view sender_private_key,
                           std::string_view recipient_public_key) {
  EnsureSodium();
  std::string sender_x;
  WipeGuard wipe(sender_x);
  try {
    sender_x = Ed25519PrivateToX25519Private(sender_private_key);
  } catch (const std::exception& e) {
    throw Error::Wrap("derive sender x25519 key", e);
  }
  std::string recipient_x;
  try {
    recipient_x = ed25519PubToX25519ViaScalarMult(recipient_public_key);
  } catch (const std::exception& e) {
    throw Error::Wrap("derive recipient x25519 key", e);
  }
  std::string box(kBoxNonceSize + crypto_box_MACBYTES + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(out, kBoxNonceSize);
  // libsodium refuses a recipient key of low order, whose shared key anyone could compute.
  if (crypto_box_easy(out + kBoxNonceSize, U(plaintext), plaintext.size(), out, U(recipient_x),
                      U(sender_x)) != 0) {
    throw Error("derive recipient x25519 key: low-order public key");
  }
  return box;
}

std::string NaClBoxDecrypt(std::string_view box, std::string_view recipient_private_key,
                           std::string_view sender_public_key) {
  if (box.size() < kBoxOverhead) throw Errorf("ciphertext too short: {} bytes", box.size());
  EnsureSodium();
  std::string recipient_x;
  WipeGuard wipe(recipient_x);
  try {
    recipient_x = Ed25519PrivateToX25519Private(recipient_private_key);
  } catch (const std::exception& e) {
    throw Error::Wrap("derive recipient x25519 key", e);
  }
  std::string sender_x;
  try {
    sender_x = ed25519PubToX25519ViaScalarMult(sender_public_key);
  } catch (const std::exception& e) {
    throw Error::Wrap("derive sender x25519 key", e);
  }
  const std::string_view sealed = box.substr(kBoxNonceSize);
  std::string plaintext(sealed.size() - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()), U(sealed),
                           sealed.size(), U(box), U(sender_x), U(recipient_x)) != 0) {
    throw Error("decryption failed: authentication error");
  }
  return plaintext;
}

void zeroize(std::string& bytes) noexcept { Wipe(bytes); }

}  // namespace velk::crypto
