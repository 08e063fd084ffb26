// Boxes sealed by the node open with tweetnacl, and boxes sealed by tweetnacl open with the
// node, each side converting the Ed25519 identities to X25519 keys on its own (libsodium's
// conversion for the npm side).
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/crypto/box.h"
#include "lib/multiformats/base.h"
#include "test/support/process.h"

namespace velk::crypto {
namespace {

const std::string kInterop = std::string(VELK_SOURCE_DIR) + "/test/interop";

std::string RunNode(const std::string& script, const nlohmann::json& request) {
  testsupport::TempDir dir("velk-box");
  const std::string path = dir.Join("request.json");
  fs::WriteFile(path, request.dump(), 0600);
  auto r = testsupport::RunNodeScript(script, {path});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r.out;
}

struct Party {
  std::string ed_priv, ed_pub, x_priv, x_pub;
};

Party NewParty() {
  unsigned char pk[32], sk[64], xs[32], xp[32];
  crypto_sign_keypair(pk, sk);
  EXPECT_EQ(crypto_sign_ed25519_sk_to_curve25519(xs, sk), 0);
  EXPECT_EQ(crypto_sign_ed25519_pk_to_curve25519(xp, pk), 0);
  auto s = [](const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
  };
  return {s(sk, 64), s(pk, 32), s(xs, 32), s(xp, 32)};
}

TEST(BoxInterop, TweetNaClAgreesBothWays) {
  if (!testsupport::HaveNode() || !fs::Exists(kInterop + "/node_modules/tweetnacl")) {
    GTEST_SKIP() << "npm test counterparts not installed";
  }
  Party alice = NewParty(), bob = NewParty(), eve = NewParty();
  const std::vector<std::string> messages = {"", "hello bob", std::string(2000, '\x7f')};
  nlohmann::json req;
  for (const auto& m : messages) {
    req["open"].push_back({{"box", mf::Base64Encode(NaClBoxEncrypt(m, alice.ed_priv, bob.ed_pub))},
                           {"recipient_sk", mf::Base64Encode(bob.x_priv)},
                           {"sender_pk", mf::Base64Encode(alice.x_pub)}});
  }
  // Negative control: the wrong recipient cannot open it.
  req["open"].push_back({{"box", mf::Base64Encode(NaClBoxEncrypt("x", alice.ed_priv, bob.ed_pub))},
                         {"recipient_sk", mf::Base64Encode(eve.x_priv)},
                         {"sender_pk", mf::Base64Encode(alice.x_pub)}});
  const std::string from_bob = "reply from tweetnacl";
  req["seal"] = {{"plaintext", mf::Base64Encode(from_bob)},
                 {"sender_sk", mf::Base64Encode(bob.x_priv)},
                 {"recipient_pk", mf::Base64Encode(alice.x_pub)}};

  const std::string out = RunNode("box_check.mjs", req);
  nlohmann::json res;
  ASSERT_NO_THROW(res = nlohmann::json::parse(out)) << out;
  ASSERT_EQ(res["opened"].size(), messages.size() + 1) << out;
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_TRUE(res["opened"][i].is_string()) << i << ": " << out;
    EXPECT_EQ(mf::Base64Decode(res["opened"][i].get<std::string>()), messages[i]) << i;
  }
  EXPECT_TRUE(res["opened"][messages.size()].is_null()) << out;

  const std::string sealed = mf::Base64Decode(res["sealed"].get<std::string>());
  EXPECT_EQ(sealed.size(), from_bob.size() + kBoxOverhead);
  EXPECT_EQ(NaClBoxDecrypt(sealed, alice.ed_priv, bob.ed_pub), from_bob);
  EXPECT_THROW(NaClBoxDecrypt(sealed, eve.ed_priv, bob.ed_pub), Error);
}

}  // namespace
}  // namespace velk::crypto
