#include "internal/crypto/x25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "internal/base/strings.h"
#include "internal/crypto/testutil.h"
#include "lib/multiformats/base.h"
#include "test/support/error_text.h"

namespace velk::crypto {
namespace {

using testsupport::ErrorText;

using testutil::NewPair;
using testutil::Pair;
using testutil::U;

std::string Str(const unsigned char* b) {
  return std::string(reinterpret_cast<const char*>(b), 32);
}

class X25519 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(X25519, PrivateScalarIsClampedAndMatchesLibsodium) {
  for (int i = 0; i < 100; ++i) {
    const Pair k = NewPair();
    const std::string s = Ed25519PrivateToX25519Private(k.priv);
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s[0] & 7, 0);
    EXPECT_EQ(s[31] & 0x80, 0);
    EXPECT_EQ(s[31] & 0x40, 0x40);
    unsigned char ref[32];
    ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(ref, U(k.priv)), 0);
    EXPECT_EQ(s, Str(ref));
  }
}

TEST_F(X25519, BothHalvesOfAKeyPairAgreeWithLibsodium) {
  for (int i = 0; i < 300; ++i) {
    const Pair k = NewPair();
    const std::string from_private = Ed25519PrivateToX25519Public(k.priv);
    EXPECT_EQ(Ed25519PublicToX25519Public(k.pub), from_private);
    EXPECT_EQ(ed25519PubToX25519ViaScalarMult(k.pub), from_private);
    unsigned char ref[32];
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(ref, U(k.pub)), 0);
    EXPECT_EQ(HexEncode(from_private), HexEncode(Str(ref)));
  }
}

TEST_F(X25519, RandomEncodingsOnAndOffTheCurve) {
  std::mt19937_64 rng(99);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string key(32, '\0');
    for (char& c : key) c = static_cast<char>(rng());
    std::string ours;
    try {
      ours = Ed25519PublicToX25519Public(key);
      ++accepted;
    } catch (const Error& e) {
      ++refused;
      EXPECT_TRUE(std::string(e.what()).starts_with("decode ed25519 point: "));
      EXPECT_EQ(crypto_core_ed25519_is_valid_point(U(key)), 0);
      continue;
    }
    unsigned char ref[32];
    if (crypto_sign_ed25519_pk_to_curve25519(ref, U(key)) == 0) {
      EXPECT_EQ(ours, Str(ref));
      EXPECT_EQ(ed25519PubToX25519ViaScalarMult(key), ours);  // off the neutral point
    }
  }
  // About half of all y values lie on the curve.
  EXPECT_GT(accepted, 700);
  EXPECT_GT(refused, 700);
}

TEST_F(X25519, SpecialPointsAndNonCanonicalEncodings) {
  const std::string zeros(32, '\0');
  std::string one = zeros;
  one[0] = 1;  // y = 1, the neutral point
  std::string one_neg = one;
  one_neg[31] = static_cast<char>(0x80);  // x = -0
  // y = p + 1 and y = p, non-canonical forms of y = 1 and y = 0.
  const std::string p_plus_1 =
      mf::Base16Decode("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const std::string p =
      mf::Base16Decode("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::string u_one = zeros;
  u_one[0] = 1;
  EXPECT_EQ(Ed25519PublicToX25519Public(one), zeros);
  EXPECT_EQ(Ed25519PublicToX25519Public(one_neg), zeros);
  EXPECT_EQ(Ed25519PublicToX25519Public(p_plus_1), zeros);
  EXPECT_EQ(Ed25519PublicToX25519Public(zeros), u_one);  // y = 0: u = 1
  EXPECT_EQ(Ed25519PublicToX25519Public(p), u_one);

  // A valid key with its y written as y + p (possible when y < 19) is the same point; check
  // the reduction with the order-2 point y = -1 = p - 1 as well.
  const std::string minus_one =
      mf::Base16Decode("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(Ed25519PublicToX25519Public(minus_one), zeros);

  EXPECT_EQ(ErrorText([] { Ed25519PublicToX25519Public(std::string(31, 'k')); }),
            "invalid ed25519 public key length: 31");
  EXPECT_EQ(ErrorText([] { Ed25519PrivateToX25519Private(std::string(63, 'k')); }),
            "invalid ed25519 private key length: 63");
  EXPECT_EQ(ErrorText([] { Ed25519PrivateToX25519Public(std::string(65, 'k')); }),
            "invalid ed25519 private key length: 65");
  // Off the curve: y = 2 gives x^2 = 3 / (4d + 1), not a square.
  std::string two = zeros;
  two[0] = 2;
  EXPECT_EQ(ErrorText([&] { Ed25519PublicToX25519Public(two); }),
            "decode ed25519 point: invalid point encoding");
}

TEST(EdwardsToMontgomery, MatchesLibsodium) {
  for (int i = 0; i < 300; ++i) {
    Pair k = NewPair();
    unsigned char want_pub[32], want_priv[32];
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(want_pub, U(k.pub)), 0);
    ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(want_priv, U(k.priv)), 0);
    const std::string via = ed25519PubToX25519ViaScalarMult(k.pub);
    EXPECT_EQ(HexEncode(via), HexEncode(Str(want_pub)));
    EXPECT_EQ(via, Ed25519PrivateToX25519Public(k.priv));
    EXPECT_EQ(HexEncode(Ed25519PrivateToX25519Private(k.priv)), HexEncode(Str(want_priv)));
  }
}

TEST(EdwardsToMontgomery, ArithmeticEdges) {
  auto le = [](std::initializer_list<std::pair<int, uint8_t>> bytes) {
    std::string s(32, '\0');
    for (auto [i, b] : bytes) s[i] = static_cast<char>(b);
    return s;
  };
  std::string p_minus_1(32, '\xff');  // 2^255 - 20 = -1 mod p
  p_minus_1[0] = '\xec';
  p_minus_1[31] = '\x7f';
  std::string p_plus_1 = p_minus_1;  // 2^255 - 18, unreduced 1
  p_plus_1[0] = '\xee';
  EXPECT_EQ(edwardToMontgomeryBig(le({})), le({{0, 1}}));  // y = 0 -> u = 1
  EXPECT_EQ(edwardToMontgomeryBig(p_minus_1), le({}));     // y = -1 -> u = 0
  EXPECT_EQ(ErrorText([&] { edwardToMontgomeryBig(p_plus_1); }), "modular inverse failed (y = 1)");
  // y = 2: u = 3 / -1 = p - 3
  std::string want(32, '\xff');
  want[0] = '\xea';
  want[31] = '\x7f';
  EXPECT_EQ(edwardToMontgomeryBig(le({{0, 2}})), want);
  EXPECT_EQ(ErrorText([] { ed25519PubToX25519ViaScalarMult(std::string(31, 'a')); }),
            "invalid ed25519 public key length: 31");
  EXPECT_EQ(ErrorText([] { edwardToMontgomeryBig(std::string(33, 'a')); }), "invalid y length: 33");
}

}  // namespace
}  // namespace velk::crypto
