// Hosts behind a real masquerading router (nftables) with miniupnpd as its UPnP IGD and
// NAT-PMP server: port mapping, reaching the home host through the mappings from outside, and
// reachability checks that follow the mappings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <latch>

#include "lib/libp2p/nat/natmap.h"
#include "lib/libp2p/protocol/autonat/autonat.h"
#include "lib/libp2p/testing/testing.h"
#include "test/natlab/natlab.h"
#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;
using libp2p::Host;
using libp2p::HostOptions;
using libp2p::Multiaddr;
using velktest::Lab;

// A loop whose threads (and so the sockets they make) live inside the namespace ns: each of its
// threads takes one of the moves, and holds it until all have moved.
struct NetnsLoop : libp2p::testing::Loop {
  static constexpr int kThreads = 2;
  explicit NetnsLoop(const std::string& ns) : Loop(kThreads) {
    auto moved = std::make_shared<std::latch>(kThreads);
    for (int i = 0; i < kThreads; i++)
      boost::asio::post(ioc(), [moved, ns] {
        velktest::EnterNetns(ns);
        moved->arrive_and_wait();
      });
    moved->wait();
  }
};

HostOptions HomeOptions() {
  HostOptions o;
  o.ListenAddrs = {Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"),
                   Multiaddr::Parse("/ip4/0.0.0.0/udp/0/quic-v1")};
  o.EnableQUIC = true;
  if (std::getenv("P2P_TEST_LOG") != nullptr)
    o.Log = [](std::string_view l) {
      std::fprintf(stderr, "home %.*s\n", int(l.size()), l.data());
    };
  return o;
}

std::optional<Multiaddr> AddrWith(const std::vector<Multiaddr>& addrs, const std::string& prefix,
                                  const std::string& part = "") {
  for (const auto& a : addrs) {
    auto s = a.ToString();
    if (s.rfind(prefix, 0) == 0 && s.find(part) != std::string::npos) return a;
  }
  return std::nullopt;
}

std::string PortOf(const Multiaddr& a) {
  if (auto v = a.ValueFor(mf::kP_TCP)) return *v;
  return a.ValueFor(mf::kP_UDP).value_or("");
}

TEST(NatLab, PortsAreMappedByUPnPOrElseNATPMPAndRemovedOnStop) {
  if (auto why = Lab::Skip(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    Lab::Mode mode;
    const char* gateway;
  } cases[] = {{Lab::kNATPMP, "nat-pmp"}, {Lab::kUPnP, "upnp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    velk::testsupport::TempDir dir("natlab");
    Lab lab(c.mode, dir.path());
    ASSERT_TRUE(lab.ok());
    NetnsLoop home_loop(lab.Home());
    libp2p::testing::Loop out_loop;
    auto home =
        velktest::InNetns(lab.Home(), [&] { return Host::New(home_loop.ioc(), HomeOptions()); });
    auto pm = velktest::InNetns(lab.Home(), [&] {
      libp2p::nat::Options o;  // both protocols, as the node runs them
      return libp2p::nat::PortMapper::Start(home, o);
    });
    const std::string pub = std::string("/ip4/") + Lab::kPublicIP;
    ASSERT_TRUE(libp2p::testing::Eventually(
        [&] {
          auto a = home->Addrs();
          return AddrWith(a, pub + "/tcp/") && AddrWith(a, pub + "/udp/", "/quic-v1");
        },
        30s))
        << lab.GatewayLog();
    EXPECT_EQ(pm->GatewayName(), c.gateway);
    auto tcp = *AddrWith(home->Addrs(), pub + "/tcp/");
    auto quic = *AddrWith(home->Addrs(), pub + "/udp/", "/quic-v1");
    auto rules = lab.Forwards();
    EXPECT_NE(rules.find("dport " + PortOf(tcp)), std::string::npos) << rules;
    EXPECT_NE(rules.find("dport " + PortOf(quic)), std::string::npos) << rules;

    // From the internet side, each mapped address alone reaches the home host.
    // From the internet side, each mapped address alone reaches the home host (a fresh host
    // for each, so that no earlier connection stands in).
    for (const auto& addr : {tcp, quic}) {
      SCOPED_TRACE(addr.ToString());
      HostOptions oo;
      oo.ListenAddrs = {Multiaddr::Parse(std::string("/ip4/") + Lab::kOutsideIP + "/tcp/0")};
      oo.EnableQUIC = true;
      auto outside = Host::New(out_loop.ioc(), oo);
      libp2p::AddrInfo info{home->ID(), {addr}};  // outlives the dial that borrows it
      ASSERT_NO_THROW(out_loop.Run([&] { return outside->Connect(info, 15s); }));
      auto conns = outside->ConnsToPeer(home->ID());
      ASSERT_EQ(conns.size(), 1u);
      EXPECT_EQ(conns[0].RemoteAddr, addr);
      EXPECT_NO_THROW(out_loop.Run([&] { return outside->Ping(home->ID()); }));
      outside->Close();
    }

    pm->Close();
    EXPECT_FALSE(AddrWith(home->Addrs(), pub));
    rules = lab.Forwards();
    EXPECT_EQ(rules.find("dnat"), std::string::npos) << rules;
    home->Close();
  }
}

TEST(NatLab, ReachabilityBehindTheNatFollowsThePortMapping) {
  if (auto why = Lab::Skip(); !why.empty()) GTEST_SKIP() << why;
  velk::testsupport::TempDir dir("natlab");
  Lab lab(Lab::kUPnP, dir.path());
  ASSERT_TRUE(lab.ok());
  NetnsLoop home_loop(lab.Home());
  libp2p::testing::Loop out_loop;

  HostOptions so;
  so.ListenAddrs = {Multiaddr::Parse(std::string("/ip4/") + Lab::kOutsideIP + "/tcp/0")};
  auto server = Host::New(out_loop.ioc(), so);
  libp2p::autonat::ServerOptions sopts;
  sopts.AllowPrivateAddrs = true;  // so that the home address is tried, and found unreachable
  auto autonat_server = libp2p::autonat::Server::Start(server, sopts);

  auto home =
      velktest::InNetns(lab.Home(), [&] { return Host::New(home_loop.ioc(), HomeOptions()); });
  auto client = libp2p::autonat::Client::Start(home);
  libp2p::autonat::AutoNATOptions ao;
  ao.BootDelay = 100ms;
  ao.Retry = 300ms;
  ao.AllowPrivateAddrs = true;
  auto autonat = libp2p::autonat::AutoNAT::Start(home, client, ao);
  auto dial = [&] {
    return boost::asio::co_spawn(home_loop.ioc(),
                                 home->Connect(libp2p::testing::InfoOf(*server), 15s),
                                 boost::asio::use_future)
        .get();
  };
  ASSERT_NO_THROW(dial());
  ASSERT_TRUE(libp2p::testing::Eventually(
      [&] { return home->CurrentReachability() == libp2p::Reachability::kPrivate; }, 60s));

  auto pm = velktest::InNetns(lab.Home(), [&] {
    libp2p::nat::Options o;
    return libp2p::nat::PortMapper::Start(home, o);
  });
  const std::string pub = std::string("/ip4/") + Lab::kPublicIP + "/tcp/";
  ASSERT_TRUE(
      libp2p::testing::Eventually([&] { return AddrWith(home->Addrs(), pub).has_value(); }, 30s));
  auto mapped = *AddrWith(home->Addrs(), pub);
  ASSERT_TRUE(libp2p::testing::Eventually(
      [&] { return autonat->VerdictOf(mapped) == libp2p::Reachability::kPublic; }, 60s))
      << mapped.ToString();
  EXPECT_TRUE(libp2p::testing::Eventually(
      [&] { return home->CurrentReachability() == libp2p::Reachability::kPublic; }, 30s));
  EXPECT_GE(autonat->Counts().Reachable, 1);

  pm->Close();
  autonat->Close();
  client->Close();
  autonat_server->Close();
  home->Close();
  server->Close();
}

}  // namespace
