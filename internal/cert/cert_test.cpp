#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/cert/cert.h"
#include "internal/cert/resolver.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"
#include "test/support/error_text.h"

namespace velk::cert {
namespace {

using namespace std::chrono_literals;
using identity::Identity;

const Time kNow = Time(std::chrono::seconds(1'800'000'000));

// A certificate kind as the features make them: its payload is its JSON with the signature
// emptied.
struct TestCert : Cert {
  std::string issuer, subject, signature;
  Time not_before = kZeroTime, not_after = kZeroTime;
  bool payload_fails = false;

  std::string GetIssuerDID() const override { return issuer; }
  Time GetNotAfter() const override { return not_after; }
  Time GetNotBefore() const override { return not_before; }
  std::string GetSignature() const override { return signature; }
  std::string GetSubjectDID() const override { return subject; }
  std::string GetSignaturePayload() const override {
    if (payload_fails) throw Error("json: unsupported value");
    return nlohmann::json{{"issuer", issuer},
                          {"subject", subject},
                          {"nb", not_before.time_since_epoch().count()},
                          {"na", not_after.time_since_epoch().count()}}
        .dump();
  }
};

TestCert Issue(const Identity& issuer, const std::string& subject, Time nb = kZeroTime,
               Time na = kZeroTime) {
  TestCert c;
  c.issuer = issuer.DID;
  c.subject = subject;
  c.not_before = nb;
  c.not_after = na;
  c.signature = mf::Base64Encode(issuer.Sign(c.GetSignaturePayload()));
  return c;
}

using testsupport::ErrorText;

TEST(VerifyTimeWindow, Bounds) {
  struct Case {
    std::string name;
    Time nb, na;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"no bounds", kZeroTime, kZeroTime, ""},
           {"inside", kNow - 1s, kNow + 1s, ""},
           {"start equals now", kNow, kNow + 1s, ""},
           {"end equals now", kNow - 1s, kNow, "cert expired"},
           {"after end", kZeroTime, kNow - 1ns, "cert expired"},
           {"before start", kNow + 1ns, kZeroTime, "cert not yet valid"},
           {"before start and after end", kNow + 1s, kNow - 1s, "cert not yet valid"},
           {"epoch is a real end", kZeroTime, Time{}, "cert expired"},
       }) {
    TestCert cert;
    cert.not_before = c.nb;
    cert.not_after = c.na;
    EXPECT_EQ(ErrorText([&] { VerifyTimeWindow(cert, kNow); }), c.want) << c.name;
  }
}

TEST(VerifySig, Cases) {
  Identity issuer = identity::Generate();
  Identity other = identity::Generate();
  TestCert good = Issue(issuer, "did:key:zSubject");
  VerifySig(good);

  TestCert urlsafe = good;
  // Find a signature whose standard base64 holds "+" or "/", then spell it base64url.
  for (int i = 0; urlsafe.signature.find_first_of("+/") == std::string::npos; ++i) {
    urlsafe = Issue(issuer, "did:key:zSubject" + std::to_string(i));
  }
  for (char& ch : urlsafe.signature) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;

  TestCert by_other = good;
  by_other.signature = mf::Base64Encode(other.Sign(good.GetSignaturePayload()));
  TestCert short_sig = good;
  short_sig.signature = mf::Base64Encode(std::string(63, 'a'));
  TestCert changed = good;
  changed.subject = "did:key:zSomeoneElse";
  TestCert web = good;
  web.issuer = "did:web:example.com";
  TestCert fails = good;
  fails.payload_fails = true;

  struct Case {
    std::string name;
    const TestCert* cert;
    std::string want_prefix;
    const Sentinel* kind;
  };
  for (const auto& c : std::vector<Case>{
           {"base64url signature", &urlsafe, "decode signature: ", nullptr},
           {"other key", &by_other, "invalid signature", &ErrInvalidSignature},
           {"63 bytes", &short_sig, "invalid signature", &ErrInvalidSignature},
           {"changed payload", &changed, "invalid signature", &ErrInvalidSignature},
           {"not did:key", &web,
            "decode issuer DID \"did:web:example.com\": invalid did:key format", nullptr},
           {"payload fails", &fails, "canonicalize payload: json: unsupported value", nullptr},
       }) {
    const std::string got = ErrorText([&] { VerifySig(*c.cert); }, c.kind);
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.name << ": " << got;
  }
}

TEST(VerifyChain, Cases) {
  Identity root = identity::Generate();
  Identity mid = identity::Generate();
  Identity leaf = identity::Generate();
  Identity stranger = identity::Generate();
  const std::vector<std::string> trusted = {"did:key:zOther", root.DID};

  TestCert c0 = Issue(root, mid.DID, kNow - 1h, kNow + 1h);
  TestCert c1 = Issue(mid, leaf.DID);
  TestCert c1_broken = Issue(stranger, leaf.DID);
  TestCert c1_expired = Issue(mid, leaf.DID, kZeroTime, kNow);
  TestCert c1_badsig = c1_broken;  // broken link and bad signature: the signature is reported
  c1_badsig.signature = mf::Base64Encode(std::string(64, 'x'));
  TestCert c0_untrusted = Issue(stranger, mid.DID);
  c0_untrusted.signature = "not even base64";  // never looked at

  struct Case {
    std::string name;
    std::vector<const Cert*> chain;
    std::vector<std::string> trusted;
    std::string expected;
    std::string want;
    const Sentinel* kind;
  };
  const std::string q_stranger = "\"" + stranger.DID + "\"";
  for (const auto& c : std::vector<Case>{
           {"one element", {&c0}, trusted, mid.DID, "", nullptr},
           {"two elements", {&c0, &c1}, trusted, leaf.DID, "", nullptr},
           {"any leaf", {&c0, &c1}, trusted, "", "", nullptr},
           {"empty chain", {}, trusted, "", "empty cert chain", &ErrEmptyChain},
           {"empty trust list",
            {&c0},
            {},
            "",
            "untrusted root: root issuer \"" + root.DID + "\" not in trust list",
            &ErrUntrustedRoot},
           {"untrusted before signature",
            {&c0_untrusted},
            trusted,
            "",
            "untrusted root: root issuer " + q_stranger + " not in trust list",
            &ErrUntrustedRoot},
           {"broken delegation",
            {&c0, &c1_broken},
            trusted,
            "",
            "cert[1]: issuer " + q_stranger + " does not match prev subject \"" + mid.DID +
                "\": cert chain delegation broken",
            &ErrDelegationBroken},
           {"expired second",
            {&c0, &c1_expired},
            trusted,
            "",
            "cert[1]: cert expired",
            &ErrCertExpired},
           {"signature before link",
            {&c0, &c1_badsig},
            trusted,
            "",
            "cert[1]: invalid signature",
            &ErrInvalidSignature},
           {"leaf mismatch",
            {&c0, &c1},
            trusted,
            mid.DID,
            "leaf subject \"" + leaf.DID + "\" does not match expected \"" + mid.DID +
                "\": leaf subject does not match expected",
            &ErrLeafMismatch},
       }) {
    EXPECT_EQ(ErrorText([&] { VerifyChain(c.chain, c.trusted, c.expected, kNow); }, c.kind), c.want)
        << c.name;
  }
  EXPECT_EQ(ErrorText([&] { VerifyChain({&c0}, trusted, "", kNow - 2h); }, &ErrCertNotYetValid),
            "cert[0]: cert not yet valid");
}

TEST(DIDKeyResolver, DecodesDIDs) {
  Identity id = identity::Generate();
  auto resolver = DIDKeyResolver();
  EXPECT_EQ(resolver.ResolveKey(id.DID), id.PublicKey);
  const std::string token = jws::Sign(id.PrivateKey, id.DID, "payload");
  jws::Verify(token, "payload", resolver);

  const std::string foreign = jws::Sign(id.PrivateKey, "did:web:example.com", "payload");
  try {
    jws::Verify(foreign, "payload", resolver);
    FAIL() << "verified";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "jws: resolve key: invalid did:key format: must start with \"did:key:z\"");
  }
}

}  // namespace
}  // namespace velk::cert
