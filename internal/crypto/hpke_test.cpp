#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/crypto/hpke.h"
#include "internal/crypto/hpke_internal.h"
#include "internal/crypto/primitives.h"

namespace velk::crypto {
namespace {

using namespace hpke_internal;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Known-answer values of the standard's base-mode vector for this exact suite
// (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM).
struct {
  std::string info = Unhex("4f6465206f6e2061204772656369616e2055726e");
  std::string skEm = Unhex("52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  std::string pkEm = Unhex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  std::string skRm = Unhex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  std::string pkRm = Unhex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
  std::string shared = Unhex("fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc");
  std::string context = Unhex(
      "00725611c9d98c07c03f60095cd32d400d8347d45ed67097bbad50fc56da742d07cb6cffde367bb0565ba28bb0"
      "2c90744a20f5ef37f30523526106f637abb05449");
  std::string key = Unhex("4531685d41d65f03dc48f6b8302c05b0");
  std::string base_nonce = Unhex("56d890e5accaaf011cff4b7d");
  std::string pt = Unhex("4265617574792069732074727574682c20747275746820626561757479");
  std::string aad = Unhex("436f756e742d30");
  std::string ct = Unhex(
      "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512"
      "a");
} const kVector;

TEST(HPKE, StandardLabelReproducesKnownAnswers) {
  EXPECT_EQ(X25519PublicKey(kVector.skRm), kVector.pkRm);
  Encap e = kemEncapWith(kVector.skEm, kVector.pkRm, kStandardKEMLabel);
  EXPECT_EQ(HexEncode(e.EncapsulatedKey), HexEncode(kVector.pkEm));
  EXPECT_EQ(HexEncode(e.SharedSecret), HexEncode(kVector.shared));
  EXPECT_EQ(HexEncode(kemDecap(kVector.pkEm, kVector.skRm, kStandardKEMLabel)),
            HexEncode(kVector.shared));

  Schedule s = hpkeKeySchedule(kVector.shared, kVector.info);
  EXPECT_EQ(HexEncode(s.Context), HexEncode(kVector.context));
  EXPECT_EQ(HexEncode(s.Key), HexEncode(kVector.key));
  EXPECT_EQ(HexEncode(s.BaseNonce), HexEncode(kVector.base_nonce));
  EXPECT_EQ(HexEncode(AESGCMSeal(s.Key, s.BaseNonce, kVector.aad, kVector.pt)),
            HexEncode(kVector.ct));
}

TEST(HPKE, SystemLabelDiffersFromStandard) {
  // The system's KEM label gives another shared secret, so a standard ciphertext never opens.
  Encap ours = kemEncapWith(kVector.skEm, kVector.pkRm, kSystemKEMLabel);
  EXPECT_NE(ours.SharedSecret, kVector.shared);
  EXPECT_EQ(ours.EncapsulatedKey, kVector.pkEm);
  EXPECT_EQ(kemDecap(kVector.pkEm, kVector.skRm, kSystemKEMLabel), ours.SharedSecret);
  try {
    HPKEOpen(kVector.skRm, kVector.pkEm, kVector.info, kVector.aad, kVector.ct);
    FAIL() << "standard ciphertext opened";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrDecryptionFailed));
  }
}

TEST(HPKE, StandardReceiverCannotOpenOurs) {
  std::string sk = RandomBytes(32);
  HPKESealed s = HPKESeal(X25519PublicKey(sk), "info", "", "ours");
  Schedule standard = hpkeKeySchedule(kemDecap(s.EncapsulatedKey, sk, kStandardKEMLabel), "info");
  EXPECT_FALSE(AESGCMOpen(standard.Key, standard.BaseNonce, "", s.Ciphertext).has_value());
  Schedule ours = hpkeKeySchedule(kemDecap(s.EncapsulatedKey, sk, kSystemKEMLabel), "info");
  EXPECT_EQ(AESGCMOpen(ours.Key, ours.BaseNonce, "", s.Ciphertext).value_or(""), "ours");
}

TEST(HPKE, SealOpenRoundTrip) {
  std::string sk = RandomBytes(32);
  std::string pk = X25519PublicKey(sk);
  for (std::string pt : {std::string(), std::string("hello"), std::string(5000, 'x')}) {
    HPKESealed s = HPKESeal(pk, "velk-dm-v1", "", pt);
    EXPECT_EQ(s.EncapsulatedKey.size(), 32u);
    EXPECT_EQ(s.Ciphertext.size(), pt.size() + 16);
    EXPECT_EQ(HPKEOpen(sk, s.EncapsulatedKey, "velk-dm-v1", "", s.Ciphertext), pt);
  }
  HPKESealed a = HPKESeal(pk, "i", "", "same");
  HPKESealed b = HPKESeal(pk, "i", "", "same");
  EXPECT_NE(a.EncapsulatedKey, b.EncapsulatedKey);
  EXPECT_NE(a.Ciphertext, b.Ciphertext);
}

TEST(HPKE, OpenFailures) {
  std::string sk = RandomBytes(32);
  std::string pk = X25519PublicKey(sk);
  HPKESealed s = HPKESeal(pk, "info", "aad", "secret");
  std::string flipped = s.Ciphertext;
  flipped[0] ^= 1;
  struct Case {
    std::string name, sk, enc, info, aad, ct, want;
  };
  for (const auto& c : std::vector<Case>{
           {"other info", sk, s.EncapsulatedKey, "other", "aad", s.Ciphertext,
            "ERR_DECRYPTION_FAILED"},
           {"missing aad", sk, s.EncapsulatedKey, "info", "", s.Ciphertext,
            "ERR_DECRYPTION_FAILED"},
           {"other key", RandomBytes(32), s.EncapsulatedKey, "info", "aad", s.Ciphertext,
            "ERR_DECRYPTION_FAILED"},
           {"altered", sk, s.EncapsulatedKey, "info", "aad", flipped, "ERR_DECRYPTION_FAILED"},
           {"shorter than tag", sk, s.EncapsulatedKey, "info", "aad", s.Ciphertext.substr(0, 15),
            "ERR_DECRYPTION_FAILED"},
           {"empty", sk, s.EncapsulatedKey, "info", "aad", "", "ERR_DECRYPTION_FAILED"},
           {"enc 31", sk, s.EncapsulatedKey.substr(0, 31), "info", "aad", s.Ciphertext,
            "deserialize enc: "},
           {"enc zero", sk, std::string(32, '\0'), "info", "aad", s.Ciphertext, "ecdh: "},
           {"sk 31", sk.substr(0, 31), s.EncapsulatedKey, "info", "aad", s.Ciphertext,
            "parse recipient private key: "},
       }) {
    try {
      HPKEOpen(c.sk, c.enc, c.info, c.aad, c.ct);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << c.name << ": " << e.what();
      if (c.want == "ERR_DECRYPTION_FAILED") {
        EXPECT_STREQ(e.what(), "ERR_DECRYPTION_FAILED") << c.name;
        EXPECT_TRUE(Is(e, ErrDecryptionFailed)) << c.name;
      }
    }
  }
}

// Every truncation of the encapsulated key and the ciphertext is refused, never a crash.
TEST(HPKE, TruncatedInputs) {
  std::string sk = RandomBytes(32);
  HPKESealed s = HPKESeal(X25519PublicKey(sk), "info", "", "a message of some length");
  for (size_t n = 0; n < s.Ciphertext.size(); ++n) {
    EXPECT_THROW(HPKEOpen(sk, s.EncapsulatedKey, "info", "", s.Ciphertext.substr(0, n)), Error);
  }
  for (size_t n = 0; n < 40; ++n) {
    if (n == 32) continue;
    EXPECT_THROW(HPKEOpen(sk, RandomBytes(n), "info", "", s.Ciphertext), Error) << n;
  }
}

TEST(HPKE, SealFailures) {
  struct Case {
    std::string pk, want;
  };
  for (const auto& c : std::vector<Case>{{std::string(33, 'a'), "parse recipient key: "},
                                         {std::string(31, 'a'), "parse recipient key: "},
                                         {std::string(32, '\0'), "ecdh: "}}) {
    try {
      HPKESeal(c.pk, "", "", "x");
      ADD_FAILURE() << "sealed to " << HexEncode(c.pk);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace velk::crypto
