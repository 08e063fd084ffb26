#include "lib/libp2p/nat/natmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/testing/testing.h"

namespace libp2p::nat {
namespace {

using namespace std::chrono_literals;

std::vector<Multiaddr> Parse(const std::vector<std::string>& v) {
  std::vector<Multiaddr> out;
  for (const auto& s : v) out.push_back(Multiaddr::Parse(s));
  return out;
}

TEST(NatMap, MappedAddrsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> listen;
    std::vector<Mapping> mappings;
    std::vector<std::string> want;
  } cases[] = {
      {"tcp and quic on the same port number are two mappings",
       {"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1"},
       {{Proto::kTCP, 4001, 4001}, {Proto::kUDP, 4001, 5002}},
       {"/ip4/11.250.0.1/tcp/4001", "/ip4/11.250.0.1/udp/5002/quic-v1"}},
      {"websocket keeps its suffix",
       {"/ip4/192.168.1.5/tcp/4002/ws"},
       {{Proto::kTCP, 4002, 6000}},
       {"/ip4/11.250.0.1/tcp/6000/ws"}},
      {"loopback, ipv6 and circuits are never mapped",
       {"/ip4/127.0.0.1/tcp/4001", "/ip6/::/tcp/4001", "/ip4/1.2.3.4/tcp/4001/p2p-circuit"},
       {{Proto::kTCP, 4001, 4001}},
       {}},
      {"an unmapped port gives nothing",
       {"/ip4/0.0.0.0/tcp/4001"},
       {{Proto::kUDP, 4001, 4001}},
       {}},
  };
  for (const auto& c : cases) {
    auto got = MappedAddrs(Parse(c.listen), "11.250.0.1", c.mappings);
    EXPECT_EQ(got, Parse(c.want)) << c.name;
  }
  EXPECT_TRUE(MappedAddrs(Parse({"/ip4/0.0.0.0/tcp/1"}), "", {{Proto::kTCP, 1, 1}}).empty());
  auto wanted = WantedPorts(
      Parse({"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/tcp/4001/ws", "/ip4/0.0.0.0/udp/4001/quic-v1",
             "/ip4/0.0.0.0/udp/9", "/ip4/127.0.0.1/tcp/7"}));
  std::vector<std::pair<Proto, uint16_t>> want{{Proto::kTCP, 4001}, {Proto::kUDP, 4001}};
  EXPECT_EQ(wanted, want);
}

// A gateway whose answers the test switches; records what it was asked. Its outside address is
// one that no other test puts on an interface: a host listening on 0.0.0.0 would list that
// address of its own and seem mapped.
struct FakeRouter {
  std::mutex mu;
  bool down = false;          // ExternalIP and everything else fail
  std::set<Proto> refuse;     // Map fails for these
  std::set<uint16_t> taken;   // external ports held by someone else
  std::vector<Mapping> live;  // what the router holds
  int unmaps = 0;
};

class FakeGateway : public Gateway {
 public:
  explicit FakeGateway(std::shared_ptr<FakeRouter> r) : r_(std::move(r)) {}
  std::string Name() const override { return "fake"; }
  std::string ExternalIP() override {
    std::lock_guard lock(r_->mu);
    if (r_->down) throw Error("down");
    return "11.250.0.1";
  }
  uint16_t Map(Proto p, uint16_t in, uint16_t ext, std::chrono::seconds) override {
    std::lock_guard lock(r_->mu);
    if (r_->down || r_->refuse.count(p)) throw Error("refused");
    if (r_->taken.count(ext)) throw Error("conflict");
    std::erase_if(r_->live, [&](const Mapping& m) { return m.Protocol == p && m.Internal == in; });
    r_->live.push_back({p, in, ext});
    return ext;
  }
  void Unmap(Proto p, uint16_t in, uint16_t) override {
    std::lock_guard lock(r_->mu);
    r_->unmaps++;
    std::erase_if(r_->live, [&](const Mapping& m) { return m.Protocol == p && m.Internal == in; });
  }

 private:
  std::shared_ptr<FakeRouter> r_;
};

bool HasAddrWith(const std::vector<Multiaddr>& addrs, const std::string& part) {
  return std::any_of(addrs.begin(), addrs.end(), [&](const Multiaddr& a) {
    return a.ToString().find(part) != std::string::npos;
  });
}

TEST(NatMap, MappedAddressesFollowTheGatewayAndGoOnClose) {
  testing::Loop loop;
  HostOptions ho;
  ho.ListenAddrs = Parse({"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"});
  ho.EnableQUIC = true;
  auto host = Host::New(loop.ioc(), ho);
  auto router = std::make_shared<FakeRouter>();
  // The TCP port number is held outside, so the mapper must take another external port.
  uint16_t tcp_port = 0;
  for (const auto& a : host->ListenAddrs())
    if (auto v = a.ValueFor(mf::kP_TCP)) tcp_port = static_cast<uint16_t>(std::stoi(*v));
  router->taken.insert(tcp_port);

  std::atomic<int> updates{0};
  auto sub = host->Events().SubscribeTo<EvtLocalAddressesUpdated>(
      [&](const EvtLocalAddressesUpdated&) { updates++; });
  Options o;
  o.Lease = 1s;  // renewed every half second (the shortest round)
  o.Rediscover = 100ms;
  o.Discover = [router] { return std::make_unique<FakeGateway>(router); };
  auto pm = PortMapper::Start(host, o);

  auto addrs = [&] { return host->Addrs(); };
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return HasAddrWith(addrs(), "/ip4/11.250.0.1/tcp/") && HasAddrWith(addrs(), "/quic-v1");
      },
      10s));
  const std::string taken = "/ip4/11.250.0.1/tcp/" + std::to_string(tcp_port);
  const auto now = addrs();
  EXPECT_FALSE(std::any_of(now.begin(), now.end(), [&](const Multiaddr& a) {
    const std::string t = a.ToString();
    return t == taken || t.rfind(taken + "/", 0) == 0;
  })) << "a taken external port is not claimed";
  EXPECT_EQ(pm->GatewayName(), "fake");
  // The event bus delivers after the address book changed, on its own turn.
  EXPECT_TRUE(testing::Eventually([&] { return updates.load() > 0; }, 10s));

  // The gateway stops renewing the TCP mapping: its address goes, the QUIC one stays.
  {
    std::lock_guard lock(router->mu);
    router->refuse.insert(Proto::kTCP);
  }
  ASSERT_TRUE(
      testing::Eventually([&] { return !HasAddrWith(addrs(), "/ip4/11.250.0.1/tcp/"); }, 10s));
  EXPECT_TRUE(HasAddrWith(addrs(), "/ip4/11.250.0.1/udp/"));

  // The gateway goes away: every mapped address goes; it comes back: they return.
  {
    std::lock_guard lock(router->mu);
    router->refuse.clear();
    router->down = true;
  }
  ASSERT_TRUE(testing::Eventually([&] { return !HasAddrWith(addrs(), "11.250.0.1"); }, 10s));
  EXPECT_EQ(pm->GatewayName(), "");
  {
    std::lock_guard lock(router->mu);
    router->down = false;
  }
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return HasAddrWith(addrs(), "/ip4/11.250.0.1/tcp/") &&
               HasAddrWith(addrs(), "/ip4/11.250.0.1/udp/");
      },
      10s));

  pm->Close();
  EXPECT_FALSE(HasAddrWith(addrs(), "11.250.0.1"));
  {
    std::lock_guard lock(router->mu);
    EXPECT_TRUE(router->live.empty()) << "Close deletes the mappings on the gateway";
    EXPECT_GE(router->unmaps, 2);
  }
  sub.Close();
  host->Close();
}

}  // namespace
}  // namespace libp2p::nat
