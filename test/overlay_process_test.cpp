// Two daemons linked by their overlay settings over loopback: the link comes up with its log
// lines on both sides, organisation certificates load from the data folder, and a certificate
// made for another key is refused when the peer presents it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/overlay/org.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "lib/multiformats/peerid.h"
#include "test/daemon_proc.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string keyOf(const DaemonProc& d) {
  auto pk =
      mf::PeerId::Parse(d.GetJSON("/api/status")["peer_id"].get<std::string>()).ExtractPublicKey();
  return pk ? pk->data : "";
}

bool canTUN() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::geteuid() == 0;
}

TEST(OverlayProcess, TwoDaemonsLinkWithOrgCertificates) {
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  // An organisation CA whose key both daemons trust; b also holds a certificate, made for a
  // key that is not b's.
  std::string caPub(32, '\0'), caPriv(64, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(caPub.data()),
                      reinterpret_cast<unsigned char*>(caPriv.data()));
  for (const char* sub : {"a", "b"}) {
    fs::MkdirAll(dir.Join(std::string(sub) + "/orgcerts"), 0700);
    fs::WriteFile(dir.Join(std::string(sub) + "/orgcerts/acme.pub"), HexEncode(caPub) + "\n", 0600);
  }
  overlay::OrgCertificate cert{
      .OrgName = "acme", .MemberKey = std::string(32, 'x'), .Expiry = 4102444800};
  std::string msg = cert.signingPayload();
  cert.Signature.resize(64);
  crypto_sign_detached(reinterpret_cast<unsigned char*>(cert.Signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(caPriv.data()));
  fs::WriteFile(dir.Join("b/orgcerts/acme.cert"), cert.Marshal(), 0600);

  const int port = FreePort();
  DaemonProc a(
      dir, true,
      json{{"overlay", {{"listen_port", port}, {"orgs", {"acme"}}, {"isolation_mode", "strict"}}}},
      "a");
  DaemonProc b(dir, true,
               json{{"overlay",
                     {{"static_peers", {"127.0.0.1:" + std::to_string(port)}},
                      {"isolation_mode", "sideways"}}}},
               "b");
  const std::string ka = keyOf(a), kb = keyOf(b);
  ASSERT_EQ(ka.size(), 32u);
  ASSERT_EQ(kb.size(), 32u);
  const std::string sa = HexEncode(ka.substr(0, 8)), sb = HexEncode(kb.substr(0, 8));
  EXPECT_TRUE(
      b.WaitLog("[overlay] connected outbound: " + sa + "@127.0.0.1:" + std::to_string(port), 20s))
      << b.Log();
  EXPECT_TRUE(a.WaitLog("[overlay] connected inbound: " + sb + "@127.0.0.1:", 20s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("[overlay] org cert verify failed for " + sb +
                            " org=acme: org certificate member key mismatch",
                        10s))
      << a.Log();
  const std::string la = a.Log(), lb = b.Log();
  EXPECT_NE(la.find("[orgcert] loaded trusted CA for org \"acme\""), std::string::npos) << la;
  EXPECT_NE(lb.find("[orgcert] loaded member cert for org \"acme\""), std::string::npos) << lb;
  EXPECT_NE(la.find("[overlay] listening on :" + std::to_string(port)), std::string::npos);
  EXPECT_NE(la.find("[daemon] overlay up  addr=2"), std::string::npos) << la;
  EXPECT_NE(la.find("orgs=[acme]  isolation=strict"), std::string::npos) << la;
  // As root with /dev/net/tun the node gets its TUN device; otherwise the refusal line.
  const bool tun = canTUN();
  if (tun) {
    EXPECT_NE(la.find("[tun] device tarn"), std::string::npos) << la;
    EXPECT_TRUE(a.WaitLog("[daemon] libp2p listening on overlay addr 2", 10s)) << a.Log();
  } else {
    EXPECT_NE(la.find("[daemon] TUN disabled: create TUN: "), std::string::npos) << la;
  }
  EXPECT_NE(lb.find("[daemon] WARN: unknown overlay isolation mode \"sideways\""),
            std::string::npos)
      << lb;
  // The status reply carries the overlay's members and the network object built from the
  // transport and the node (no relay address, loopback-only addresses: nothing to confirm).
  json st;
  EXPECT_TRUE(WaitUntil(
      [&] {
        st = a.GetJSON("/api/status");
        return st.value("overlay_peers", 0) == 1;
      },
      10s))
      << st.dump();
  EXPECT_EQ(st["overlay_address"].get<std::string>().substr(0, 1), "2") << st.dump();
  st = a.GetJSON("/api/status");
  EXPECT_EQ(st["network"], (json{{"tun_device_up", tun},
                                 {"overlay_listen", tun},
                                 {"relay_reservations", 0},
                                 {"reachability_hint", tun ? "overlay (via mesh)" : "unknown"},
                                 {"confirmed_reachable", 0},
                                 {"confirmed_unreachable", 0},
                                 {"confirmed_unknown", 0},
                                 {"prefer_relay", false}}))
      << st.dump();
}

// The overlay peer manager's records live in the daemon's database: a peer address learned by
// overlay peer exchange is there after a stop, and the restarted daemon goes by its stored
// failures (a recent attempt after three failures: the address is not dialled again).
TEST(OverlayProcess, PeerRecordsOutliveARestart) {
  TempDir dir;
  const int port = FreePort();
  const std::string learned = "127.0.0.1:" + std::to_string(port);
  DaemonProc a(dir, true, json{{"overlay", {{"listen_port", port}}}}, "a");
  json sb = {{"overlay", {{"static_peers", {"tcp://" + learned}}}}};
  auto b = std::make_unique<DaemonProc>(dir, true, sb, "b");
  // b tells a the address it dialled, a's own: a learns it (and finds it is itself).
  ASSERT_TRUE(a.WaitLog("[pex] added 1 peers from ", 60s)) << a.Log() << "\n----\n" << b->Log();
  auto stop = [](DaemonProc& d) {
    ::kill(d.pid(), SIGTERM);
    return d.Wait(30s);
  };
  ASSERT_EQ(stop(a), 0) << a.Log();
  b.reset();
  const std::string dbPath = fs::Join(a.data(), "velk.db");
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  {
    auto st = store::New(dbPath);
    auto row = st->DB().QueryRow("SELECT source, consec_fails FROM overlay_peers WHERE address = ?",
                                 learned);
    ASSERT_TRUE(row) << a.Log();
    EXPECT_EQ(row->Text(0), "discovered");
    st->DB().Exec(
        "UPDATE overlay_peers SET consec_fails = 3, last_attempt = ?, total_conns = 7 WHERE "
        "address = ?",
        nowMs, learned);
  }
  const size_t before = a.Log().size();
  a.Spawn(true);
  b = std::make_unique<DaemonProc>(dir, true, sb, "b");
  ASSERT_TRUE(WaitUntil(
      [&] { return a.Log().find("[pex] recv: 1 URIs from ", before) != std::string::npos; }, 60s))
      << a.Log().substr(before);
  Settle(1s);  // an addition would follow the exchange at once
  EXPECT_EQ(a.Log().find("[pex] added", before), std::string::npos) << a.Log().substr(before);
  ASSERT_EQ(stop(a), 0) << a.Log().substr(before);
  auto st = store::New(dbPath);
  auto row = st->DB().QueryRow(
      "SELECT consec_fails, total_conns, last_attempt FROM overlay_peers WHERE address = ?",
      learned);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 3);
  EXPECT_EQ(row->Int(1), 7);
  EXPECT_EQ(row->Int(2), nowMs);
}

TEST(OverlayProcess, OffUnlessConfigured) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  auto st = a.GetJSON("/api/status");
  EXPECT_EQ(a.Log().find("[daemon] overlay up"), std::string::npos) << a.Log();
  for (const char* m : {"overlay_address", "overlay_peers"})
    EXPECT_FALSE(st.contains(m)) << m << " in " << st.dump();
  // The node's network facts stand without the overlay, its members false.
  ASSERT_TRUE(st.contains("network")) << st.dump();
  EXPECT_EQ(st["network"]["tun_device_up"], false);
  EXPECT_EQ(st["network"]["overlay_listen"], false);
}

}  // namespace
}  // namespace velk::testsupport
