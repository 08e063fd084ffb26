// The node's detached and compact tokens verify with the npm jose library over the raw payload,
// and a detached token made by jose verifies with the node.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>

#include "internal/base/fs.h"
#include "jws/jws.h"
#include "lib/multiformats/base.h"
#include "test/support/process.h"

namespace velk::jws {
namespace {

const std::string kInterop = std::string(VELK_SOURCE_DIR) + "/test/interop";

std::string RunNode(const std::string& script, const nlohmann::json& request) {
  testsupport::TempDir dir("velk-jws");
  const std::string path = dir.Join("request.json");
  fs::WriteFile(path, request.dump(), 0600);
  auto r = testsupport::RunNodeScript(script, {path});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r.out;
}

TEST(JWSInterop, JoseAgreesBothWays) {
  if (!testsupport::HaveNode() || !fs::Exists(kInterop + "/node_modules/jose")) {
    GTEST_SKIP() << "npm test counterparts not installed";
  }
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  const std::string priv(reinterpret_cast<char*>(sk), 64);
  const std::string pub(reinterpret_cast<char*>(pk), 32);
  const std::string x = mf::Base64URLEncode(pub);
  const std::string kid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

  const std::string record =
      Canonicalize(nlohmann::json{{"to", "<b>"}, {"amount", 5}, {"memo", "caf\xc3\xa9"}});
  const std::string binary("\x00\xff\xfe.\x01", 5);
  struct Token {
    std::string token, payload;
    bool compact;
  };
  const std::vector<Token> tokens = {
      {Sign(priv, kid, record), record, false},
      {Sign(priv, kid, ""), "", false},
      {SignCompact(priv, kid, record), record, true},
      {SignCompact(priv, kid, binary), binary, true},
  };
  nlohmann::json req;
  for (const auto& t : tokens) {
    req["verify"].push_back({{"token", t.token},
                             {"payload", mf::Base64URLEncode(t.payload)},
                             {"x", x},
                             {"compact", t.compact}});
  }
  // Negative control: jose must refuse a token checked against another payload.
  req["verify"].push_back({{"token", tokens[0].token},
                           {"payload", mf::Base64URLEncode(record + " ")},
                           {"x", x},
                           {"compact", false}});
  req["sign"] = {{"x", x},
                 {"d", mf::Base64URLEncode(priv.substr(0, 32))},
                 {"kid", kid},
                 {"payload", mf::Base64URLEncode(record)}};

  const std::string out = RunNode("jws_check.mjs", req);
  nlohmann::json res;
  ASSERT_NO_THROW(res = nlohmann::json::parse(out)) << out;
  ASSERT_EQ(res["verify"].size(), tokens.size() + 1) << out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& r = res["verify"][i];
    EXPECT_TRUE(r["ok"].get<bool>()) << i << ": " << r.dump();
    EXPECT_EQ(r["header"],
              (nlohmann::json{{"alg", "EdDSA"}, {"kid", kid}, {"b64", false}, {"crit", {"b64"}}}));
    EXPECT_EQ(mf::Base64URLDecode(r["payload"].get<std::string>()), tokens[i].payload);
  }
  EXPECT_FALSE(res["verify"][tokens.size()]["ok"].get<bool>()) << out;

  auto resolver = KeyResolverFunc([&](std::string_view k) {
    EXPECT_EQ(k, kid);
    return pub;
  });
  const std::string theirs = res["signed"].get<std::string>();
  EXPECT_NO_THROW(Verify(theirs, record, resolver)) << theirs;
  EXPECT_EQ(ExtractKid(theirs), kid);
  EXPECT_THROW(Verify(theirs, record + " ", resolver), Error);
}

}  // namespace
}  // namespace velk::jws
