// Two daemons linked by their overlay settings over loopback: the link comes up with its log
// lines on both sides, organisation certificates load from the data folder, and a certificate
// made for another key is refused when the peer presents it; the peer records outlive a
// restart; a flood from fresh keys over one link stays within the daemon's bounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/overlay/bridge.h"
#include "internal/overlay/handshake.h"
#include "internal/overlay/org.h"
#include "internal/overlay/stream.h"
#include "internal/overlay/testutil.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "lib/mesh/testseal.h"
#include "lib/mesh/wire.h"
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

// One link into a daemon carries sealed packets from 10,000 fresh keys, each a signed address
// exchange of its own key: the daemon takes them with its memory bounded, dials and answers
// within its budgets, stays answering, and keeps its linked peer.
TEST(OverlayProcess, FloodFromFreshKeysOverALink) {
  TempDir dir;
  const int port = FreePort();
  // Repeated log lines are let through every second, so that the marker below shows soon after
  // it was handled.
  std::optional<SmallQuarantine> small(std::in_place);
  DaemonProc a(
      dir, true,
      json{{"overlay", {{"listen_port", port}}}, {"limits", {{"log_repeat_interval_seconds", 1}}}},
      "a");
  small.reset();
  DaemonProc b(dir, true,
               json{{"overlay", {{"static_peers", {"tcp://127.0.0.1:" + std::to_string(port)}}}}},
               "b");
  const std::string ka = keyOf(a), kb = keyOf(b);
  ASSERT_EQ(ka.size(), 32u);
  ASSERT_TRUE(a.WaitLog("[overlay] connected inbound: " + HexEncode(kb.substr(0, 8)), 20s))
      << a.Log();
  // The flooding link comes from another loopback address: one host may connect once in 2 s.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  auto link = overlay::NewSocketStream(fd);
  const auto hs = overlay::overlayHandshake(*link, overlay::testutil::NewKey(), 0, "", {}, {});
  ASSERT_EQ(hs.PeerKey, ka);
  std::thread drain([&] {
    char buf[4096];
    try {
      while (link->Read(buf, sizeof buf) > 0) {
      }
    } catch (const std::exception&) {
    }
  });
  auto exchangeOf = [](const mesh::testing::Sealer& s, int i) {
    const std::string pid = mf::PeerId::FromEd25519PublicKey(s.pub).ToString();
    const std::vector<std::string> addrs{"/ip4/127.0.0.1/tcp/" + std::to_string(1 + i % 1000)};
    const std::string text = overlay::addrExchangeSigningText(pid, addrs);
    std::string sig(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         reinterpret_cast<const unsigned char*>(s.priv.data()));
    return "\x03" + json{{"pid", pid}, {"addrs", addrs}, {"sig", HexEncode(sig)}}.dump();
  };
  constexpr int kKeys = 10000;
  std::string flood = mesh::wire::Frame(mesh::wire::EncodeHello());
  for (int i = 0; i < kKeys; ++i) {
    const mesh::testing::Sealer s;
    flood += s.Frame(ka, exchangeOf(s, i));
  }
  const long before = ProcStatusKB(a.pid(), "VmRSS");
  const auto start = std::chrono::steady_clock::now();
  link->Write(flood.data(), flood.size());
  // Everything sent before it on the link has been handled once a marker's exchange is.
  const mesh::testing::Sealer marker;
  const std::string markerLine =
      "[overlay/bridge] received 1 libp2p addrs from " + HexEncode(marker.pub.substr(0, 8));
  bool handled = false;
  for (int i = 0; i < 120 && !handled; ++i) {
    const std::string m = marker.Frame(ka, exchangeOf(marker, 0));
    link->Write(m.data(), m.size());
    handled = a.WaitLog(markerLine, 1s);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = ProcStatusKB(a.pid(), "VmRSS");
  ASSERT_TRUE(handled) << a.Log().substr(a.Log().size() > 4000 ? a.Log().size() - 4000 : 0);
  std::cout << "[ RSS      ] daemon before the flood " << before << " kB, after " << after
            << " kB (" << seconds << " s)\n";
  RecordProperty("rss_before_kb", static_cast<int>(before));
  RecordProperty("rss_after_kb", static_cast<int>(after));
  const std::string log = a.Log();
  // Lines of a kind written, and those the log's repeat limit counted instead.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("[log] ")) {
        if (l.find(": " + text) != std::string::npos) n += std::stoul(l.substr(6));
      } else if (l.find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  std::cout << "[ FLOOD    ] exchanges taken " << count("[overlay/bridge] received ") << ", dials "
            << count("[overlay/bridge] libp2p connect") << ", answers "
            << count("[overlay/bridge] sent libp2p addrs to ") << "\n";
  // The budgets: 10 dials and 20 answers a second, after a burst of twice that.
  EXPECT_LE(count("[overlay/bridge] libp2p connect"), static_cast<size_t>(20 + 10 * (seconds + 2)));
  EXPECT_LE(count("[overlay/bridge] sent libp2p addrs to "),
            static_cast<size_t>(40 + 20 * (seconds + 2) + 4));
  EXPECT_LT(after - before, 256L * 1024) << "kB";
  link->Close();
  drain.join();
  // Answering still, with b's link the one left.
  json st;
  EXPECT_TRUE(WaitUntil(
      [&] {
        st = a.GetJSON("/api/status");
        return st.value("overlay_peers", 0) == 1;
      },
      20s))
      << st.dump();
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
