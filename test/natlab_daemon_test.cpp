// A daemon behind the NAT lab's router: it maps its TCP and QUIC ports on the router (miniupnpd),
// advertises the mapped addresses, is reached through them by a daemon outside, and deletes the
// mappings when it stops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "test/daemon_proc.h"
#include "test/natlab/natlab.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using velk::testsupport::DaemonProc;
using velk::testsupport::TempDir;
using velktest::InNetns;
using velktest::Lab;

// Polls f (run inside ns, when given) until it holds or limit has passed.
template <class F>
bool WaitFor(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return f();
}

std::string AddrStartingWith(const json& status, const std::string& prefix) {
  for (const auto& a : status.value("listen_addrs", json::array()))
    if (a.is_string() && a.get<std::string>().rfind(prefix, 0) == 0) return a.get<std::string>();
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

}  // namespace
