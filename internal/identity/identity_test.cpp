#include "internal/identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/crypto/x25519.h"
#include "lib/multiformats/base.h"
#include "test/support/error_text.h"

namespace velk::identity {
namespace {

namespace stdfs = std::filesystem;
using mf::Base16Decode;
using mf::Base16Encode;

// The Ed25519 key of the libp2p peer ID test vectors.
const char* kSeedHex = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
const char* kPubHex = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

std::string FileJSON(std::string_view key) {
  return "{\"private_key\":\"" + mf::Base64Encode(key) + "\"}";
}

using testsupport::ErrorText;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A fresh temporary folder, and VELMORA_DATA_DIR and HOME pointed where a test says; both are
// put back afterwards.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/identity_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Save("VELMORA_DATA_DIR", data_dir_);
    Save("HOME", home_);
  }
  void TearDown() override {
    Restore("VELMORA_DATA_DIR", data_dir_);
    Restore("HOME", home_);
    stdfs::remove_all(dir_);
  }
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::string Path(std::string_view rel) const { return fs::Join(dir_, rel); }
  void Write(const std::string& path, std::string_view data) {
    fs::MkdirAll(fs::Dir(path), 0700);
    fs::WriteFile(path, data, 0600);
  }

  std::string dir_;
  std::optional<std::string> data_dir_, home_;
};

TEST(DID, RoundTripsEveryKeyAndHasTheFixedShape) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    const std::string key = i == 0 ? std::string(32, '\0') : RandomBytes(rng, 32);
    const std::string did = PublicKeyToDID(key);
    EXPECT_EQ(did.size(), 56u);
    EXPECT_EQ(did.substr(0, 12), "did:key:z6Mk");
    EXPECT_EQ(DIDToPublicKey(did), key);
  }
  EXPECT_EQ(PublicKeyToDID(Base16Decode(kPubHex)),
            "did:key:z6MkgXZvRh65tcAdLJTKdEvyqEv7ZBhn9C5BM68jw4cESKtH");
}

TEST(DID, RefusalsCarryTheirTexts) {
  const std::string other_codec =
      "did:key:z" + mf::Base58Encode(std::string("\xe7\x01", 2) + std::string(32, 'k'));
  const std::string long_key =
      "did:key:z" + mf::Base58Encode(std::string("\xed\x01", 2) + std::string(33, 'k'));
  const std::string short_key =
      "did:key:z" + mf::Base58Encode(std::string("\xed\x01", 2) + std::string(31, 'k'));
  const struct {
    std::string did;
    std::string text;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"did:web:example.com", "invalid did:key format: must start with \"did:key:z\""},
      {"did:key:6Mk", "invalid did:key format: must start with \"did:key:z\""},
      {"", "invalid did:key format: must start with \"did:key:z\""},
      {"did:key:z", "base58 decode: "},
      {"did:key:z6Mk0OIl", "base58 decode: "},
      {"did:key:z" + std::string(100000, 'z'), "base58 decode: "},
      {"did:key:z2", "invalid multicodec: expected 0xed01 for Ed25519"},
      {other_codec, "invalid multicodec: expected 0xed01 for Ed25519"},
      {long_key, "invalid public key length: got 33, want 32"},
      {short_key, "invalid public key length: got 31, want 32"},
  };
  for (const auto& c : cases) {
    const std::string got = ErrorText([&] { DIDToPublicKey(c.did); });
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.text) && got.size() > c.text.size()) << c.did << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.did;
    }
  }
}

TEST(Sign, PureEd25519AndStrictVerify) {
  // RFC 8032 section 7.1, test 1 (empty message).
  Identity rfc;
  rfc.PrivateKey = Base16Decode(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  rfc.PublicKey = rfc.PrivateKey.substr(32);
  EXPECT_EQ(Base16Encode(rfc.Sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

  const Identity id = Generate();
  const std::string msg = "a task document";
  const std::string sig = id.Sign(msg);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(id.Verify(msg, sig));
  EXPECT_FALSE(id.Verify(msg + ".", sig));
  EXPECT_FALSE(id.Verify(msg, sig.substr(0, 63)));
  EXPECT_FALSE(id.Verify(msg, sig + "x"));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(id.Verify(msg, flipped));
  EXPECT_FALSE(Generate().Verify(msg, sig));

  // The same signature as OpenSSL's Ed25519 of the seed.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(id.PrivateKey.data()), 32);
  ASSERT_NE(pkey, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  size_t out_len = sizeof out;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, out, &out_len, reinterpret_cast<const unsigned char*>(msg.data()),
                           msg.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), out_len), sig);
}

TEST(Generate, FreshKeysAreDistinctAndConsistent) {
  const Identity a = Generate(), b = Generate();
  EXPECT_NE(a.PrivateKey, b.PrivateKey);
  ASSERT_EQ(a.PrivateKey.size(), 64u);
  EXPECT_EQ(a.PublicKey, a.PrivateKey.substr(32));
  EXPECT_EQ(a.DID, PublicKeyToDID(a.PublicKey));
  EXPECT_EQ(a.PeerID().ToString().substr(0, 8), "12D3KooW");
}

TEST_F(Env, SaveAndLoadKeepTheFileFormatAndModes) {
  const std::string path = Path("a/b/velk/identity.json");
  Write(Path("spec.json"), FileJSON(Base16Decode(std::string(kSeedHex) + kPubHex)));
  const Identity id = Load(Path("spec.json"));
  EXPECT_EQ(Base16Encode(id.PublicKey), kPubHex);
  EXPECT_EQ(id.PeerID().ToString(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");

  id.Save(path);
  const auto text = fs::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, FileJSON(id.PrivateKey));
  EXPECT_EQ(text->size(), std::string("{\"private_key\":\"\"}").size() + 88);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(Path("a/b/velk")), 0700u);
  EXPECT_EQ(ModeOf(Path("a")), 0700u);
  EXPECT_FALSE(fs::Exists(path + ".tmp"));

  const Identity back = Load(path);
  EXPECT_EQ(back.PrivateKey, id.PrivateKey);
  EXPECT_EQ(back.DID, id.DID);

  // Saving over a file that is wider open leaves the identity private again.
  ::chmod(path.c_str(), 0644);
  Generate().Save(path);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(Env, LoadRefusesBadFilesAndLeavesThemAlone) {
  const std::string good = Base16Decode(std::string(kSeedHex) + kPubHex);
  std::string mismatched = good;
  mismatched[40] ^= 1;
  const struct {
    std::string content;
    std::string text;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {FileJSON(good.substr(0, 32)), "invalid private key length: got 32, want 64"},
      {FileJSON(good + "x"), "invalid private key length: got 65, want 64"},
      {"{}", "invalid private key length: got 0, want 64"},
      {"{\"private_key\":null,\"other\":1}", "invalid private key length: got 0, want 64"},
      {"", "unmarshal identity: "},
      {"{\"private_key\":\"", "unmarshal identity: "},
      {"[1,2]", "unmarshal identity: "},
      {"{\"private_key\":42}", "unmarshal identity: "},
      {"{\"private_key\":\"not base64!\"}", "unmarshal identity: "},
      {FileJSON(mismatched), "invalid private key: public key does not match the seed"},
  };
  for (const auto& c : cases) {
    const std::string path = Path("identity.json");
    Write(path, c.content);
    const std::string got = ErrorText([&] { Load(path); });
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.text)) << c.content << " -> " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.content;
    }
    EXPECT_EQ(fs::ReadFile(path), c.content);
  }
  EXPECT_TRUE(ErrorText([&] { Load(Path("missing.json")); }).starts_with("read identity file: "));
  // Unknown members are ignored.
  Write(Path("extra.json"),
        "{\"x\":[1],\"private_key\":\"" + mf::Base64Encode(good) + "\",\"y\":null}");
  EXPECT_EQ(Base16Encode(Load(Path("extra.json")).PublicKey), kPubHex);
}

TEST_F(Env, FirstStartCreatesAndLaterStartsReuse) {
  ::setenv("VELMORA_DATA_DIR", Path("data").c_str(), 1);
  ::setenv("HOME", Path("home").c_str(), 1);
  const std::string path = Path("data/velk/identity.json");
  EXPECT_EQ(DefaultIdentityPath(), path);
  const Identity first = LoadOrGenerate();
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(Path("data/velk")), 0700u);
  EXPECT_EQ(LoadOrGenerate().DID, first.DID);
  EXPECT_FALSE(fs::Exists(Path("home")));
}

TEST_F(Env, CarriesTheHomeIdentityOverAndKeepsIt) {
  ::setenv("VELMORA_DATA_DIR", Path("data").c_str(), 1);
  ::setenv("HOME", Path("home").c_str(), 1);
  const Identity old = Generate();
  const std::string old_path = Path("home/.velk/velk/identity.json");
  old.Save(old_path);
  const auto old_bytes = fs::ReadFile(old_path);

  const Identity got = LoadOrGenerate();
  EXPECT_EQ(got.DID, old.DID);
  EXPECT_EQ(ModeOf(Path("data/velk/identity.json")), 0600u);
  EXPECT_EQ(ModeOf(Path("data/velk")), 0700u);
  EXPECT_EQ(fs::ReadFile(old_path), old_bytes);
  EXPECT_EQ(fs::ReadFile(Path("data/velk/identity.json")), old_bytes);
}

TEST_F(Env, DamagedHomeIdentityGivesAFreshOneAndStaysUntouched) {
  ::setenv("VELMORA_DATA_DIR", Path("data").c_str(), 1);
  ::setenv("HOME", Path("home").c_str(), 1);
  const std::string old_path = Path("home/.velk/velk/identity.json");
  Write(old_path, "{\"private_key\":\"AAAA\"}");
  const Identity got = LoadOrGenerate();
  EXPECT_EQ(got.PrivateKey.size(), 64u);
  EXPECT_EQ(Load(Path("data/velk/identity.json")).DID, got.DID);
  EXPECT_EQ(fs::ReadFile(old_path), "{\"private_key\":\"AAAA\"}");
}

TEST_F(Env, DamagedIdentityStopsTheStartAndIsNotReplaced) {
  ::setenv("VELMORA_DATA_DIR", Path("data").c_str(), 1);
  ::setenv("HOME", Path("home").c_str(), 1);
  const std::string path = Path("data/velk/identity.json");
  Generate().Save(Path("home/.velk/velk/identity.json"));  // must not be used instead
  for (const std::string& bad :
       {FileJSON(std::string(32, 'k')), std::string("{\"private_key\":\"zz"), std::string()}) {
    Write(path, bad);
    EXPECT_THROW(LoadOrGenerate(), Error);
    EXPECT_EQ(fs::ReadFile(path), bad);
    EXPECT_FALSE(fs::Exists(path + ".tmp"));
  }
  Write(path, FileJSON(std::string(32, 'k')));
  EXPECT_EQ(ErrorText([] { LoadOrGenerate(); }), "invalid private key length: got 32, want 64");
}

TEST_F(Env, WithoutDataDirTheHomeLocationIsTheIdentityPath) {
  if (isInContainer() && fs::Exists("/opt/data")) GTEST_SKIP() << "container data folder present";
  ::unsetenv("VELMORA_DATA_DIR");
  ::setenv("HOME", Path("home").c_str(), 1);
  const std::string path = Path("home/.velk/velk/identity.json");
  EXPECT_EQ(DefaultIdentityPath(), path);
  const Identity first = LoadOrGenerate();
  EXPECT_EQ(Load(path).DID, first.DID);
  EXPECT_EQ(LoadOrGenerate().DID, first.DID);
}

TEST_F(Env, SaveFailureOfANewIdentityIsReported) {
  Write(Path("file"), "x");
  ::setenv("VELMORA_DATA_DIR", Path("file/sub").c_str(), 1);
  ::setenv("HOME", Path("home").c_str(), 1);
  EXPECT_TRUE(
      ErrorText([] { LoadOrGenerate(); }).starts_with("save new identity: create identity dir: "));
}

TEST_F(Env, DefaultPathRules) {
  const std::string root = Path("root");
  fs::MkdirAll(root, 0700);
  ::setenv("HOME", Path("home").c_str(), 1);
  ::setenv("VELMORA_DATA_DIR", Path("data").c_str(), 1);
  EXPECT_EQ(detail::DefaultIdentityPathAt(root), Path("data/velk/identity.json"));

  ::setenv("VELMORA_DATA_DIR", "", 1);  // empty counts as unset
  EXPECT_FALSE(detail::isInContainerAt(root));
  EXPECT_EQ(detail::DefaultIdentityPathAt(root), Path("home/.velk/velk/identity.json"));

  Write(root + "/run/.containerenv", "");
  EXPECT_TRUE(detail::isInContainerAt(root));
  // A container without /opt/data still uses the home folder.
  EXPECT_EQ(detail::DefaultIdentityPathAt(root), Path("home/.velk/velk/identity.json"));
  fs::MkdirAll(root + "/opt/data", 0700);
  EXPECT_EQ(detail::DefaultIdentityPathAt(root), "/opt/data/.velk/velk/identity.json");
  stdfs::remove(root + "/run/.containerenv");
  Write(root + "/.dockerenv", "");
  EXPECT_EQ(detail::DefaultIdentityPathAt(root), "/opt/data/.velk/velk/identity.json");

  ::unsetenv("VELMORA_DATA_DIR");
  ::unsetenv("HOME");
  EXPECT_TRUE(ErrorText([] { DefaultIdentityPath(); }).starts_with("get home dir: "));
  EXPECT_TRUE(ErrorText([] { LoadOrGenerate(); }).starts_with("get home dir: "));
}

// The conversions are the crypto package's (tested there against libsodium); the identity's
// names give the same bytes and errors.
TEST(X25519, IdentityConversionsAreTheCryptoOnes) {
  const Identity id = Generate();
  EXPECT_EQ(Ed25519PrivateToX25519Private(id.PrivateKey),
            crypto::Ed25519PrivateToX25519Private(id.PrivateKey));
  EXPECT_EQ(Ed25519PrivateToX25519Public(id.PrivateKey),
            crypto::Ed25519PrivateToX25519Public(id.PrivateKey));
  EXPECT_EQ(Ed25519PublicToX25519Public(id.PublicKey), Ed25519PrivateToX25519Public(id.PrivateKey));
  // Errors pass through unchanged.
  const std::string off_curve = std::string("\x02") + std::string(31, '\0');
  for (const std::string& key : {std::string(31, 'k'), off_curve}) {
    const std::string want = ErrorText([&] { crypto::Ed25519PublicToX25519Public(key); });
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(ErrorText([&] { Ed25519PublicToX25519Public(key); }), want);
  }
  for (const std::string& key : {std::string(63, 'k'), std::string(65, 'k')}) {
    const std::string want = ErrorText([&] { crypto::Ed25519PrivateToX25519Private(key); });
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(ErrorText([&] { Ed25519PrivateToX25519Private(key); }), want);
    EXPECT_EQ(ErrorText([&] { Ed25519PrivateToX25519Public(key); }), want);
  }
}

}  // namespace
}  // namespace velk::identity
