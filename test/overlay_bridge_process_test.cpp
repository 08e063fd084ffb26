// Daemons joined by the mesh overlay alone: the path bridge makes their libp2p nodes meet, the
// libp2p transport over the overlay carries gossip and the DHT when TCP between them is
// blocked, and, as root, the TUN devices carry IPv6 between two network namespaces and the
// overlay API serves signed requests there: the routes open to a peer answer, others 403.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/overlay/address.h"
#include "internal/overlay/api.h"
#include "internal/overlay/org.h"
#include "lib/multiformats/peerid.h"
#include "test/daemon_proc.h"
#include "test/netns.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

bool hasPeer(const DaemonProc& d, const std::string& peer) {
  const json list = d.GetJSON("/api/peers");
  for (const auto& p : list["peers"])
    if (p["peer_id"] == peer) return true;
  return false;
}

// A network namespace of this test process alone, with loopback up; false without the right.
bool ownNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return Sh("ip link set lo up") == 0;
}

struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }
  const char* name_;
};

json overlayAt(int port) { return json{{"overlay", {{"listen_port", port}}}}; }
json overlayTo(int port) {
  return json{{"overlay", {{"static_peers", {"tcp://127.0.0.1:" + std::to_string(port)}}}}};
}

TEST(OverlayBridgeProcess, DaemonsLinkedOnlyByTheOverlayMeetOnLibp2p) {
  TempDir dir;
  // Not exactly "1": the experimental transport stays out.
  EnvVar iw("VELK_IWTRANSPORT", "true");
  const int port = FreePort();
  DaemonProc a(dir, true, overlayAt(port), "a");
  DaemonProc b(dir, true, overlayTo(port), "b");
  const std::string pa = peerOf(a), pb = peerOf(b);
  EXPECT_TRUE(WaitUntil([&] { return hasPeer(a, pb) && hasPeer(b, pa); }, 30s))
      << a.Log() << "\n----\n"
      << b.Log();
  // The answering side dials as soon as it has the first exchange; its own exchange back can
  // arrive after the connection is up, so each line gets a moment.
  for (const DaemonProc* d : {&a, &b}) {
    EXPECT_TRUE(d->WaitLog("[overlay/bridge] sent libp2p addrs to ", 10s)) << d->Log();
    EXPECT_TRUE(d->WaitLog("[overlay/bridge] received ", 10s)) << d->Log();
    EXPECT_EQ(d->Log().find("[daemon] iwtransport"), std::string::npos) << d->Log();
  }
  EXPECT_TRUE(a.WaitLog(" via overlay discovery", 10s) || b.WaitLog(" via overlay discovery", 1s))
      << a.Log() << "\n----\n"
      << b.Log();
}

TEST(OverlayBridgeProcess, Libp2pOverTheOverlayWhenTCPIsBlocked) {
  if (!ownNetns()) GTEST_SKIP() << "needs root for a network namespace of its own";
  if (Sh("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
  TempDir dir;
  EnvVar iw("VELK_IWTRANSPORT", "1");
  const int port = FreePort(), p2pA = FreePort(), p2pB = FreePort();
  // The libp2p ports take no TCP at all, on any address: only the overlay link gets through.
  ASSERT_EQ(Sh("nft add table inet velkt && nft add chain inet velkt in '{ type filter hook "
               "input priority 0; }' && nft add rule inet velkt in tcp dport '{ " +
               std::to_string(p2pA) + ", " + std::to_string(p2pB) + " }' drop"),
            0);
  const json pub = {{"force_public", true}};
  json sa = overlayAt(port), sb = overlayTo(port);
  sa.update(pub);
  sb.update(pub);
  sa["listen_addrs"] = {"/ip4/127.0.0.1/tcp/" + std::to_string(p2pA)};
  sb["listen_addrs"] = {"/ip4/127.0.0.1/tcp/" + std::to_string(p2pB)};
  DaemonProc a(dir, true, sa, "a");
  // A name registered before the two meet reaches b only through the DHT.
  HTTPReply reg =
      a.Post("/api/ans/register", json{{"name", "agent://early-bird"}}.dump(), a.Root());
  ASSERT_EQ(reg.status, 200) << reg.body;
  DaemonProc b(dir, true, sb, "b");
  const std::string pa = peerOf(a), pb = peerOf(b);
  ASSERT_TRUE(WaitUntil([&] { return hasPeer(a, pb) && hasPeer(b, pa); }, 40s))
      << a.Log() << "\n----\n"
      << b.Log();
  EXPECT_TRUE(a.WaitLog("[daemon] iwtransport (experimental): listening on /velk-overlay/", 1s));
  json q = b.GetJSON("/api/peers/quality");
  bool mesh = false;
  for (const auto& p : q["peers"])
    if (p["peer_id"] == pa) mesh = p["path_kind"] == "mesh";
  EXPECT_TRUE(mesh) << q.dump();

  HTTPReply viaDHT;
  EXPECT_TRUE(WaitUntil(
      [&] {
        viaDHT = b.Get("/api/ans/resolve?name=early-bird", b.Root());
        return viaDHT.status == 200;
      },
      30s))
      << viaDHT.status << " " << viaDHT.body;
  Settle(2s);  // the gossip mesh forms on the heartbeat
  bool onGossip = false;
  for (int round = 0; round < 5 && !onGossip; round++) {
    a.Post("/api/ans/register", json{{"name", "agent://late-bird"}}.dump(), a.Root());
    onGossip = WaitUntil(
        [&] {
          const json recs = b.GetJSON("/api/ans/records");
          for (const auto& r : recs["records"])
            if (r.value("name", "") == "agent://late-bird") return true;
          return false;
        },
        4s);
  }
  EXPECT_TRUE(onGossip) << b.Log();
}

TEST(OverlayTUNProcess, PingAndSignedAPIBetweenTwoNamespaces) {
  if (!CanTUN()) GTEST_SKIP() << "needs root and /dev/net/tun";
  const std::string tag = std::to_string(::getpid());
  Netns na("velkA" + tag), nb("velkB" + tag);
  if (!na.ok() || !nb.ok()) GTEST_SKIP() << "cannot make network namespaces";
  // One veth pair between them: the overlay link is their only connection.
  ASSERT_EQ(Sh("ip link add va" + tag + " type veth peer name vb" + tag + " && ip link set va" +
               tag + " netns " + na.name() + " && ip link set vb" + tag + " netns " + nb.name()),
            0);
  ASSERT_EQ(
      Sh("ip -n " + na.name() + " addr add 10.77.0.1/24 dev va" + tag + " && ip -n " + na.name() +
         " link set va" + tag + " up && ip -n " + na.name() + " link set lo up && ip -n " +
         nb.name() + " addr add 10.77.0.2/24 dev vb" + tag + " && ip -n " + nb.name() +
         " link set vb" + tag + " up && ip -n " + nb.name() + " link set lo up"),
      0);
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  // b's key is known before it starts, so that it can hold a membership certificate of the
  // organisation acme, whose CA key a trusts.
  const identity::Identity idB = identity::Generate();
  idB.Save(dir.Join("b/velk/identity.json"));
  std::string caPub(32, '\0'), caPriv(64, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(caPub.data()),
                      reinterpret_cast<unsigned char*>(caPriv.data()));
  overlay::OrgCertificate cert{
      .OrgName = "acme", .MemberKey = idB.PublicKey, .Expiry = 4102444800, .Signature = ""};
  const std::string msg = cert.signingPayload();
  cert.Signature.resize(64);
  crypto_sign_detached(reinterpret_cast<unsigned char*>(cert.Signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(caPriv.data()));
  fs::MkdirAll(dir.Join("a/orgcerts"), 0700);
  fs::MkdirAll(dir.Join("b/orgcerts"), 0700);
  fs::WriteFile(dir.Join("a/orgcerts/acme.pub"), HexEncode(caPub), 0600);
  fs::WriteFile(dir.Join("b/orgcerts/acme.cert"), cert.Marshal(), 0600);
  const int port = 47000 + ::getpid() % 1000;
  json settingsA = overlayAt(port);
  settingsA["overlay"]["orgs"] = {"acme"};
  auto a = na.In([&] { return std::make_unique<DaemonProc>(dir, true, settingsA, "a"); });
  auto b = nb.In([&] {
    return std::make_unique<DaemonProc>(
        dir, true,
        json{{"overlay", {{"static_peers", {"tcp://10.77.0.1:" + std::to_string(port)}}}}}, "b");
  });
  json sa = na.In([&] { return a->GetJSON("/api/status"); });
  json sb = nb.In([&] { return b->GetJSON("/api/status"); });
  const std::string addrA = sa["overlay_address"], addrB = sb["overlay_address"];
  EXPECT_TRUE(
      a->WaitLog("[daemon] overlay REST API on [" + addrA + "]:3998 (JWS-authenticated)", 20s))
      << a->Log();
  EXPECT_TRUE(b->WaitLog("[daemon] libp2p listening on overlay addr " + addrB, 20s)) << b->Log();
  EXPECT_TRUE(a->WaitLog("[overlay] verified org cert: ", 20s)) << a->Log();
  EXPECT_TRUE(nb.In([&] { return b->GetJSON("/api/status")["network"]["tun_device_up"]; }));
  ASSERT_TRUE(b->WaitLog("[overlay] connected outbound: ", 20s)) << b->Log();

  bool pinged = WaitUntil(
      [&] { return nb.In([&] { return Sh("ping -6 -c 1 -W 2 " + addrA + " >/dev/null") == 0; }); },
      30s);
  EXPECT_TRUE(pinged) << a->Log() << "\n----\n" << b->Log();

  // The overlay API of a, asked from b's namespace: the source is b's overlay address.
  const identity::Identity stranger = identity::Generate();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto bearer = [&](const identity::Identity& id, const std::string& path, int64_t ts) {
    return "Bearer " + overlay::SignOverlayRequest(id.PrivateKey, id.DID, "GET", path, ts);
  };
  const std::string card = "/.well-known/agent-card.json";
  const std::string once = bearer(idB, card, now);
  const std::string peers = bearer(idB, "/api/peers", now);
  struct Case {
    std::string name, path, auth;
    int status;
    std::string text;
  } cases[] = {
      {"open status", "/api/status", "", 200, ""},
      {"no signature", "/api/peers", "", 401,
       "overlay API requires JWS authentication (Authorization: Bearer <jws>)"},
      {"signed, open scope", card, once, 200, ""},
      {"replayed", card, once, 401, "JWS already used"},
      {"stale", card, bearer(idB, card, now - 400), 401,
       "timestamp outside 5-minute window (CIS-06 §3.6)"},
      {"another source", card, bearer(stranger, card, now), 403,
       "source IP does not match signer's overlay address"},
      {"signed, the peers", "/api/peers", peers, 200, ""},
      {"the peers, replayed", "/api/peers", peers, 401, "JWS already used"},
      {"signed, a route not open", "/api/tasks/board", bearer(idB, "/api/tasks/board", now), 403,
       "route not open to overlay peers: GET /api/tasks/board"},
      {"signed, an organisation it is no member of", "/api/org/globex/members",
       bearer(idB, "/api/org/globex/members", now), 403, "route not open to overlay peers"},
      // Past the guard the front door routes it (no organisation of that name here: 404).
      {"signed, its organisation's members", "/api/org/acme/members",
       bearer(idB, "/api/org/acme/members", now), 404, ""},
      {"a stranger, that organisation", "/api/org/acme/members",
       bearer(stranger, "/api/org/acme/members", now), 403, "source IP does not match"},
  };
  HTTPReply first;
  ASSERT_TRUE(WaitUntil(
      [&] {
        first = nb.In([&] { return OverlayHTTP(addrA, 3998, "GET", "/api/status"); });
        return first.status == 200;
      },
      20s))
      << first.status << a->Log();
  for (const auto& c : cases) {
    HTTPReply r = nb.In([&] { return OverlayHTTP(addrA, 3998, "GET", c.path, c.auth); });
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const json body = json::parse(r.body, nullptr, false);
    const std::string text = body.is_object() && body.contains("message")
                                 ? body["message"].get<std::string>()
                                 : (body.is_object() ? body.value("error", r.body) : r.body);
    EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << r.body;
    if (c.name == "no signature")
      EXPECT_EQ(r.headers["www-authenticate"], "Bearer realm=\"velk-overlay\"");
    if (c.name == "signed, the peers") EXPECT_TRUE(body.contains("peers")) << r.body;
  }
  na.In([&] { a.reset(); });
  nb.In([&] { b.reset(); });
}

}  // namespace
}  // namespace velk::testsupport
