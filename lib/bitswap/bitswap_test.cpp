// Bitswap between our own hosts on loopback: fetching both ways, one-peer fetches with
// dont-have, and peers that send malformed messages, wrong bytes or too many streams.
#include "lib/bitswap/bitswap.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "lib/bitswap/testutil.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/testing/testing.h"

namespace bitswap {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using libp2p::testing::Loop;

using testing::MapSource;
using testing::Random;

struct Node {
  std::shared_ptr<libp2p::Host> host;
  MapSource src;
  std::shared_ptr<Bitswap> bs;
  Node(Loop& loop, Options o = {}) {
    host = libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
    bs = Bitswap::New(loop.ioc(), host, &src, nullptr, std::move(o));
  }
  ~Node() {
    bs->Close();
    host->Close();
  }
};

struct Pair {
  Loop loop;
  Node a{loop}, b{loop};
  Pair() {
    auto info = libp2p::testing::InfoOf(*b.host);
    loop.Run([&]() -> awaitable<void> { co_await a.host->Connect(info); });
    // Each side learns through identify that the other speaks Bitswap.
    EXPECT_TRUE(libp2p::testing::Eventually(
        [&] { return !a.bs->BitswapPeers().empty() && !b.bs->BitswapPeers().empty(); }, 5s));
  }
};

TEST(BitswapNet, FetchesBothWaysBytesEqual) {
  Pair p;
  std::string small = "a small block", big = Random(1500 << 10);
  auto c_small = p.a.src.Add(small);
  auto c_big = p.b.src.Add(big);
  auto got_small = p.loop.Run([&] { return p.b.bs->GetBlock(c_small, 10s); });
  auto got_big = p.loop.Run([&] { return p.a.bs->GetBlock(c_big, 10s); });
  EXPECT_EQ(got_small, small);
  EXPECT_EQ(got_big, big);
  EXPECT_EQ(p.a.bs->GetStats().Engine.BlocksSent, 1u);
  EXPECT_EQ(p.b.bs->GetStats().BlocksReceived, 1u);

  // Many fetches at once, each answered.
  std::vector<mf::Cid> cids;
  for (int i = 0; i < 40; i++) cids.push_back(p.a.src.Add("block " + std::to_string(i)));
  auto all = p.loop.Run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& c : cids) out.push_back(co_await p.b.bs->GetBlock(c, 10s));
    co_return out;
  });
  for (int i = 0; i < 40; i++) EXPECT_EQ(all[i], "block " + std::to_string(i));
}

TEST(BitswapNet, FetchFromOnePeerEndsOnDontHaveAndAbsentTimesOut) {
  Pair p;
  auto absent = mf::Cid::Sum(mf::kCodecRaw, "nobody has this");
  try {
    p.loop.Run([&] { return p.b.bs->GetBlockFrom(p.a.host->ID(), absent, 10s); });
    ADD_FAILURE() << "fetched an absent block";
  } catch (const libp2p::Error& e) {
    EXPECT_EQ(std::string(e.what()), "peer does not have the block");
  }
  try {
    p.loop.Run([&] { return p.b.bs->GetBlock(absent, 300ms); });
    ADD_FAILURE() << "fetched an absent block";
  } catch (const libp2p::Error& e) {
    EXPECT_EQ(e.Code(), libp2p::Errc::kTimeout);
  }
  // A block that arrives later reaches the peer whose want was kept.
  auto later = mf::Cid::Sum(mf::kCodecRaw, "later");
  auto got = p.loop.Run([&]() -> awaitable<std::string> {
    auto fetch = p.b.bs->GetBlock(later, 10s);
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    p.a.src.Add("later");
    p.a.bs->NotifyNewBlocks({later});
    co_return co_await std::move(fetch);
  });
  EXPECT_EQ(got, "later");
}

TEST(BitswapNet, BlockTravelsOnceAndFindsTheHolderWhicheverPeerIsAskedFirst) {
  Loop loop;
  Node fetcher{loop}, holder{loop}, empty{loop}, holder2{loop};
  for (Node* n : {&holder, &empty, &holder2}) {
    auto info = libp2p::testing::InfoOf(*n->host);
    loop.Run([&]() -> awaitable<void> { co_await fetcher.host->Connect(info); });
  }
  ASSERT_TRUE(
      libp2p::testing::Eventually([&] { return fetcher.bs->BitswapPeers().size() == 3; }, 5s));
  for (int i = 0; i < 9; i++) {
    std::string data = "held " + std::to_string(i);
    auto cid = holder.src.Add(data);
    holder2.src.Add(data);
    EXPECT_EQ(loop.Run([&] { return fetcher.bs->GetBlock(cid, 10s); }), data);
  }
  // Each block came from one peer only.
  EXPECT_EQ(holder.bs->GetStats().Engine.BlocksSent + holder2.bs->GetStats().Engine.BlocksSent, 9u);
}

// A raw peer that writes one message on a stream of its own.
awaitable<void> SendRaw(libp2p::Host& h, const libp2p::PeerId& to, std::string bytes) {
  libp2p::NewStreamOptions o;
  auto s = co_await h.NewStream(to, Protocols(), o);
  co_await libp2p::WriteDelimited(*s, bytes);
  co_await s->Close();
}

TEST(BitswapNet, HostilePeersDoNoHarm) {
  Pair p;
  auto good = p.a.src.Add("good");
  // Malformed messages over raw streams are refused; the node keeps serving.
  const std::vector<std::string> garbage = {std::string("\xff\xff\xff", 3), "\x0a\x05\x0a\x03\x01",
                                            std::string(1000, '\x0a'), std::string(1, '\0')};
  for (const auto& g : garbage) p.loop.Run([&] { return SendRaw(*p.b.host, p.a.host->ID(), g); });
  EXPECT_TRUE(
      libp2p::testing::Eventually([&] { return p.a.bs->GetStats().MessagesMalformed >= 3; }, 5s));

  // Bytes that do not hash to the wanted CID never complete a fetch.
  auto wanted = mf::Cid::Sum(mf::kCodecRaw, "the real bytes");
  auto got = p.loop.Run([&]() -> awaitable<std::string> {
    auto fetch = p.b.bs->GetBlockFrom(p.a.host->ID(), wanted, 1500ms);
    Message forged;
    forged.Blocks.push_back(BlockData{EncodePrefix(wanted), "forged bytes"});
    co_await SendRaw(*p.a.host, p.b.host->ID(), Encode(forged, Version::k120));
    try {
      co_return co_await std::move(fetch);
    } catch (const libp2p::Error& e) {
      co_return std::string(e.what());
    }
  });
  EXPECT_NE(got, "forged bytes");
  EXPECT_GE(p.b.bs->GetStats().BlocksUnwanted, 1u);

  // A flood of streams from one peer is cut at the per-peer bound.
  p.loop.Run([&]() -> awaitable<void> {
    std::vector<libp2p::StreamPtr> held;
    libp2p::NewStreamOptions o;
    for (int i = 0; i < 20; i++) {
      try {
        held.push_back(co_await p.b.host->NewStream(p.a.host->ID(), Protocols(), o));
        co_await libp2p::WriteDelimited(*held.back(), std::string());
      } catch (const std::exception&) {
      }
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    for (auto& s : held) s->Reset();
  });
  EXPECT_GE(p.a.bs->GetStats().StreamsRefused, 1u);
  EXPECT_EQ(p.loop.Run([&] { return p.b.bs->GetBlock(good, 10s); }), "good");
}

}  // namespace
}  // namespace bitswap
