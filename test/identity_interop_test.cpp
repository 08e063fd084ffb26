// The peer ID, DID and CID forms our code computes, compared with what the js libraries of
// libp2p and multiformats compute for the same keys and data, and our texts parsed by them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/fs.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"
#include "lib/multiformats/cid.h"
#include "lib/multiformats/multiaddr.h"
#include "test/support/process.h"

namespace {


// Runs node with the script and one argument; returns its standard output and exit status.
std::pair<std::string, int> RunNode(const std::string& script, const std::string& arg) {
  auto r = velk::testsupport::RunNodeScript(script, {arg});
  return {r.out, r.exit_code};
}

TEST(IdentityInterop, PeerIdsDidsCidsAndAddrsAgreeWithJs) {
  if (!velk::testsupport::HaveNode()) GTEST_SKIP() << "no node binary in test/interop";

  std::vector<velk::identity::Identity> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(velk::identity::Generate());
  nlohmann::json req;
  req["keys"] = nlohmann::json::array();
  req["peer_texts"] = nlohmann::json::array();
  for (const auto& id : ids) {
    req["keys"].push_back(mf::Base16Encode(id.PublicKey));
    req["peer_texts"].push_back(id.PeerID().ToString());
    req["peer_texts"].push_back(id.PeerID().ToCidString());
  }
  const struct {
    uint64_t codec;
    std::string data;
  } cids[] = {{mf::kCodecRaw, "hello world"},
              {mf::kCodecDagPB, ""},
              {mf::kCodecDagCBOR, std::string("\x00\x01\x02\xff", 4)},
              {mf::kCodecLibp2pKey, "key"}};
  for (const auto& c : cids) {
    req["cids"].push_back({{"codec", c.codec}, {"data", mf::Base16Encode(c.data)}});
  }
  const std::vector<std::string> addrs = {
      "/ip4/127.0.0.1/tcp/4001/p2p/" + ids[0].PeerID().ToString(),
      "/ip6/::1/udp/4001/quic-v1/p2p/" + ids[1].PeerID().ToString() + "/p2p-circuit/p2p/" +
          ids[2].PeerID().ToString(),
      "/dns4/example.com/tcp/443/wss",
      "/dnsaddr/bootstrap.example.org/p2p/" + ids[3].PeerID().ToString(),
      "/ip4/1.2.3.4/udp/9/webrtc-direct/certhash/" +
          mf::MultibaseEncode(mf::Multibase::kBase64URL, mf::Sum(mf::kSha2_256, "cert").Bytes()),
      "/dns6/example.com/tcp/80/ws",
  };
  req["addrs"] = addrs;

  const auto [out, status] = RunNode("peerid_check.mjs", req.dump());
  ASSERT_EQ(status, 0) << out;
  const nlohmann::json res = nlohmann::json::parse(out);

  ASSERT_EQ(res["peers"].size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(res["peers"][i]["peer"], ids[i].PeerID().ToString());
    EXPECT_EQ(res["peers"][i]["cid"], ids[i].PeerID().ToCidString());
    EXPECT_EQ(res["peers"][i]["did"], ids[i].DID);
    // The texts js made parse back to the same key on our side.
    const std::string js_peer = res["peers"][i]["peer"];
    const auto key = mf::PeerId::Parse(js_peer).ExtractPublicKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->data, ids[i].PublicKey);
    EXPECT_EQ(velk::identity::DIDToPublicKey(res["peers"][i]["did"].get<std::string>()),
              ids[i].PublicKey);
    // And js reads our texts as the same key.
    EXPECT_EQ(res["parsed"][2 * i], mf::Base16Encode(ids[i].PublicKey));
    EXPECT_EQ(res["parsed"][2 * i + 1], mf::Base16Encode(ids[i].PublicKey));
  }

  ASSERT_EQ(res["cids"].size(), std::size(cids));
  for (size_t i = 0; i < std::size(cids); ++i) {
    const mf::Cid c = mf::Cid::Sum(cids[i].codec, cids[i].data);
    const auto& js = res["cids"][i];
    EXPECT_EQ(js["bytes"], mf::Base16Encode(c.Bytes()));
    EXPECT_EQ(js["base32"], c.ToString());
    EXPECT_EQ(js["base36"], c.ToString(mf::Multibase::kBase36));
    EXPECT_EQ(js["base58btc"], c.ToString(mf::Multibase::kBase58btc));
    EXPECT_EQ(js["base64"], c.ToString(mf::Multibase::kBase64));
    EXPECT_EQ(js["base64url"], c.ToString(mf::Multibase::kBase64URL));
    for (const char* form : {"base32", "base36", "base58btc", "base64", "base64url"}) {
      EXPECT_EQ(mf::Cid::Parse(js[form].get<std::string>()), c) << form;
    }
    if (cids[i].codec == mf::kCodecDagPB) {
      const mf::Cid v0 = mf::Cid::Parse(js["v0"].get<std::string>());
      EXPECT_EQ(v0.Version(), 0u);
      EXPECT_EQ(v0.Hash(), c.Hash());
      EXPECT_EQ(mf::Cid(0, mf::kCodecDagPB, c.Hash()).ToString(), js["v0"]);
    }
  }

  ASSERT_EQ(res["addrs"].size(), addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    const mf::Multiaddr m = mf::Multiaddr::Parse(addrs[i]);
    EXPECT_EQ(res["addrs"][i], mf::Base16Encode(m.Bytes())) << addrs[i];
    EXPECT_EQ(mf::Multiaddr::FromBytes(mf::Base16Decode(res["addrs"][i].get<std::string>())), m);
  }
}

}  // namespace
