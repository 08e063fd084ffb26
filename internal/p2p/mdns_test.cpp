#include "internal/p2p/mdns.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/p2p/testutil.h"

namespace velk::p2p::mdns {
namespace {

using testing::TestPeer;

std::string Response() {
  return EncodeResponse(kServiceName, "abcdef0123", TestPeer(1),
                        {mf::Multiaddr::Parse("/ip4/10.0.0.1/tcp/4001"),
                         mf::Multiaddr::Parse("/ip6/fe80::1/tcp/4001")});
}

TEST(MDNS, QueryAndResponseRoundTrip) {
  auto q = Parse(EncodeQuery());
  EXPECT_TRUE(AsksForService(q));
  EXPECT_FALSE(AsksForService(q, "other"));
  EXPECT_EQ(q.Questions.at(0).Name, "_velk-local._udp.local");
  auto r = Parse(Response());
  EXPECT_FALSE(AsksForService(r));
  auto peers = PeersFromResponse(r);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID, TestPeer(1));
  ASSERT_EQ(peers[0].Addrs.size(), 2u);
  EXPECT_EQ(peers[0].Addrs[0].ToString(), "/ip4/10.0.0.1/tcp/4001");
  // Another service name sees nobody.
  EXPECT_TRUE(PeersFromResponse(r, "p2p").empty());
}

TEST(MDNS, ParserRefusesMalformedPackets) {
  std::string resp = Response();
  // Every truncation fails cleanly.
  for (size_t n = 0; n < resp.size(); n++) EXPECT_ANY_THROW(Parse(resp.substr(0, n))) << n;
  // Hand-made faults.
  std::string header_one_q("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  std::vector<std::string> bad = {
      header_one_q + std::string("\xc0\x0c\0\x0c\0\x01", 6),  // pointer to itself
      header_one_q + std::string("\xc0\x20\0\x0c\0\x01", 6),  // pointer forwards
      header_one_q + std::string("\x40"
                                 "abc\0\0\x0c\0\x01",
                                 9),                    // reserved label type
      header_one_q + std::string(64, '\x3f'),           // labels past the end
      std::string("\0\0\0\0\xff\xff\0\0\0\0\0\0", 12),  // absurd question count
  };
  for (const auto& b : bad) EXPECT_ANY_THROW(Parse(b));
}

TEST(MDNS, RandomGarbageNeverCrashes) {
  std::mt19937 rng(7);
  std::string resp = Response();
  for (int i = 0; i < 5000; i++) {
    std::string p = resp;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < flips; k++) p[rng() % p.size()] = static_cast<char>(rng());
    try {
      PeersFromResponse(Parse(p));
    } catch (const std::exception&) {
    }
    std::string junk(rng() % 600, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    try {
      Parse(junk);
    } catch (const std::exception&) {
    }
  }
  // A good response still reads as its peer.
  auto peers = PeersFromResponse(Parse(resp));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID, TestPeer(1));
  EXPECT_EQ(peers[0].Addrs.size(), 2u);
}

TEST(MDNS, ShortPeerForm) {
  std::string id = TestPeer(1).ToString();
  EXPECT_EQ(ShortPeerForm(TestPeer(1)),
            "<peer.ID " + id.substr(0, 2) + "*" + id.substr(id.size() - 6) + ">");
}

}  // namespace
}  // namespace velk::p2p::mdns
