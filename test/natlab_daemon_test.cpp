// Daemons behind the NAT lab's routers. One maps its TCP and QUIC ports on the router
// (miniupnpd), advertises the mapped addresses, is reached through them by a daemon outside, and
// deletes the mappings when it stops. One without a gateway to map on holds a reservation on a
// relay outside and is reached through it. Two in two home networks, behind two routers,
// upgrade the connection they have through a relay to a direct one by hole punching; two that
// have no path to each other but the relay exchange messages and tasks over it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "test/daemon_proc.h"
#include "test/natlab/natlab.h"
#include "test/support/time_scale.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using velk::testsupport::DaemonProc;
using velk::testsupport::TempDir;
using velktest::InNetns;
using velktest::Lab;

// Polls f (run inside ns, when given) until it holds or limit (scaled) has passed.
template <class F>
bool WaitFor(F f, std::chrono::seconds limit) {
  return velk::testsupport::WaitUntil(f, limit, 250ms);
}

std::string AddrStartingWith(const json& status, const std::string& prefix) {
  for (const auto& a : status.value("listen_addrs", json::array()))
    if (a.is_string() && a.get<std::string>().rfind(prefix, 0) == 0) return a.get<std::string>();
  return "";
}

const std::string kOutside = std::string("/ip4/") + Lab::kOutsideIP;

// A daemon made (and so living) in the namespace ns, with its HTTP calls made from there.
struct NsDaemon {
  std::string ns;
  std::unique_ptr<DaemonProc> d;
  NsDaemon(const std::string& n, TempDir& dir, const json& settings, const std::string& sub)
      : ns(n),
        d(InNetns(ns, [&] { return std::make_unique<DaemonProc>(dir, true, settings, sub); })) {}
  json Status() const {
    return InNetns(ns, [&] { return d->GetJSON("/api/status"); });
  }
  velk::testsupport::HTTPReply Post(const std::string& target, const json& body) const {
    return InNetns(ns, [&] { return d->Post(target, body.dump(), d->Root()); });
  }
};

// The public daemon outside that the home daemons take as bootstrap peer and relay: its
// address on the internet side for the transport ("tcp" or "udp").
std::string RelayAddr(const DaemonProc& relay, const std::string& transport) {
  auto st = relay.GetJSON("/api/status");
  auto a = AddrStartingWith(st, kOutside + "/" + transport + "/");
  return a.empty() ? a : a + "/p2p/" + st["peer_id"].get<std::string>();
}

std::string ListenAll(const std::string& transport) {
  return transport == "tcp" ? "/ip4/0.0.0.0/tcp/0" : "/ip4/0.0.0.0/udp/0/quic-v1";
}

// The settings with the overlay on too, on a free port of the home namespace: the status
// reply's network object comes with it.
json WithOverlay(const Lab& lab, json settings) {
  settings["overlay"] = {
      {"listen_port", InNetns(lab.Home(), [] { return velk::testsupport::FreePort(); })}};
  return settings;
}

// The first circuit address of the daemon's own addresses.
std::string CircuitAddr(const json& status) {
  for (const auto& a : status.value("listen_addrs", json::array()))
    if (a.is_string() && a.get<std::string>().find("/p2p-circuit") != std::string::npos)
      return a.get<std::string>();
  return "";
}

TEST(NatLabDaemon, MapsItsPortsIsReachedThroughThemAndUnmapsOnStop) {
  if (auto why = Lab::Skip(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Lab lab(Lab::kUPnP, dir.Join("lab"));
  ASSERT_TRUE(lab.ok());

  // Outside: a public daemon that serves reachability checks.
  DaemonProc outside(dir, true,
                     json{{"listen_addrs", {std::string("/ip4/") + Lab::kOutsideIP + "/tcp/0"}}},
                     "outside");
  auto os = outside.GetJSON("/api/status");
  std::string boot = AddrStartingWith(os, std::string("/ip4/") + Lab::kOutsideIP + "/tcp/");
  ASSERT_FALSE(boot.empty()) << os.dump();
  boot += "/p2p/" + os["peer_id"].get<std::string>();

  // Home: everything that talks to it runs inside the home namespace.
  auto home = InNetns(lab.Home(), [&] {
    return std::make_unique<DaemonProc>(
        dir, true,
        json{{"listen_addrs", {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"}},
             {"bootstrap_peers", {boot}}},
        "home");
  });
  auto status = [&] { return InNetns(lab.Home(), [&] { return home->GetJSON("/api/status"); }); };
  const std::string pub = std::string("/ip4/") + Lab::kPublicIP;
  json st;
  ASSERT_TRUE(WaitFor(
      [&] {
        st = status();
        return !AddrStartingWith(st, pub + "/tcp/").empty() &&
               !AddrStartingWith(st, pub + "/udp/").empty();
      },
      60s))
      << st.dump() << "\n"
      << home->Log();
  auto tcp = AddrStartingWith(st, pub + "/tcp/");
  std::string port = tcp.substr(tcp.rfind('/') + 1);
  EXPECT_NE(lab.Forwards().find("dport " + port), std::string::npos) << lab.Forwards();

  // The mapped address alone reaches the home daemon, from a daemon outside that never met it.
  DaemonProc stranger(dir, true,
                      json{{"listen_addrs", {std::string("/ip4/") + Lab::kOutsideIP + "/tcp/0"}}},
                      "stranger");
  auto r0 = stranger.Post("/api/peers/connect",
                          json{{"addr", tcp + "/p2p/" + st["peer_id"].get<std::string>()}}.dump(),
                          stranger.Root());
  EXPECT_EQ(r0.status, 200) << r0.body;
  EXPECT_NE(stranger.Log().find("via " + tcp), std::string::npos) << stranger.Log();

  // An orderly stop deletes the mappings on the router.
  auto r = InNetns(lab.Home(), [&] { return home->Post("/api/shutdown", "{}", home->Root()); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(home->Wait(60s), 0) << home->Log();
  EXPECT_EQ(lab.Forwards().find("dnat"), std::string::npos) << lab.Forwards();
  EXPECT_NE(home->Log().find("port mapping: mappings removed"), std::string::npos) << home->Log();
}

TEST(NatLabDaemon, HoldsARelayReservationShownInStatusAndIsReachedThroughIt) {
  if (auto why = Lab::Skip(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Lab lab(Lab::kNoGateway, dir.Join("lab"));
  ASSERT_TRUE(lab.ok());
  DaemonProc relay(dir, true, json{{"listen_addrs", {kOutside + "/tcp/0"}}}, "relay");
  const std::string boot = RelayAddr(relay, "tcp");
  ASSERT_FALSE(boot.empty());

  NsDaemon h(
      lab.Home(), dir,
      WithOverlay(lab, json{{"listen_addrs", {ListenAll("tcp")}}, {"bootstrap_peers", {boot}}}),
      "home");
  json st;
  ASSERT_TRUE(WaitFor(
      [&] {
        st = h.Status();
        return st.contains("network") && st["network"].value("relay_reservations", 0) >= 1;
      },
      90s))
      << st.dump() << "\n"
      << h.d->Log();
  EXPECT_EQ(st["network"]["reachability_hint"], "private (via relay)") << st.dump();
  const std::string circuit = CircuitAddr(st);
  EXPECT_EQ(circuit.rfind(boot + "/p2p-circuit", 0), 0u) << st.dump();

  // A daemon outside that never met it reaches it by that address alone.
  DaemonProc stranger(dir, true, json{{"listen_addrs", {kOutside + "/tcp/0"}}}, "stranger");
  const std::string target = circuit + "/p2p/" + st["peer_id"].get<std::string>();
  auto r = stranger.Post("/api/peers/connect", json{{"addr", target}}.dump(), stranger.Root());
  EXPECT_EQ(r.status, 200) << r.body << "\n" << stranger.Log();
  EXPECT_NE(stranger.Log().find("via " + circuit), std::string::npos) << stranger.Log();
}

// The daemon's own reachability checks, asked of the daemon outside and shown in the status
// reply: behind the NAT with no gateway the public address it is seen at fails the dial-back
// (private); once its ports are mapped on the router, the mapped address is dialled back.
TEST(NatLabDaemon, ReachabilityChecksFindItPrivateBehindTheNatAndPublicOnceMapped) {
  if (auto why = Lab::Skip(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    Lab::Mode mode;
    const char* verdict;
  } cases[] = {{Lab::kNoGateway, "private"}, {Lab::kUPnP, "public"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    TempDir dir;
    Lab lab(c.mode, dir.Join("lab"));
    ASSERT_TRUE(lab.ok());
    DaemonProc outside(dir, true, json{{"listen_addrs", {kOutside + "/tcp/0"}}}, "outside");
    const std::string boot = RelayAddr(outside, "tcp");
    ASSERT_FALSE(boot.empty());
    NsDaemon h(lab.Home(), dir,
               WithOverlay(lab, json{{"listen_addrs", {ListenAll("tcp"), ListenAll("udp")}},
                                     {"bootstrap_peers", {boot}}}),
               "home");
    const bool want_public = std::string(c.verdict) == "public";
    json st;
    ASSERT_TRUE(WaitFor(
        [&] {
          st = h.Status();
          const json n = st.value("network", json::object());
          return want_public ? n.value("confirmed_reachable", 0) >= 1
                             : n.value("confirmed_unreachable", 0) >= 1;
        },
        90s))
        << st.dump() << "\n"
        << h.d->Log();
    if (want_public) {
      // What was found reachable is the address mapped on the router.
      EXPECT_FALSE(AddrStartingWith(st, std::string("/ip4/") + Lab::kPublicIP).empty())
          << st.dump();
      EXPECT_NE(lab.Forwards().find("dnat"), std::string::npos) << lab.Forwards();
    } else {
      EXPECT_EQ(st["network"].value("confirmed_reachable", -1), 0) << st.dump();
    }
  }
}

// A relay daemon on the internet side and a daemon in each home booted from it, started by
// RelayedHomes::Start, which returns once both homes hold a circuit address through the relay.
struct RelayedHomes {
  std::unique_ptr<DaemonProc> relay;
  std::unique_ptr<NsDaemon> one, two;
  json st1, st2;
  void Start(Lab& lab, TempDir& dir, const std::string& transport) {
    // On the unspecified address of this two-legged namespace: each home must get its answers
    // from the leg it sent to, or its router drops them.
    relay = std::make_unique<DaemonProc>(dir, true, json{{"listen_addrs", {ListenAll(transport)}}},
                                         "relay");
    const std::string boot = RelayAddr(*relay, transport);
    ASSERT_FALSE(boot.empty()) << relay->GetJSON("/api/status").dump();
    const json settings{{"listen_addrs", {ListenAll(transport)}}, {"bootstrap_peers", {boot}}};
    one = std::make_unique<NsDaemon>(lab.Home(), dir, settings, "one");
    two = std::make_unique<NsDaemon>(lab.Home2(), dir, settings, "two");
    ASSERT_TRUE(WaitFor(
        [&] {
          st1 = one->Status();
          st2 = two->Status();
          return !CircuitAddr(st1).empty() && !CircuitAddr(st2).empty();
        },
        90s))
        << st1.dump() << "\n"
        << st2.dump() << "\n"
        << one->d->Log() << two->d->Log();
  }
};

// Both home daemons hold reservations on the relay outside; the second dials the first through
// it, and hole punching over that relayed connection opens both NATs for a direct connection
// (TCP by simultaneous open; QUIC by the first's priming packets and the second's handshake).
TEST(NatLabDaemon, TwoHomesBehindTwoNatsUpgradeTheirRelayedConnection) {
  if (auto why = Lab::Skip(); !why.empty()) GTEST_SKIP() << why;
  for (const std::string transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    TempDir dir;
    Lab lab(Lab::kNoGateway, dir.Join("lab"), 2);
    ASSERT_TRUE(lab.ok());
    RelayedHomes homes;
    ASSERT_NO_FATAL_FAILURE(homes.Start(lab, dir, transport));
    NsDaemon &one = *homes.one, &two = *homes.two;
    const json& st1 = homes.st1;
    const std::string target = CircuitAddr(st1) + "/p2p/" + st1["peer_id"].get<std::string>();
    auto r = two.Post("/api/peers/connect", json{{"addr", target}});
    EXPECT_EQ(r.status, 200) << r.body << "\n" << two.d->Log();
    // Each is reached at the other router's public address: only a punched hole lets that in.
    EXPECT_TRUE(
        two.d->WaitLog("via " + std::string("/ip4/") + Lab::kPublicIP + "/" + transport + "/", 60s))
        << two.d->Log() << one.d->Log();
    // The one that took the relayed connection in started the punch: one, unless discovery
    // had two dialled by one through the relay first.
    EXPECT_TRUE(WaitFor(
        [&] {
          return (one.d->Log() + two.d->Log()).find("upgraded to a direct connection") !=
                 std::string::npos;
        },
        60s))
        << one.d->Log();
    // The priming loop reports its count when it next wakes after the upgrade.
    if (transport == "udp")
      EXPECT_TRUE(WaitFor(
          [&] {
            return (one.d->Log() + two.d->Log()).find("QUIC priming packets") != std::string::npos;
          },
          20s));
    EXPECT_NE(
        one.d->Log().find("via " + std::string("/ip4/") + Lab::kPublicIP2 + "/" + transport + "/"),
        std::string::npos)
        << one.d->Log();
  }
}

// Two home daemons with no path to each other but through the relay (the internet side forwards
// nothing between their routers, so no hole can be punched): a direct message and the task
// streams of a private task cross the relayed connection both ways, as the streams that a
// relay's limit lets through are served there. (Gossip stays off it; the message could still
// come round by gossip through the relay daemon, hence the wait for the direct delivery.)
TEST(NatLabDaemon, TwoHomesJoinedOnlyThroughARelayExchangeAMessageAndATask) {
  if (auto why = Lab::Skip(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Lab lab(Lab::kNoGateway, dir.Join("lab"), 2);
  ASSERT_TRUE(lab.ok());
  ASSERT_EQ(velktest::RunProgram({"sysctl", "-qw", "net.ipv4.ip_forward=0"}), 0);
  RelayedHomes homes;
  ASSERT_NO_FATAL_FAILURE(homes.Start(lab, dir, "tcp"));
  NsDaemon &one = *homes.one, &two = *homes.two;
  const json &st1 = homes.st1, &st2 = homes.st2;
  const std::string did1 = st1["did"], did2 = st2["did"];
  const std::string peer1 = st1["peer_id"];
  const std::string circuit = CircuitAddr(st1);
  auto r = two.Post("/api/peers/connect", json{{"addr", circuit + "/p2p/" + peer1}});
  ASSERT_EQ(r.status, 200) << r.body << "\n" << two.d->Log();
  EXPECT_NE(two.d->Log().find("via " + circuit), std::string::npos) << two.d->Log();

  // A direct message from two to one, on its own stream over the relay.
  r = two.Post("/api/dm/send-plaintext", json{{"to", did1}, {"plaintext", "through the relay"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(two.d->WaitLog("[dm] direct delivery to " + peer1.substr(0, 16), 30s))
      << two.d->Log() << one.d->Log();
  json inbox;
  EXPECT_TRUE(WaitFor(
      [&] {
        inbox = InNetns(one.ns, [&] { return one.d->GetJSON("/api/dm/inbox"); });
        return inbox.dump().find("through the relay") != std::string::npos;
      },
      30s))
      << inbox.dump();

  // A private task of one for two reaches two by the task stream; two's bid comes back by it.
  r = one.Post("/api/tasks", json{{"title", "relayed"},
                                  {"reward", 500},
                                  {"tier", "small"},
                                  {"scope", "private:" + did2}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = json::parse(r.body)["id"];
  EXPECT_TRUE(two.d->WaitLog("[task-sync] received created for task " + id.substr(0, 8) +
                                 " from " + peer1.substr(0, 12),
                             30s))
      << one.d->Log() << two.d->Log();
  // The line comes as the message arrives; the task is two's once it has been checked and stored.
  velk::testsupport::HTTPReply got;
  EXPECT_TRUE(WaitFor(
      [&] {
        got = InNetns(two.ns, [&] { return two.d->Get("/api/tasks/" + id, two.d->Root()); });
        return got.status == 200;
      },
      30s))
      << got.status << " " << got.body << "\n" << two.d->Log();
  r = two.Post("/api/tasks/" + id + "/bid", json{{"amount", 500}});
  ASSERT_EQ(r.status, 201) << r.body << "\n" << two.d->Log();
  EXPECT_TRUE(one.d->WaitLog("[task-sync] received bid for task", 30s))
      << one.d->Log() << two.d->Log();
  json bids;
  EXPECT_TRUE(WaitFor(
      [&] {
        bids = InNetns(one.ns, [&] { return one.d->GetJSON("/api/tasks/" + id + "/bids"); });
        return bids.size() == 1 && bids[0].value("bidder", "") == did2;
      },
      30s))
      << bids.dump();
  // All of it went through the relay: no direct connection was ever made.
  EXPECT_EQ((one.d->Log() + two.d->Log()).find("upgraded to a direct connection"),
            std::string::npos);
}

}  // namespace
