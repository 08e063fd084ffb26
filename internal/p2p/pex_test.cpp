#include "internal/p2p/pex.h"

#include <gtest/gtest.h>

#include "internal/p2p/journal.h"
#include "lib/libp2p/testing/testing.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::p2p {
namespace {

using libp2p::testing::InfoOf;
using libp2p::testing::LoopbackOptions;

template <class F>
bool WaitFor(F f) {
  return libp2p::testing::Eventually(f, std::chrono::seconds(5));
}

// A line A-B-C: C asks B, learns A, dials it, and only then records it in the journal.
TEST(PEXService, LineTopologyMakesCDialA) {
  libp2p::testing::Loop loop;
  testsupport::TempDir dir;
  auto a = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto b = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto c = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  PeerJournal journal_c(dir.path());
  auto pex_b = std::make_shared<PEXService>(b, nullptr, loop.ioc().get_executor());
  auto pex_c = std::make_shared<PEXService>(c, &journal_c, loop.ioc().get_executor());
  b->SetStreamHandler(kPEXProtocol, pex_b->Handler());
  c->SetStreamHandler(kPEXProtocol, pex_c->Handler());
  loop.Run([&]() -> boost::asio::awaitable<void> {
    co_await a->Connect(InfoOf(*b));
    co_await c->Connect(InfoOf(*b));
  });
  // B hands on only what A's signed record vouches for: wait until B holds it.
  ASSERT_TRUE(WaitFor([&] { return b->PeerStore().SignedPeerRecord(a->ID()).has_value(); }));
  loop.Run([&]() -> boost::asio::awaitable<void> { co_await pex_c->ExchangeOnce(); });
  EXPECT_TRUE(
      WaitFor([&] { return c->PeerConnectedness(a->ID()) == libp2p::Connectedness::kConnected; }));
  EXPECT_TRUE(WaitFor([&] { return journal_c.Count() == 1; }));
  auto entries = journal_c.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].PeerID, a->ID().ToString());
  EXPECT_EQ(entries[0].Source, "pex");
  EXPECT_EQ(entries[0].ConnectCount, 1);
  a->Close();
  b->Close();
  c->Close();
}

// A peer that sends garbage or more than 64 KiB gets no answer and nothing is dialled.
TEST(PEXService, RefusesGarbageAndOversizedRequests) {
  libp2p::testing::Loop loop;
  auto server = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto client = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto pex = std::make_shared<PEXService>(server, nullptr, loop.ioc().get_executor());
  server->SetStreamHandler(kPEXProtocol, pex->Handler());
  for (const std::string& req : {std::string("{garbage"), std::string(kPEXMaxMessage + 10, ' '),
                                 std::string("{\"peers\":5}")}) {
    std::string answer = loop.Run([&]() -> boost::asio::awaitable<std::string> {
      co_await client->Connect(InfoOf(*server));
      std::vector<std::string> protos{kPEXProtocol};
      auto s = co_await client->NewStream(server->ID(), protos);
      try {
        co_await s->Write(req);
        co_await s->CloseWrite();
        co_return co_await s->ReadAll(kPEXMaxMessage);
      } catch (const std::exception&) {
        co_return std::string();
      }
    });
    EXPECT_EQ(answer, "") << req.substr(0, 20);
  }
  EXPECT_EQ(server->Peers().size(), 1u);
  server->Close();
  client->Close();
}

// A hostile peer cannot make the node scan: an entry whose addresses its peer vouches for by no
// signed record is not dialled, and of many vouched peers one list makes the node dial only a
// few in a minute.
TEST(PEXService, DialsOnlyVouchedAddressesAndAFewPerPeer) {
  libp2p::testing::Loop loop;
  auto c = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto b = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto pex_c = std::make_shared<PEXService>(c, nullptr, loop.ioc().get_executor());
  auto pex_b = std::make_shared<PEXService>(b, nullptr, loop.ioc().get_executor());
  c->SetStreamHandler(kPEXProtocol, pex_c->Handler());
  b->SetStreamHandler(kPEXProtocol, pex_b->Handler());
  std::vector<std::shared_ptr<libp2p::Host>> others;
  for (int i = 0; i < 10; i++) {
    others.push_back(libp2p::Host::New(loop.ioc(), LoopbackOptions()));
    loop.Run(
        [&]() -> boost::asio::awaitable<void> { co_await b->Connect(InfoOf(*others.back())); });
  }
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& o : others)
      if (b->PeerStore().CertifiedAddrs(o->ID()).empty()) return false;
    return true;
  }));
  loop.Run([&]() -> boost::asio::awaitable<void> { co_await c->Connect(InfoOf(*b)); });

  // A target nobody vouches for: named with an address, no record.
  auto target = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  std::vector<PEXEntry> hostile{
      {target->ID().ToString(), {target->ListenAddrs()[0].ToString()}, ""}};
  EXPECT_EQ(pex_c->processPEXResponse(hostile, b->ID()), 0u);

  loop.Run([&]() { return pex_c->ExchangeOnce(); });
  ASSERT_TRUE(WaitFor([&] {
    size_t n = 0;
    for (const auto& o : others)
      n += c->PeerConnectedness(o->ID()) == libp2p::Connectedness::kConnected;
    return n == PEXService::kMaxDialsPerPeerPerMinute;
  }));
  // A second list from the same peer within the minute dials no more.
  EXPECT_EQ(pex_c->processPEXResponse(pex_b->buildPEXMessage(), b->ID()), 0u);
  testsupport::Settle(std::chrono::milliseconds(500));  // time for dials that must not happen
  size_t n = 0;
  for (const auto& o : others)
    n += c->PeerConnectedness(o->ID()) == libp2p::Connectedness::kConnected;
  EXPECT_EQ(n, PEXService::kMaxDialsPerPeerPerMinute);
  EXPECT_NE(c->PeerConnectedness(target->ID()), libp2p::Connectedness::kConnected);
  for (auto& o : others) o->Close();
  target->Close();
  b->Close();
  c->Close();
}

}  // namespace
}  // namespace velk::p2p
