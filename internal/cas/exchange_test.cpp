// The exchange serves only what the verifying blockstore reads back intact: a signed envelope
// is served, an unsigned one and an erasure shard are not; fetched envelopes are named by
// their signable bytes.
#include "internal/cas/exchange.h"

#include <gtest/gtest.h>

#include "internal/cas/capacity.h"
#include "internal/cas/erasure.h"
#include "internal/cas/testutil.h"
#include "lib/bitswap/bitswap.h"
#include "lib/bitswap/testutil.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/kad/dht.h"
#include "lib/libp2p/testing/testing.h"
#include "test/js_peer.h"

namespace velk::cas {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(Exchange, ServesOnlyVerifiedEnvelopes) {
  TempDir dir;
  auto store = Store::NewStore(dir.path());
  store->SetKeyResolver(testing::DIDKeyResolver());
  VerifiedBlockstore verified(store->RawBlockstore(), testing::DIDKeyResolver());
  Key key = NewKey();

  Envelope signed_env = NewEnvelope(BlockType(1), key.did, std::string(400, 's'));
  signed_env.Sign(key.priv);
  Envelope unsigned_env = NewEnvelope(BlockType(1), key.did, "unsigned");
  mf::Cid signed_cid = store->Put(signed_env);
  mf::Cid unsigned_cid = store->Put(unsigned_env);
  auto shards = ErasureStore(*store, signed_env).Shards;
  ASSERT_EQ(shards.size(), 14u);

  ::libp2p::testing::Loop loop;
  auto server = ::libp2p::Host::New(loop.ioc(), ::libp2p::testing::LoopbackOptions());
  auto ex = Exchange::NewExchange(loop.ioc(), server, nullptr, &verified);
  auto client = ::libp2p::Host::New(loop.ioc(), ::libp2p::testing::LoopbackOptions());
  bitswap::testing::MapSource nothing;
  bitswap::Options o;
  auto bs = bitswap::Bitswap::New(loop.ioc(), client, &nothing, nullptr, o);
  auto info = ::libp2p::testing::InfoOf(*server);
  loop.Run([&]() -> boost::asio::awaitable<void> { co_await client->Connect(info); });
  ASSERT_TRUE(::libp2p::testing::Eventually([&] { return ex->ConnectedPeers() == 1; }, 5s));

  // A plain Bitswap client asks the server for each block.
  auto fetch = [&](const mf::Cid& cid) -> std::string {
    try {
      return loop.Run([&] { return bs->GetBlockFrom(server->ID(), cid, 5s); });
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  EXPECT_EQ(fetch(unsigned_cid), "error: peer does not have the block");
  EXPECT_EQ(fetch(shards[0]), "error: peer does not have the block");
  // The signed envelope is served; a client that names blocks by their hash drops it.
  EXPECT_NE(fetch(signed_cid), signed_env.Marshal());
  EXPECT_GE(bs->GetStats().BlocksUnwanted, 1u);

  // Our own exchange names it by its signable bytes and receives it.
  TempDir dir2;
  auto store2 = Store::NewStore(dir2.path());
  VerifiedBlockstore verified2(store2->RawBlockstore(), testing::DIDKeyResolver());
  auto other = ::libp2p::Host::New(loop.ioc(), ::libp2p::testing::LoopbackOptions());
  auto ex2 = Exchange::NewExchange(loop.ioc(), other, nullptr, &verified2);
  loop.Run([&]() -> boost::asio::awaitable<void> { co_await other->Connect(info); });
  ASSERT_TRUE(
      ::libp2p::testing::Eventually([&] { return !ex2->Interface().BitswapPeers().empty(); }, 5s));
  EXPECT_EQ(ex2->GetBlock(signed_cid, 5000ms), signed_env.Marshal());
  try {
    ex2->GetBlock(unsigned_cid, 500ms);
    ADD_FAILURE() << "fetched an unsigned block";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "bitswap get " + unsigned_cid.ToString().substr(0, 16) + ": ", 0),
              0u)
        << e.what();
  }
  ex2->Close();
  ex->Close();
  bs->Close();
  other->Close();
  client->Close();
  server->Close();
}

TEST(Exchange, JsKadPeerFindsCapacityAndNewBlockProviders) {
  velktest::JsPeer js("kad_peer.mjs", {});
  auto addr = js.Wait([](const std::string& l) { return l.rfind("ADDR ", 0) == 0; }, 30s);
  ASSERT_TRUE(addr);
  TempDir dir;
  auto store = Store::NewStore(dir.path());
  VerifiedBlockstore verified(store->RawBlockstore(), testing::DIDKeyResolver());
  ::libp2p::testing::Loop loop;
  auto host = ::libp2p::Host::New(loop.ioc(), ::libp2p::testing::LoopbackOptions());
  ::libp2p::kad::Options ko;
  ko.ProtocolPrefix = "/velk";
  ko.DHTMode = ::libp2p::kad::Mode::kServer;
  auto dht = ::libp2p::kad::DHT::New(loop.ioc(), host, ko);
  auto ex = Exchange::NewExchange(loop.ioc(), host, dht, &verified);
  auto info = ::libp2p::AddrInfo::FromP2pAddr(::libp2p::Multiaddr::Parse(addr->substr(5)));
  loop.Run([&]() -> boost::asio::awaitable<void> { co_await host->Connect(info); });
  ASSERT_TRUE(::libp2p::testing::Eventually([&] { return dht->RoutingTableSize() >= 1; }, 15s));

  std::atomic<int> failures{0};
  ex->ProvideCapacity(10000, [&](const std::string&) { failures++; });
  const std::string me = "PROV " + host->ID().ToString();
  auto finds = [&](const mf::Cid& cid) {
    return ::libp2p::testing::Eventually(
        [&] {
          return js.Ask("findprov " + cid.ToString(), {me, "END"}).value_or("") == me;
        },
        15s, 200ms);
  };
  EXPECT_TRUE(finds(CapacityKey("seed")));
  Key key = NewKey();
  Envelope e = NewEnvelope(BlockType(1), key.did, "announced");
  e.Sign(key.priv);
  mf::Cid cid = store->Put(e);
  ex->ProvideAsync(cid);
  EXPECT_TRUE(finds(cid));
  EXPECT_EQ(failures, 0);
  ex->Close();
  dht->Close();
  host->Close();
}

}  // namespace
}  // namespace velk::cas
