// Stand-alone node processes: the watchdog's last level ends the process with status 75 after
// the orderly stop, at most three times in a clock hour; and LAN discovery between two network
// namespaces joined by a veth pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace {

using velk::testsupport::ProcResult;
using velk::testsupport::RunProcess;
using velk::testsupport::ScaledMillis;
using velk::testsupport::TempDir;

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;
}

// Whether the lines hold want in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& l : lines) {
    if (i < want.size() && l.rfind(want[i], 0) == 0) i++;
  }
  return i == want.size();
}

int64_t Hour() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         3600;
}

TEST(NodeProcess, WatchdogWalksItsLevelsAndRestartsThreeTimesAnHour) {
  TempDir data("velk-watchdog");
  int64_t hour = Hour();
  // The node runs long enough for the watchdog to walk all its levels, a slow machine longer.
  std::vector<std::string> argv = {
      P2P_NODE_TOOL, "--data",          data.path(), "--mdns",
      "off",         "--fast-watchdog", "--run-ms",  std::to_string(ScaledMillis(4000))};
  for (int run = 1; run <= 3; run++) {
    ProcResult r = RunProcess(argv, {}, {}, 30);
    ASSERT_EQ(r.exit_code, 75) << "run " << run << "\n" << r.out << r.err;
    EXPECT_TRUE(InOrder(Lines(r.out),
                        {
                            "[watchdog] 0 peers detected, monitoring...",
                            "[watchdog] L1: trying journal peers",
                            "[watchdog] L1: no journal peers available",
                            "[watchdog] L2: reconnecting bootstrap peers",
                            "[watchdog] L3: forcing DHT re-bootstrap",
                            "[watchdog] L4: fetching HTTPS seed list",
                            "[watchdog] L4: seed fetch failed: ",
                            "[watchdog] L5: persistent 0 peers — restarting process",
                            "ORDERLY STOP",
                        }))
        << r.out;
    EXPECT_EQ(r.out.find("PEERS"), std::string::npos);
    // The orderly stop flushed the journal.
    EXPECT_TRUE(velk::fs::Exists(data.Join("peer-journal.json")));
  }
  ProcResult r = RunProcess(argv, {}, {}, 30);
  if (Hour() != hour) GTEST_SKIP() << "a clock hour began during the runs";
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(InOrder(Lines(r.out), {"[watchdog] L4: fetching HTTPS seed list",
                                     "[watchdog] CRITICAL: persistent 0 peers, restart "
                                     "rate-limited — network may be unreachable",
                                     "PEERS"}))
      << r.out;
  EXPECT_EQ(r.out.find("ORDERLY STOP"), std::string::npos);
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Two namespaces: the test's own and a named one, joined by a veth pair on 10.77.0.0/24.
// Two namespaces of their own joined by a veth pair, so that no other test's node on this
// machine's loopback namespace answers the multicast of either end.
class VethPair {
 public:
  VethPair() {
    std::string n = std::to_string(getpid() % 1000000);
    ns_a_ = "velkp2pa" + n;
    ns_ = "velkp2p" + n;
    a_ = "vpa" + n;
    b_ = "vpb" + n;
    for (const auto& ns : {ns_a_, ns_}) Sh("ip netns del " + ns + " 2>/dev/null");
    auto in = [](const std::string& ns, const std::string& cmd) {
      return Sh("ip netns exec " + ns + " " + cmd) == 0;
    };
    ok_ = Sh("ip netns add " + ns_a_) == 0 && Sh("ip netns add " + ns_) == 0 &&
          Sh("ip link add " + a_ + " type veth peer name " + b_) == 0 &&
          Sh("ip link set " + a_ + " netns " + ns_a_) == 0 &&
          Sh("ip link set " + b_ + " netns " + ns_) == 0 && in(ns_a_, "ip link set lo up") &&
          in(ns_a_, "ip addr add 10.77.0.1/24 dev " + a_) &&
          in(ns_a_, "ip link set " + a_ + " up") && in(ns_, "ip link set lo up") &&
          in(ns_, "ip addr add 10.77.0.2/24 dev " + b_) && in(ns_, "ip link set " + b_ + " up");
  }
  ~VethPair() {
    for (const auto& ns : {ns_a_, ns_}) Sh("ip netns del " + ns + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  const std::string& nsA() const { return ns_a_; }
  const std::string& ns() const { return ns_; }

 private:
  std::string ns_a_, ns_, a_, b_;
  bool ok_ = false;
};

std::string PeerIDOf(const std::string& out) {
  for (const auto& l : Lines(out))
    if (l.rfind("READY ", 0) == 0) return l.substr(6);
  return "";
}

// "<peer.ID 12*abcdef>" of a peer ID text.
std::string ShortForm(const std::string& id) {
  if (id.size() <= 10) return "<peer.ID " + id + ">";
  return "<peer.ID " + id.substr(0, 2) + "*" + id.substr(id.size() - 6) + ">";
}

TEST(NodeProcess, LANDiscoveryBetweenTwoNamespacesOnAVethPair) {
  // Only inside the private namespace of scripts/netns-run: multicast must never leave it.
  const char* in_ns = std::getenv("VELK_IN_NETNS");
  if (in_ns == nullptr || std::string(in_ns) != "1") GTEST_SKIP() << "not in a private namespace";
  if (geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
  VethPair veth;
  if (!veth.ok()) GTEST_SKIP() << "ip netns / veth pairs are not available here";
  TempDir da("velk-lan-a"), db("velk-lan-b");
  auto args = [](const std::string& dir, const std::string& ip) {
    return std::vector<std::string>{
        "--data",       dir, "--listen", "/ip4/" + ip + "/tcp/0",           "--mdns", "on",
        "--mdns-iface", ip,  "--run-ms", std::to_string(ScaledMillis(5000))};
  };
  std::vector<std::string> argv_a = {"/usr/sbin/ip", "netns", "exec", veth.nsA(), P2P_NODE_TOOL};
  for (auto& s : args(da.path(), "10.77.0.1")) argv_a.push_back(s);
  std::vector<std::string> argv_b = {"/usr/sbin/ip", "netns", "exec", veth.ns(), P2P_NODE_TOOL};
  for (auto& s : args(db.path(), "10.77.0.2")) argv_b.push_back(s);
  ProcResult ra, rb;
  std::thread tb([&] { rb = RunProcess(argv_b, {}, {}, 30); });
  ra = RunProcess(argv_a, {}, {}, 30);
  tb.join();
  ASSERT_EQ(ra.exit_code, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.out << rb.err;
  std::string id_a = PeerIDOf(ra.out), id_b = PeerIDOf(rb.out);
  ASSERT_FALSE(id_a.empty());
  ASSERT_FALSE(id_b.empty());
  EXPECT_NE(ra.out.find("[mdns] LAN discovery started"), std::string::npos);
  EXPECT_NE(ra.out.find("[mdns] discovered LAN peer: " + ShortForm(id_b)), std::string::npos)
      << ra.out << "\n-- b:\n" << rb.out;
  EXPECT_NE(rb.out.find("[mdns] discovered LAN peer: " + ShortForm(id_a)), std::string::npos)
      << rb.out;
  // Each dialled the other (the host names a peer by the last 8 characters of its ID); who
  // stops first ends the connection, so the final peer lists are not compared.
  EXPECT_NE(ra.out.find("[p2p] connected to " + id_b.substr(id_b.size() - 8)), std::string::npos)
      << ra.out << "\n-- b:\n" << rb.out;
  EXPECT_NE(rb.out.find("[p2p] connected to " + id_a.substr(id_a.size() - 8)), std::string::npos)
      << rb.out;
  EXPECT_NE(ra.out.find("10.77.0.2"), std::string::npos) << ra.out;
}

}  // namespace
