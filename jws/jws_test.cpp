#include <gtest/gtest.h>
#include <sodium.h>

#include "jws/jws.h"
#include "lib/multiformats/base.h"
#include "test/support/error_text.h"

namespace velk::jws {
namespace {

// A 56-character kid in the shape of a did:key DID.
const std::string kKid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

struct Keys {
  std::string priv, pub;
};

Keys NewKeys() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return {std::string(reinterpret_cast<char*>(sk), sizeof sk),
          std::string(reinterpret_cast<char*>(pk), sizeof pk)};
}

KeyResolverFunc Fixed(std::string key) {
  return KeyResolverFunc([key](std::string_view) { return key; });
}

// A token with a hand-made header, signed over header "." raw payload.
std::string HandMade(const Keys& k, const std::string& header_json, std::string_view payload,
                     bool compact = false) {
  const std::string h = mf::Base64URLEncode(header_json);
  const std::string input = h + "." + std::string(payload);
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size(), reinterpret_cast<const unsigned char*>(k.priv.data()));
  return h + "." + (compact ? mf::Base64URLEncode(payload) : "") + "." +
         mf::Base64URLEncode(std::string_view(reinterpret_cast<char*>(sig), 64));
}

using testsupport::ErrorText;

TEST(JWS, DetachedTokenShape) {
  Keys k = NewKeys();
  const std::string token = Sign(k.priv, kKid, "payload");
  EXPECT_EQ(token.size(), 231u);
  const size_t dot = token.find("..");
  ASSERT_EQ(dot, 143u);
  EXPECT_EQ(mf::Base64URLDecode(token.substr(0, dot)),
            R"({"alg":"EdDSA","kid":")" + kKid + R"(","b64":false,"crit":["b64"]})");
  EXPECT_EQ(token.substr(0, dot).find('='), std::string::npos);
  Verify(token, "payload", Fixed(k.pub));
  // Ed25519 is deterministic: the same input gives the same token.
  EXPECT_EQ(Sign(k.priv, kKid, "payload"), token);
  EXPECT_EQ(ExtractKid(token), kKid);
}

TEST(JWS, HeaderKidIsEscaped) {
  Keys k = NewKeys();
  const std::string token = Sign(k.priv, "a<b\"c", "");
  EXPECT_EQ(mf::Base64URLDecode(token.substr(0, token.find('.'))),
            R"({"alg":"EdDSA","kid":"a\u003cb\"c","b64":false,"crit":["b64"]})");
  EXPECT_EQ(ExtractKid(token), "a<b\"c");
  Verify(token, "", Fixed(k.pub));
}

TEST(JWS, CompactRoundTrip) {
  Keys k = NewKeys();
  for (std::string payload :
       {std::string(), std::string("{\"a\":1}"), std::string("\x00\xff\x10 bytes", 9)}) {
    const std::string token = SignCompact(k.priv, kKid, payload);
    EXPECT_EQ(VerifyCompact(token, Fixed(k.pub)), payload);
    EXPECT_EQ(ExtractKid(token), kKid);
  }
}

TEST(JWS, EmptyPayloadIsAPayload) {
  Keys k = NewKeys();
  const std::string token = Sign(k.priv, kKid, "");
  Verify(token, std::string_view(), Fixed(k.pub));
  // A detached token read as compact is checked against the empty payload.
  EXPECT_EQ(VerifyCompact(token, Fixed(k.pub)), "");
  EXPECT_EQ(ErrorText([&] { VerifyCompact(Sign(k.priv, kKid, "x"), Fixed(k.pub)); },
                      &ErrSignatureInvalid),
            "jws: signature verification failed");
}

TEST(JWS, HeaderWithoutCritAndB64TrueSignsRaw) {
  Keys k = NewKeys();
  const std::string token = HandMade(k, R"({"alg":"EdDSA","kid":"k","b64":true})", "raw");
  Verify(token, "raw", Fixed(k.pub));
  const std::string compact =
      HandMade(k, R"({"kid":"k","alg":"EdDSA","extra":[1]})", "raw", /*compact=*/true);
  EXPECT_EQ(VerifyCompact(compact, Fixed(k.pub)), "raw");
}

TEST(JWS, SignRejectsShortKey) {
  Keys k = NewKeys();
  EXPECT_EQ(ErrorText([&] { Sign(k.priv.substr(0, 32), kKid, "x"); }),
            "jws: invalid private key size");
  EXPECT_EQ(ErrorText([&] { SignCompact(k.priv + "x", kKid, "x"); }),
            "jws: invalid private key size");
}

// Every check of verification, in the order in which it runs: each case fails exactly one step.
TEST(JWS, VerifyErrorsInOrder) {
  Keys k = NewKeys();
  Keys other = NewKeys();
  const std::string good = Sign(k.priv, kKid, "payload");
  const std::string header = good.substr(0, good.find('.'));
  const std::string sig = good.substr(good.rfind('.') + 1);
  std::string flipped_sig = mf::Base64URLDecode(sig);
  flipped_sig[10] ^= 0x04;
  auto resolver = Fixed(k.pub);
  auto failing = KeyResolverFunc(
      [](std::string_view) -> std::string { throw Error("invalid did:key format"); });
  auto long_key = Fixed(std::string(33, 'k'));
  const std::string b64 = mf::Base64URLEncode("x");
  // The neutral point as the key: R = the neutral point and S = 0 meet R = S·B - h·A for every
  // message, so anyone could sign under it.
  std::string neutral(32, '\0');
  neutral[0] = 1;
  auto small_order = Fixed(neutral);
  const std::string forged = mf::Base64URLEncode(neutral + std::string(32, '\0'));

  struct Case {
    std::string name, token;
    std::optional<std::string_view> payload;
    const KeyResolver* resolver;
    std::string want;
    const Sentinel* kind;
  };
  const std::vector<Case> cases = {
      {"one part", "abc", "payload", &resolver, "jws: malformed JWS", &ErrMalformed},
      {"two parts", header + "." + sig, "payload", &resolver, "jws: malformed JWS", &ErrMalformed},
      {"compact given", SignCompact(k.priv, kKid, "payload"), "payload", &resolver,
       "jws: malformed JWS: expected detached payload (empty middle part)", &ErrMalformed},
      {"no payload", good, std::nullopt, &resolver,
       "jws: malformed JWS: detached JWS requires payload parameter", &ErrMalformed},
      {"header not base64url", "e30=.." + sig, "payload", &resolver,
       "jws: malformed JWS: invalid header encoding", &ErrMalformed},
      {"header not JSON", mf::Base64URLEncode("{alg") + ".." + sig, "payload", &resolver,
       "jws: malformed JWS: invalid header JSON", &ErrMalformed},
      {"header alg not text", mf::Base64URLEncode(R"({"alg":5})") + ".." + sig, "payload",
       &resolver, "jws: malformed JWS: invalid header JSON", &ErrMalformed},
      {"header array", mf::Base64URLEncode("[]") + ".." + sig, "payload", &resolver,
       "jws: malformed JWS: invalid header JSON", &ErrMalformed},
      {"alg ES256", mf::Base64URLEncode(R"({"alg":"ES256","kid":"k"})") + ".." + sig, "payload",
       &resolver, "jws: unsupported algorithm (must be EdDSA)", &ErrUnsupportedAlgorithm},
      {"alg case", mf::Base64URLEncode(R"({"alg":"eddsa","kid":"k"})") + ".." + sig, "payload",
       &resolver, "jws: unsupported algorithm (must be EdDSA)", &ErrUnsupportedAlgorithm},
      {"null header", mf::Base64URLEncode("null") + ".." + sig, "payload", &resolver,
       "jws: unsupported algorithm (must be EdDSA)", &ErrUnsupportedAlgorithm},
      {"no kid", mf::Base64URLEncode(R"({"alg":"EdDSA","kid":""})") + ".." + sig, "payload",
       &resolver, "jws: missing kid in header", &ErrMissingKid},
      {"crit exp",
       mf::Base64URLEncode(R"({"alg":"EdDSA","kid":"k","crit":["b64","exp"]})") + ".." + sig,
       "payload", &resolver, "jws: malformed JWS: unsupported critical extension \"exp\"",
       &ErrMalformed},
      {"resolver fails", good, "payload", &failing, "jws: resolve key: invalid did:key format",
       nullptr},
      // The key length is checked before the signature is decoded.
      {"33-byte key", header + "..!!", "payload", &long_key, "jws: invalid public key size",
       nullptr},
      {"signature not base64url", header + "..!!", "payload", &resolver,
       "jws: malformed JWS: invalid signature encoding", &ErrMalformed},
      {"dot inside signature", header + ".." + sig.substr(0, 40) + "." + sig.substr(40), "payload",
       &resolver, "jws: malformed JWS: invalid signature encoding", &ErrMalformed},
      {"payload changed", good, "paylaod", &resolver, "jws: signature verification failed",
       &ErrSignatureInvalid},
      {"empty payload", good, "", &resolver, "jws: signature verification failed",
       &ErrSignatureInvalid},
      {"signature bit", header + ".." + mf::Base64URLEncode(flipped_sig), "payload", &resolver,
       "jws: signature verification failed", &ErrSignatureInvalid},
      {"short signature", header + ".." + b64, "payload", &resolver,
       "jws: signature verification failed", &ErrSignatureInvalid},
      {"other key", good, "payload", nullptr, "jws: signature verification failed",
       &ErrSignatureInvalid},
      {"key of small order", header + ".." + forged, "payload", &small_order,
       "jws: signature verification failed", &ErrSignatureInvalid},
  };
  auto other_resolver = Fixed(other.pub);
  for (const auto& c : cases) {
    const KeyResolver& r = c.resolver ? *c.resolver : other_resolver;
    EXPECT_EQ(ErrorText([&] { Verify(c.token, c.payload, r); }, c.kind), c.want) << c.name;
  }
}

// A signature that passed once passes again at once, but only for the very bytes and key that
// passed: the same signature over other bytes, or under another key, is checked and refused.
TEST(JWS, VerifiedOnceStillRefusesOtherBytes) {
  Keys k = NewKeys();
  Keys other = NewKeys();
  auto mine = Fixed(k.pub);
  auto theirs = Fixed(other.pub);
  const std::string good = Sign(k.priv, kKid, "payload");
  for (int round = 0; round < 2; round++) {
    EXPECT_NO_THROW(Verify(good, "payload", mine)) << round;
    EXPECT_EQ(ErrorText([&] { Verify(good, "paylaod", mine); }, &ErrSignatureInvalid),
              "jws: signature verification failed");
    EXPECT_EQ(ErrorText([&] { Verify(good, "payload", theirs); }, &ErrSignatureInvalid),
              "jws: signature verification failed");
  }
  const std::string compact = SignCompact(k.priv, kKid, "payload");
  EXPECT_EQ(VerifyCompact(compact, mine), "payload");
  EXPECT_EQ(VerifyCompact(compact, mine), "payload");
  // The compact token's bytes differ from the detached one's: each is checked on its own.
  const std::string header = compact.substr(0, compact.find('.'));
  const std::string other_payload =
      header + "." + mf::Base64URLEncode("paylaod") + compact.substr(compact.rfind('.'));
  EXPECT_EQ(ErrorText([&] { VerifyCompact(other_payload, mine); }, &ErrSignatureInvalid),
            "jws: signature verification failed");
}

TEST(JWS, VerifyCompactErrors) {
  Keys k = NewKeys();
  const std::string good = SignCompact(k.priv, kKid, "payload");
  const size_t a = good.find('.'), b = good.rfind('.');
  auto resolver = Fixed(k.pub);
  struct Case {
    std::string name, token, want;
  };
  for (const auto& c : std::vector<Case>{
           {"two parts", good.substr(0, b), "jws: malformed JWS"},
           {"payload not base64url", good.substr(0, a) + ".*." + good.substr(b + 1),
            "jws: malformed JWS: invalid payload encoding"},
           {"payload changed",
            good.substr(0, a) + "." + mf::Base64URLEncode("paylaod") + "." + good.substr(b + 1),
            "jws: signature verification failed"},
       }) {
    EXPECT_EQ(ErrorText([&] { VerifyCompact(c.token, resolver); }), c.want) << c.name;
  }
}

TEST(JWS, ExtractKid) {
  Keys k = NewKeys();
  const std::string good = Sign(k.priv, kKid, "p");
  // The signature is not looked at.
  EXPECT_EQ(ExtractKid(good.substr(0, good.size() - 4) + "AAAA"), kKid);
  EXPECT_EQ(ExtractKid(good.substr(0, good.find('.')) + "..garbage!"), kKid);
  struct Case {
    std::string token, want;
  };
  for (const auto& c : std::vector<Case>{
           {"x", "jws: malformed JWS"},
           {"%%..", "jws: malformed JWS: invalid header encoding"},
           {mf::Base64URLEncode("{") + "..", "jws: malformed JWS: invalid header JSON"},
           {mf::Base64URLEncode(R"({"alg":"EdDSA"})") + "..", "jws: missing kid in header"},
       }) {
    EXPECT_EQ(ErrorText([&] { ExtractKid(c.token); }), c.want) << c.token;
  }
}

// Truncated and mutated tokens are answered with an error, never a crash or a pass.
TEST(JWS, GarbageTokens) {
  Keys k = NewKeys();
  auto resolver = Fixed(k.pub);
  const std::string tokens[] = {Sign(k.priv, kKid, "payload"),
                                SignCompact(k.priv, kKid, "payload")};
  uint32_t state = 12345;
  for (const auto& token : tokens) {
    for (size_t n = 0; n < token.size(); ++n) {
      const std::string cut = token.substr(0, n);
      EXPECT_THROW(Verify(cut, "payload", resolver), Error);
      EXPECT_THROW(VerifyCompact(cut, resolver), Error);
    }
    for (int i = 0; i < 2000; ++i) {
      std::string t = token;
      state = state * 1103515245 + 12345;
      const size_t pos = (state >> 8) % t.size();
      const char c = static_cast<char>(state >> 24);
      if (t[pos] == c) continue;
      t[pos] = c;
      try {
        if (&token == &tokens[0]) {
          Verify(t, "payload", resolver);
        } else {
          VerifyCompact(t, resolver);
        }
      } catch (const Error&) {
        continue;
      }
      // Only a change that decodes to the same bytes (unused low bits of the last character)
      // may still verify.
      EXPECT_TRUE(pos == t.size() - 1) << t;
    }
  }
  // The untouched tokens still verify.
  EXPECT_NO_THROW(Verify(tokens[0], "payload", resolver));
  EXPECT_EQ(VerifyCompact(tokens[1], resolver), "payload");
}

}  // namespace
}  // namespace velk::jws
