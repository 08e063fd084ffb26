#include "internal/overlay/org.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/overlay/testutil.h"
#include "lib/multiformats/peerid.h"
#include "test/support/log_capture.h"

namespace velk::overlay {
namespace {

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OrgCertificate signedCert(const std::string& ca_priv, const std::string& org,
                          const std::string& member, int64_t expiry) {
  OrgCertificate c{.OrgName = org, .MemberKey = member, .Expiry = expiry};
  std::string msg = c.signingPayload();
  c.Signature.resize(64);
  crypto_sign_detached(reinterpret_cast<unsigned char*>(c.Signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(ca_priv.data()));
  return c;
}

TEST(OrgFilter, Table) {
  std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  OrgFilter off(IsolationMode::kOff);
  off.AddOrg("x");
  EXPECT_TRUE(off.AllowTraffic(a, false));
  OrgFilter none(IsolationMode::kStrict);
  EXPECT_TRUE(none.AllowTraffic(a, false));

  for (auto mode : {IsolationMode::kStrict, IsolationMode::kLoose}) {
    OrgFilter f(mode);
    f.AddOrg("a");
    f.AddOrg("b");
    f.AddOrg("");
    EXPECT_EQ(f.LocalOrgs().size(), 2u);
    f.RegisterPeerOrgs(a, {"b", "c"});
    f.RegisterPeerOrgs(b, {"c"});
    EXPECT_TRUE(f.AllowTraffic(a, false));
    EXPECT_FALSE(f.AllowTraffic(b, false));
    EXPECT_FALSE(f.AllowTraffic(c, false));
    EXPECT_EQ(f.AllowTraffic(c, true), mode == IsolationMode::kLoose);
    f.RegisterPeerOrgs(a, {});
    EXPECT_FALSE(f.AllowTraffic(a, false));
    // A peer ID without an Ed25519 key passes only while the filter is off.
    mf::PeerId sha = mf::PeerId::FromPublicKeyProto(
        mf::MarshalPublicKey(mf::KeyType::kRSA, std::string(300, 'r')));
    EXPECT_FALSE(f.AllowPeerID(sha.ToString(), false));
    EXPECT_TRUE(none.AllowPeerID(sha.ToString(), false));
    mf::PeerId ed = mf::PeerId::FromEd25519PublicKey(c);
    f.RegisterPeerIDOrgs(ed.ToString(), {"a"});
    EXPECT_TRUE(f.AllowPeerID(ed.ToString(), false));
  }
  // The shared organisations of a peer, and whether certificates proved them.
  OrgFilter f(IsolationMode::kStrict);
  f.AddOrg("a");
  f.AddOrg("b");
  f.RegisterPeerOrgs(a, {"c", "b", "a"});
  f.RegisterPeerOrgs(b, {"b"}, true);
  EXPECT_EQ(f.SharedOrgs(a, false), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(f.SharedOrgs(a, true).empty()) << "self-declared names prove nothing";
  EXPECT_EQ(f.SharedOrgs(b, true), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(f.SharedOrgs(c, false).empty());
  f.RegisterPeerOrgs(b, {"b"});  // declared again without certificates
  EXPECT_TRUE(f.SharedOrgs(b, true).empty());
  // Full: records that share nothing make room first, then the oldest.
  for (size_t i = 0; i + 2 < OrgFilter::kMaxPeers; ++i) {
    std::string k(32, 'z');
    std::memcpy(k.data(), &i, sizeof i);
    f.RegisterPeerOrgs(k, {i % 2 ? "a" : "x"});
  }
  f.RegisterPeerOrgs(c, {"b"});
  EXPECT_TRUE(f.AllowTraffic(a, false));
  EXPECT_TRUE(f.AllowTraffic(c, false));
  EXPECT_TRUE(f.AllowTraffic(b, false));
  EXPECT_EQ(String(static_cast<IsolationMode>(7)), "unknown(7)");
  bool known = true;
  EXPECT_EQ(ParseIsolationMode("stric", &known), IsolationMode::kOff);
  EXPECT_FALSE(known);
}

TEST(OrgCertificate, FormAndParse) {
  OrgCertificate c{.OrgName = "acme",
                   .MemberKey = std::string(32, 'k'),
                   .Expiry = -5,
                   .Signature = std::string(64, 's')};
  c.OrgName = "abcde";
  EXPECT_EQ(c.Marshal().size(), 111u);
  OrgCertificate back = UnmarshalOrgCertificate(c.Marshal() + "tail");
  EXPECT_EQ(back.OrgName, "abcde");
  EXPECT_EQ(back.Expiry, -5);
  EXPECT_EQ(back.Signature, c.Signature);
  std::string zero = c.Marshal();
  zero[0] = zero[1] = 0;
  std::string ten = c.Marshal();
  ten[1] = 10;
  OrgCertificate big = c;
  big.OrgName = std::string(256, 'n');
  struct Case {
    std::string in, want;
  };
  for (const auto& t : std::vector<Case>{
           {zero, "org cert invalid name length: 0"},
           {std::string(105, 'x'), "org cert too short: 105 bytes"},
           {ten.substr(0, 112), "org cert truncated"},
           {big.Marshal(), "org cert invalid name length: 256"},
       }) {
    try {
      UnmarshalOrgCertificate(t.in);
      ADD_FAILURE() << t.want;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), t.want);
    }
  }
}

TEST(OrgCertStore, Verify) {
  std::string ca = testutil::NewKey(), member = testutil::NewKey().substr(32);
  OrgCertStore s("/nonexistent");
  s.AddTrustedCA("acme", ca.substr(32));
  struct Case {
    OrgCertificate cert;
    std::string key, want;
  };
  OrgCertificate good = signedCert(ca, "acme", member, now() + 3600);
  OrgCertificate forged = good;
  forged.Signature[0] ^= 1;
  for (const auto& c : std::vector<Case>{
           {good, member, ""},
           {signedCert(ca, "other", member, now() + 3600), member, "org CA not trusted"},
           {signedCert(ca, "acme", member, now() - 1), member, "org certificate expired"},
           {forged, std::string(32, 'z'), "org certificate member key mismatch"},
           {forged, member, "org certificate signature invalid"},
       }) {
    try {
      s.VerifyCertificate(c.cert, c.key);
      EXPECT_EQ(c.want, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

TEST(OrgCertStore, LoadAndSave) {
  auto dir = std::filesystem::temp_directory_path() / ("orgcerts-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  OrgCertStore missing(dir.string());
  EXPECT_NO_THROW(missing.LoadFromDisk());

  std::string ca = testutil::NewKey();
  std::string member = testutil::NewKey().substr(32);
  OrgCertStore s(dir.string());
  s.SaveCAToDisk("acme", ca.substr(32));
  s.SaveCertToDisk(signedCert(ca, "acme", member, now() + 60));
  for (const std::string bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_THROW(s.SaveCAToDisk(bad, ca.substr(32)), Error) << bad;
  }
  struct stat st;
  ASSERT_EQ(stat((dir / "orgcerts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "orgcerts" / "acme.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A hand-written key with a line end is read as hexadecimal; a 10-byte file is skipped; a
  // damaged certificate is logged.
  fs::WriteFile((dir / "orgcerts" / "beta.pub").string(), HexEncode(ca.substr(32)) + "\n", 0600);
  fs::WriteFile((dir / "orgcerts" / "tiny.pub").string(), "0123456789", 0600);
  fs::WriteFile((dir / "orgcerts" / "bad.cert").string(), "short", 0600);

  testsupport::LogCapture logs;
  OrgCertStore loaded(dir.string());
  loaded.LoadFromDisk();
  auto cas = loaded.TrustedCAs();
  EXPECT_EQ(cas.size(), 2u);
  EXPECT_EQ(cas["acme"], ca.substr(32));
  EXPECT_EQ(cas["beta"], ca.substr(32));
  EXPECT_EQ(loaded.MyOrgNames(), std::vector<std::string>{"acme"});
  EXPECT_TRUE(logs.Has("[orgcert] loaded trusted CA for org \"acme\""));
  EXPECT_TRUE(logs.Has("[orgcert] loaded member cert for org \"acme\""));
  EXPECT_TRUE(logs.Has("[orgcert] failed to parse cert bad.cert: org cert too short: 5 bytes"));
  EXPECT_NO_THROW(loaded.VerifyCertificate(loaded.MyCertificates()[0], member));
  try {
    loaded.VerifyCertificate(loaded.MyCertificates()[0], std::string(32, 'o'));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "org certificate member key mismatch");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::overlay
