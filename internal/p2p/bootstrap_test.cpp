#include "internal/p2p/bootstrap.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/p2p/testutil.h"
#include "test/support/log_capture.h"

namespace velk::p2p {
namespace {

using testing::TestPeer;

using testsupport::LogCapture;

TEST(Bootstrap, ParseSkipsSelfAndEntriesWithoutPeer) {
  auto self = TestPeer(1);
  auto other = TestPeer(2);
  auto peers = ParseBootstrapPeers(
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + self.ToString(), "/ip4/127.0.0.1/tcp/4002", "garbage",
       "/ip4/127.0.0.1/tcp/4003/p2p/" + other.ToString()},
      self);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID, other);
  EXPECT_EQ(peers[0].Addrs.at(0).ToString(), "/ip4/127.0.0.1/tcp/4003");
}

TEST(Bootstrap, RetryLinesShowTheBackoffSequence) {
  LogCapture logs;
  PeerAddr peer{.ID = TestPeer(2), .Addrs = {}};
  int dials = 0;
  std::vector<std::chrono::seconds> waits;
  bool protected_peer = false;
  RunBootstrapLoop(peer, {.Dial = [&](const PeerAddr&) -> std::optional<std::string> {
                            if (++dials < 10) return "dial failed";
                            return std::nullopt;
                          },
                          .Sleep =
                              [&](std::chrono::seconds d) {
                                waits.push_back(d);
                                return true;
                              },
                          .Protect = [&](const mf::PeerId&) { protected_peer = true; }});
  std::string id = peer.ID.ToString().substr(0, 16);
  std::vector<std::string> shown = {"5s",    "10s",  "20s",  "40s", "1m20s",
                                    "2m40s", "5m0s", "5m0s", "5m0s"};
  ASSERT_EQ(logs.lines.size(), shown.size() + 1);
  for (size_t i = 0; i < shown.size(); i++) {
    EXPECT_EQ(logs.lines[i], "[p2p] bootstrap " + id + ": dial failed (retry in " + shown[i] + ")");
  }
  EXPECT_EQ(logs.lines.back(), "[p2p] bootstrap " + id + ": connected");
  EXPECT_TRUE(protected_peer);
  EXPECT_EQ(waits.back(), std::chrono::seconds(300));
}

TEST(Bootstrap, CancelledWaitEndsSilently) {
  LogCapture logs;
  RunBootstrapLoop({.ID = TestPeer(2), .Addrs = {}},
                   {.Dial = [](const PeerAddr&) -> std::optional<std::string> { return "no"; },
                    .Sleep = [](std::chrono::seconds) { return false; },
                    .Protect = nullptr});
  EXPECT_EQ(logs.lines.size(), 1u);  // the one retry line before the wait
}

TEST(Bootstrap, OneLoopPerPeer) {
  BootstrapLoops loops;
  EXPECT_TRUE(loops.TryStart(TestPeer(1)));
  EXPECT_FALSE(loops.TryStart(TestPeer(1)));
  EXPECT_TRUE(loops.TryStart(TestPeer(2)));
  loops.Done(TestPeer(1));
  EXPECT_TRUE(loops.TryStart(TestPeer(1)));
}

TEST(PEX, MessageRoundTripAndNull) {
  EXPECT_EQ(EncodePEXMessage({}), R"({"peers":null})");
  auto msg = EncodePEXMessage({{TestPeer(1).ToString(), {"/ip4/1.2.3.4/tcp/1"}}});
  auto back = DecodePEXMessage(msg);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Addrs.at(0), "/ip4/1.2.3.4/tcp/1");
  EXPECT_TRUE(DecodePEXMessage(R"({"peers":[]})").empty());
  EXPECT_TRUE(DecodePEXMessage(R"({"peers":null})").empty());
}

TEST(PEX, RefusesGarbageAndOversizedFrames) {
  std::string good = EncodePEXMessage({{TestPeer(1).ToString(), {"/ip4/1.2.3.4/tcp/1"}}});
  std::vector<std::string> bad = {"",
                                  "null",
                                  "[]",
                                  "{\"peers\":5}",
                                  "{\"peers\":[5]}",
                                  std::string("\xff\xfe", 2),
                                  std::string(70000, '['),
                                  "{\"peers\":[" + std::string(kPEXMaxMessage, ' ') + "]}"};
  for (size_t n = 1; n < good.size(); n += 3) bad.push_back(good.substr(0, n));
  for (const auto& b : bad) EXPECT_ANY_THROW(DecodePEXMessage(b)) << b.substr(0, 30);
}

TEST(PEX, TenThousandBogusAddressesAndTheTwentyPeerCap) {
  // A frame at the size limit full of junk addresses: decoded within the frame's bounds and
  // giving no peer.
  std::vector<PEXEntry> junk(1, PEXEntry{TestPeer(3).ToString(), {}});
  for (int i = 0; i < 10000; i++) junk[0].Addrs.push_back("x");
  std::string frame = EncodePEXMessage(junk);
  ASSERT_LE(frame.size(), kPEXMaxMessage);
  auto self = TestPeer(1);
  EXPECT_TRUE(SelectPEXPeers(DecodePEXMessage(frame), self, nullptr).empty());

  std::vector<PEXEntry> many;
  many.push_back({self.ToString(), {"/ip4/1.1.1.1/tcp/1"}});
  many.push_back({TestPeer(2).ToString(), {"/ip4/1.1.1.2/tcp/1"}});  // connected
  many.push_back({"not-a-peer", {"/ip4/1.1.1.3/tcp/1"}});
  for (int i = 0; i < 25; i++) {
    many.push_back({TestPeer(100 + i).ToString(), {"junk", "/ip4/10.0.0.1/tcp/1"}});
  }
  auto picked = SelectPEXPeers(DecodePEXMessage(EncodePEXMessage(many)), self,
                               [&](const mf::PeerId& p) { return p == TestPeer(2); });
  ASSERT_EQ(picked.size(), 20u);
  EXPECT_EQ(picked[0].ID, TestPeer(100));
  EXPECT_EQ(picked[0].Addrs.size(), 1u);
}

}  // namespace
}  // namespace velk::p2p
