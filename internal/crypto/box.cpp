#include "internal/crypto/box.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <sodium.h>

#include <memory>

#include "internal/crypto/primitives.h"
#include "internal/identity/identity.h"

namespace velk::crypto {
namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void EnsureSodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw Error("libsodium initialisation failed");
}

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

BN NewBN() {
  BN b(BN_new());
  if (!b) throw Error("bignum: out of memory");
  return b;
}

// p = 2^255 - 19
const BIGNUM* FieldPrime() {
  static BIGNUM* p = [] {
    BIGNUM* v = BN_new();
    BN_set_bit(v, 255);
    BN_sub_word(v, 19);
    return v;
  }();
  return p;
}

std::string X25519SecretFromEd25519(std::string_view private_key) {
  return identity::Ed25519PrivateToX25519Private(private_key);
}

}  // namespace

std::string edwardToMontgomeryBig(std::string_view y_bytes) {
  if (y_bytes.size() != 32) throw Errorf("invalid y length: {}", y_bytes.size());
  std::unique_ptr<BN_CTX, BNFree> ctx(BN_CTX_new());
  if (!ctx) throw Error("bignum: out of memory");
  const BIGNUM* p = FieldPrime();
  BN y = NewBN(), one = NewBN(), num = NewBN(), den = NewBN(), u = NewBN();
  BN_lebin2bn(U(y_bytes), 32, y.get());
  BN_one(one.get());
  // BN_mod_add/BN_mod_sub give values in [0, p) for any non-negative input.
  if (!BN_mod_add(num.get(), one.get(), y.get(), p, ctx.get()) ||
      !BN_mod_sub(den.get(), one.get(), y.get(), p, ctx.get())) {
    throw Error("bignum arithmetic failed");
  }
  BN inv(BN_mod_inverse(nullptr, den.get(), p, ctx.get()));
  if (!inv || BN_is_zero(den.get())) {
    ERR_clear_error();
    throw Error("modular inverse failed (y = 1)");
  }
  if (!BN_mod_mul(u.get(), num.get(), inv.get(), p, ctx.get())) {
    throw Error("bignum arithmetic failed");
  }
  std::string out(32, '\0');
  BN_bn2lebinpad(u.get(), reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

std::string ed25519PubToX25519ViaScalarMult(std::string_view key) {
  if (key.size() != 32) throw Errorf("invalid ed25519 public key length: {}", key.size());
  std::string y(key);
  y[31] = static_cast<char>(static_cast<uint8_t>(y[31]) & 0x7f);  // drop the sign of x
  return edwardToMontgomeryBig(y);
}

std::string NaClBoxEncrypt(std::string_view plaintext, std::string_view sender_private_key,
                           std::string_view recipient_public_key) {
  EnsureSodium();
  std::string sender_x;
  WipeGuard wipe(sender_x);
  try {
    sender_x = X25519SecretFromEd25519(sender_private_key);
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
    recipient_x = X25519SecretFromEd25519(recipient_private_key);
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
