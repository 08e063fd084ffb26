// The conclusion fetch stream between two of our hosts whose only connection is a relayed one
// through a js-libp2p circuit relay v2 relay (test/interop/relay_peer.mjs): the member that
// lacks a conclusion takes it, signed, from the one that stores it.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/fetchnet.h"
#include "internal/brain/syncservice.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/testing/testing.h"
#include "test/js_peer.h"
#include "test/support/process.h"

namespace velk::brain {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

awaitable<void> connectTo(std::shared_ptr<libp2p::Host> h, libp2p::AddrInfo info) {
  co_await h->Connect(info);
}

TEST(BrainFetchRelay, FetchThroughAJsRelay) {
  if (!testsupport::HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  velktest::JsonPeer relay("relay_peer.mjs", {"server"});
  ASSERT_TRUE(relay.ready.contains("addrs")) << relay.ready.dump();
  const std::string relay_addr = relay.ready["addrs"][0];

  testsupport::TempDir dir("brain-relay");
  auto st = store::New(dir.Join("velk.db"));
  BrainStore bs(*st);
  const identity::Identity author = identity::Generate();
  PlasmaConclusion c;
  c.CID = "cog:claim:relayed";
  c.TaskID = "earlier";
  c.Subject = "relays";
  c.Predicate = "carry";
  c.Object = "conclusions";
  c.Confidence = 0.9;
  c.Domain = "AI";
  c.Author = author.DID;
  c.CreatedAt = 1800000000000;
  c.Sign(author.PrivateKey);
  bs.IndexPlasmaConclusion(c, true);
  auto svc = std::make_shared<SyncService>(
      SyncHooks{.Mgr = std::make_shared<Manager>("relay"), .Store = &bs});

  libp2p::testing::Loop loop{3};
  auto a = libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
  auto b = libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
  auto ca = libp2p::relay::Client::Install(a);
  auto cb = libp2p::relay::Client::Install(b);
  ServePlasmaFetch(*a, [svc](std::string_view req, const std::string& peer) {
    return svc->ServeFetch(req, peer);
  });
  const auto rinfo = libp2p::AddrInfo::FromP2pAddr(libp2p::Multiaddr::Parse(relay_addr));
  loop.Run([&]() { return libp2p::relay::Reserve(a, rinfo); });
  loop.Run([&]() { return libp2p::relay::Reserve(b, rinfo); });
  const auto circuit = libp2p::Multiaddr::Parse(relay_addr + "/p2p-circuit");
  loop.Run([&]() { return connectTo(b, libp2p::AddrInfo{a->ID(), {circuit}}); });
  ASSERT_EQ(b->PeerConnectedness(a->ID()), libp2p::Connectedness::kLimited);

  std::promise<std::pair<std::optional<std::string>, std::string>> p;
  ExchangePlasmaFetchOn(b, loop.ioc(), a->ID().ToString(),
                        json{{"task", "t"}, {"cids", {"cog:claim:relayed"}}}.dump(),
                        [&](std::optional<std::string> ans, std::string err) {
                          p.set_value({std::move(ans), std::move(err)});
                        });
  auto [answer, err] = p.get_future().get();
  ASSERT_TRUE(answer) << err;
  const json got = json::parse(*answer);
  ASSERT_EQ(got["conclusions"].size(), 1u) << got.dump();
  PlasmaConclusion back = PlasmaFromJSON(got["conclusions"][0]);
  EXPECT_NO_THROW(back.Verify(identity::DIDToPublicKey(author.DID)));
  EXPECT_EQ(b->PeerConnectedness(a->ID()), libp2p::Connectedness::kLimited);
  ca->Close();
  cb->Close();
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace velk::brain
