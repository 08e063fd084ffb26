#include "internal/p2p/mdns_service.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "internal/base/log.h"
#include "internal/p2p/testutil.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace velk::p2p::mdns {
namespace {

using testing::TestPeer;

struct Seen {
  std::mutex mu;
  std::vector<mf::PeerId> peers;
  void Add(const FoundPeer& p) {
    std::lock_guard lock(mu);
    peers.push_back(p.ID);
  }
  bool Has(const mf::PeerId& id) {
    std::lock_guard lock(mu);
    return std::find(peers.begin(), peers.end(), id) != peers.end();
  }
};

// Two responders on loopback multicast (a port of the test's own, so that parallel runs and a
// real responder on 5353 do not meet) find each other and never report themselves.
TEST(MDNSService, TwoNodesOnLoopbackFindEachOther) {
  uint16_t port = static_cast<uint16_t>(20000 + getpid() % 20000);
  Seen seen_a, seen_b;
  auto make = [&](int n, Seen& seen) {
    ServiceOptions o;
    o.Self = TestPeer(n);
    o.Addrs = [n] {
      return std::vector<mf::Multiaddr>{
          mf::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(4000 + n))};
    };
    o.OnPeer = [&seen](const FoundPeer& p) { seen.Add(p); };
    o.Port = port;
    o.Interface = "127.0.0.1";
    o.QueryInterval = std::chrono::milliseconds(100);
    return std::make_unique<Service>(o);
  };
  auto a = make(1, seen_a);
  auto b = make(2, seen_b);
  a->Start();
  b->Start();
  for (int i = 0; i < 100 && !(seen_a.Has(TestPeer(2)) && seen_b.Has(TestPeer(1))); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  a->Close();
  b->Close();
  EXPECT_TRUE(seen_a.Has(TestPeer(2)));
  EXPECT_TRUE(seen_b.Has(TestPeer(1)));
  EXPECT_FALSE(seen_a.Has(TestPeer(1)));
  EXPECT_FALSE(seen_b.Has(TestPeer(2)));
}

TEST(MDNSService, StartLinesDisabledFailedStarted) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l, bool) { lines.emplace_back(l); });
  EXPECT_EQ(StartLANDiscovery(false, {}), nullptr);
  ServiceOptions bad;
  bad.Group = "not-an-address";
  EXPECT_EQ(StartLANDiscovery(true, bad), nullptr);
  ServiceOptions good;
  good.Port = static_cast<uint16_t>(40000 + getpid() % 20000);
  good.Interface = "127.0.0.1";
  auto svc = StartLANDiscovery(true, good);
  log::SetSink(nullptr);
  EXPECT_NE(svc, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[mdns] LAN discovery disabled by config");
  EXPECT_EQ(lines[1].rfind("[mdns] start failed: ", 0), 0u);
  EXPECT_EQ(lines[2], "[mdns] LAN discovery started");
}

}  // namespace
}  // namespace velk::p2p::mdns
