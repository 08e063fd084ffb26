#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/base/strings.h"
#include "internal/crypto/box.h"
#include "internal/crypto/testutil.h"
#include "test/support/error_text.h"

namespace velk::crypto {
namespace {

using testutil::NewPair;
using testutil::Pair;
using testutil::U;

using testsupport::ErrorText;

TEST(NaClBox, OpensOnlyWithTheRightPair) {
  Pair a = NewPair(), b = NewPair(), c = NewPair();
  for (std::string m : {std::string(), std::string("hello box"), std::string(3000, 'z')}) {
    const std::string box = NaClBoxEncrypt(m, a.priv, b.pub);
    EXPECT_EQ(box.size(), m.size() + 40);
    EXPECT_EQ(NaClBoxDecrypt(box, b.priv, a.pub), m);
    for (const auto& [priv, pub] : std::vector<std::pair<std::string, std::string>>{
             {c.priv, a.pub}, {b.priv, c.pub}, {c.priv, b.pub}}) {
      EXPECT_EQ(ErrorText([&] { NaClBoxDecrypt(box, priv, pub); }),
                "decryption failed: authentication error");
    }
  }
  EXPECT_NE(NaClBoxEncrypt("same", a.priv, b.pub), NaClBoxEncrypt("same", a.priv, b.pub));
}

TEST(NaClBox, OpensWithLibsodiumDirectly) {
  Pair a = NewPair(), b = NewPair();
  const std::string m = "from a to b";
  const std::string box = NaClBoxEncrypt(m, a.priv, b.pub);
  unsigned char b_x[32], a_x_pub[32];
  ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(b_x, U(b.priv)), 0);
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(a_x_pub, U(a.pub)), 0);
  std::string out(m.size(), '\0');
  ASSERT_EQ(crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()), U(box) + 24,
                                 box.size() - 24, U(box), a_x_pub, b_x),
            0);
  EXPECT_EQ(out, m);
}

TEST(NaClBox, EveryChangedByteFails) {
  Pair a = NewPair(), b = NewPair();
  const std::string box = NaClBoxEncrypt("tamper", a.priv, b.pub);
  for (size_t i = 0; i < box.size(); ++i) {
    std::string changed = box;
    changed[i] ^= 0x20;
    EXPECT_EQ(ErrorText([&] { NaClBoxDecrypt(changed, b.priv, a.pub); }),
              "decryption failed: authentication error")
        << i;
  }
}

TEST(NaClBox, TruncatedAndGarbageBoxes) {
  Pair a = NewPair(), b = NewPair();
  const std::string box = NaClBoxEncrypt("truncate me", a.priv, b.pub);
  for (size_t n = 0; n < box.size(); ++n) {
    EXPECT_THROW(NaClBoxDecrypt(box.substr(0, n), b.priv, a.pub), Error) << n;
  }
  for (size_t n = 0; n < 100; n += 7) {
    std::string garbage(n, '\0');
    randombytes_buf(garbage.data(), n);
    EXPECT_THROW(NaClBoxDecrypt(garbage, b.priv, a.pub), Error) << n;
  }
}

TEST(NaClBox, Errors) {
  Pair a = NewPair(), b = NewPair();
  const std::string empty_box = NaClBoxEncrypt("", a.priv, b.pub);
  ASSERT_EQ(empty_box.size(), 40u);
  EXPECT_EQ(NaClBoxDecrypt(empty_box, b.priv, a.pub), "");
  const std::string neutral = std::string("\x01", 1) + std::string(31, '\0');
  std::string neutral_signed = neutral;
  neutral_signed[31] = '\x80';
  struct Case {
    std::string name;
    std::function<void()> op;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"39 bytes", [&] { NaClBoxDecrypt(empty_box.substr(0, 39), b.priv, a.pub); },
            "ciphertext too short: 39 bytes"},
           {"empty", [&] { NaClBoxDecrypt("", b.priv, a.pub); }, "ciphertext too short: 0 bytes"},
           {"short sender key", [&] { NaClBoxEncrypt("m", a.priv.substr(0, 32), b.pub); },
            "derive sender x25519 key: invalid ed25519 private key length: 32"},
           {"short recipient key", [&] { NaClBoxEncrypt("m", a.priv, b.pub.substr(0, 31)); },
            "derive recipient x25519 key: invalid ed25519 public key length: 31"},
           {"neutral recipient", [&] { NaClBoxEncrypt("m", a.priv, neutral); },
            "derive recipient x25519 key: modular inverse failed (y = 1)"},
           {"neutral with sign bit", [&] { NaClBoxEncrypt("m", a.priv, neutral_signed); },
            "derive recipient x25519 key: modular inverse failed (y = 1)"},
           {"short recipient private", [&] { NaClBoxDecrypt(empty_box, b.priv.substr(1), a.pub); },
            "derive recipient x25519 key: invalid ed25519 private key length: 63"},
           {"neutral sender", [&] { NaClBoxDecrypt(empty_box, b.priv, neutral); },
            "derive sender x25519 key: modular inverse failed (y = 1)"},
       }) {
    EXPECT_EQ(ErrorText(c.op), c.want) << c.name;
  }
}

TEST(Zeroize, ClearsBytes) {
  std::string s = "secret";
  zeroize(s);
  EXPECT_EQ(s, std::string(6, '\0'));
  std::string empty;
  zeroize(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace velk::crypto
