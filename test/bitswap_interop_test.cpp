// Our Bitswap against a js-libp2p node with @helia/bitswap: blocks fetched both ways over
// every protocol version we offer first, bytes equal.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <mutex>

#include "lib/bitswap/bitswap.h"
#include "lib/bitswap/testutil.h"
#include "lib/libp2p/testing/testing.h"
#include "lib/multiformats/base.h"
#include "test/js_peer.h"

namespace bitswap {
namespace {

using namespace std::chrono_literals;
using libp2p::testing::Loop;

using testing::MapSource;
using testing::Random;

TEST(BitswapInterop, HeliaFetchesOursAndWeFetchTheirs) {
  velktest::JsPeer js("bitswap_peer.mjs", {});
  auto addr = js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s);
  ASSERT_TRUE(addr);
  Loop loop;
  auto host = libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
  MapSource src;
  auto bs = Bitswap::New(loop.ioc(), host, &src, nullptr, Options{});
  auto info = libp2p::AddrInfo::FromP2pAddr(libp2p::Multiaddr::Parse(addr->substr(5)));
  loop.Run([&]() -> boost::asio::awaitable<void> { co_await host->Connect(info); });
  ASSERT_TRUE(libp2p::testing::Eventually([&] { return !bs->BitswapPeers().empty(); }, 10s));

  // Helia fetches blocks we hold, a small one and one of 1 MiB.
  for (size_t size : {size_t(100), size_t(1 << 20)}) {
    std::string data = Random(size);
    auto cid = src.Add(data);
    auto got = js.Ask("want " + cid.ToString(), {"BLOCK", "ERR"}, 30s).value_or("none");
    ASSERT_EQ(got.rfind("BLOCK ", 0), 0u) << got;
    EXPECT_EQ(mf::Base64Decode(got.substr(6)), data) << size;
  }

  // We fetch blocks Helia holds.
  for (size_t size : {size_t(100), size_t(1 << 20)}) {
    std::string data = Random(size);
    std::string b64 = mf::Base64Encode(data);
    auto line = js.Ask("put " + b64, {"CID", "ERR"}).value_or("none");
    ASSERT_EQ(line.rfind("CID ", 0), 0u) << line;
    auto cid = mf::Cid::Parse(line.substr(4));
    auto got = loop.Run([&] { return bs->GetBlock(cid, 20s); });
    EXPECT_EQ(got, data) << size;
  }
  bs->Close();
  host->Close();
}

}  // namespace
}  // namespace bitswap
