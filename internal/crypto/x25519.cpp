#include "internal/crypto/x25519.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <memory>
#include <optional>

#include "internal/base/error.h"
#include "internal/crypto/bytes.h"
#include "internal/crypto/primitives.h"

namespace velk::crypto {
namespace {

constexpr size_t kSeedBytes = 32;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kPrivateKeyBytes = 64;

// Field arithmetic modulo p = 2^255 - 19 for the Edwards-to-Montgomery maps. The inputs are
// public keys, so variable-time big-number arithmetic is fine here.
struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
using BNCtx = std::unique_ptr<BN_CTX, BNFree>;

BN NewBN() {
  BN b(BN_new());
  if (!b) throw Error("bignum: out of memory");
  return b;
}

BNCtx NewCtx() {
  BNCtx c(BN_CTX_new());
  if (!c) throw Error("bignum: out of memory");
  return c;
}

void Check(int ok) {
  if (ok != 1) throw Error(OpenSSLError("big-number arithmetic failed"));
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

// u = (1 + y) / (1 - y) mod p as 32 little-endian bytes, for any y of 255 bits (the arithmetic
// reduces it); nullopt for y = 1 mod p, where the divisor is zero.
std::optional<std::string> MontgomeryU(const BIGNUM* y, BN_CTX* ctx) {
  const BIGNUM* p = FieldPrime();
  BN one = NewBN(), num = NewBN(), den = NewBN(), u = NewBN();
  // BN_mod_add/BN_mod_sub give values in [0, p) for any non-negative input.
  if (!BN_one(one.get()) || !BN_mod_add(num.get(), one.get(), y, p, ctx) ||
      !BN_mod_sub(den.get(), one.get(), y, p, ctx)) {
    throw Error("bignum arithmetic failed");
  }
  if (BN_is_zero(den.get())) return std::nullopt;
  BN inv(BN_mod_inverse(nullptr, den.get(), p, ctx));
  if (!inv || !BN_mod_mul(u.get(), num.get(), inv.get(), p, ctx)) {
    ERR_clear_error();
    throw Error("bignum arithmetic failed");
  }
  std::string out(32, '\0');
  BN_bn2lebinpad(u.get(), reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// The u-coordinate of the point encoded by key, after checking that the point is on the curve
// -x^2 + y^2 = 1 + d x^2 y^2, that is, that x^2 = (y^2 - 1) / (d y^2 + 1) is a square. The
// neutral point (y = 1) gives zeros: the inverse of zero counts as zero.
std::string EdwardsToMontgomery(std::string_view key) {
  BNCtx ctx = NewCtx();
  const BIGNUM* p = FieldPrime();
  BN d = NewBN(), y = NewBN(), t = NewBN(), num = NewBN(), den = NewBN();
  BN one = NewBN(), exp = NewBN();
  Check(BN_one(one.get()));
  // d = -121665 / 121666
  Check(BN_set_word(t.get(), 121666));
  if (BN_mod_inverse(t.get(), t.get(), p, ctx.get()) == nullptr) {
    throw Error(OpenSSLError("modular inverse failed"));
  }
  Check(BN_set_word(d.get(), 121665));
  Check(BN_mod_mul(d.get(), d.get(), t.get(), p, ctx.get()));
  Check(BN_mod_sub(d.get(), p, d.get(), p, ctx.get()));

  // y: the low 255 bits, little-endian; values of p and above are taken modulo p.
  unsigned char le[32];
  std::copy(key.begin(), key.end(), le);
  le[31] &= 0x7f;
  if (BN_lebin2bn(le, sizeof le, y.get()) == nullptr) throw Error("bignum: out of memory");
  Check(BN_nnmod(y.get(), y.get(), p, ctx.get()));

  // On-curve check by Euler's criterion on (y^2 - 1) / (d y^2 + 1).
  Check(BN_mod_sqr(t.get(), y.get(), p, ctx.get()));
  Check(BN_mod_sub(num.get(), t.get(), one.get(), p, ctx.get()));
  Check(BN_mod_mul(den.get(), d.get(), t.get(), p, ctx.get()));
  Check(BN_mod_add(den.get(), den.get(), one.get(), p, ctx.get()));
  if (BN_mod_inverse(den.get(), den.get(), p, ctx.get()) == nullptr) {
    throw Error(OpenSSLError("modular inverse failed"));
  }
  Check(BN_mod_mul(t.get(), num.get(), den.get(), p, ctx.get()));
  Check(BN_rshift1(exp.get(), p));  // (p - 1) / 2, p being odd
  Check(BN_mod_exp(t.get(), t.get(), exp.get(), p, ctx.get()));
  if (!BN_is_zero(t.get()) && !BN_is_one(t.get())) throw Error("invalid point encoding");

  return MontgomeryU(y.get(), ctx.get()).value_or(std::string(32, '\0'));
}

}  // namespace

std::string Ed25519PrivateToX25519Private(std::string_view private_key) {
  if (private_key.size() != kPrivateKeyBytes) {
    throw Errorf("invalid ed25519 private key length: {}", private_key.size());
  }
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(U(private_key), kSeedBytes, digest);
  digest[0] &= 248;
  digest[31] &= 127;
  digest[31] |= 64;
  std::string out(reinterpret_cast<char*>(digest), 32);
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

std::string Ed25519PrivateToX25519Public(std::string_view private_key) {
  EnsureSodium();
  std::string scalar = Ed25519PrivateToX25519Private(private_key);
  WipeGuard wipe(scalar);
  unsigned char pub[crypto_scalarmult_curve25519_BYTES];
  const int rc = crypto_scalarmult_curve25519_base(pub, U(scalar));
  if (rc != 0 || sodium_is_zero(pub, sizeof pub)) {
    throw Error::Wrap("x25519 scalar base mult", Error("all-zero output"));
  }
  return std::string(reinterpret_cast<char*>(pub), sizeof pub);
}

std::string Ed25519PublicToX25519Public(std::string_view public_key) {
  if (public_key.size() != kPublicKeyBytes) {
    throw Errorf("invalid ed25519 public key length: {}", public_key.size());
  }
  try {
    return EdwardsToMontgomery(public_key);
  } catch (const Error& e) {
    throw Error::Wrap("decode ed25519 point", e);
  }
}

std::string edwardToMontgomeryBig(std::string_view y_bytes) {
  if (y_bytes.size() != 32) throw Errorf("invalid y length: {}", y_bytes.size());
  BNCtx ctx = NewCtx();
  BN y = NewBN();
  BN_lebin2bn(U(y_bytes), 32, y.get());
  auto u = MontgomeryU(y.get(), ctx.get());
  if (!u) throw Error("modular inverse failed (y = 1)");
  return *u;
}

std::string ed25519PubToX25519ViaScalarMult(std::string_view key) {
  if (key.size() != 32) throw Errorf("invalid ed25519 public key length: {}", key.size());
  std::string y(key);
  y[31] = static_cast<char>(static_cast<uint8_t>(y[31]) & 0x7f);  // drop the sign of x
  return edwardToMontgomeryBig(y);
}

}  // namespace velk::crypto
