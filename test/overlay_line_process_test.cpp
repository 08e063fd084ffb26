// Five daemons in a line, each in a network namespace of its own and linked by the overlay only
// to its neighbours (A-B-C-D-E): a signed request from A's namespace to the overlay API on E's
// overlay address crosses B, C and D through the mesh router, arrives from A's overlay address,
// and is unreadable on B's links; with C gone and B linked straight to D, delivery comes back.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/identity/identity.h"
#include "internal/overlay/api.h"
#include "test/daemon_proc.h"
#include "test/netns.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every frame seen on the links (all interfaces but loopback) of one namespace while it runs.
class LinkTap {
 public:
  explicit LinkTap(Netns& ns) {
    ready_ = ns.In([&] {
      fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      lo_ = static_cast<int>(::if_nametoindex("lo"));
      return fd_ >= 0;
    });
    if (ready_) th_ = std::thread([this] { run(); });
  }
  ~LinkTap() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ready_; }
  std::string Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    bytes_.clear();
  }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sll_ifindex == lo_) continue;
      std::lock_guard lock(mu_);
      bytes_.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_ = -1, lo_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::string bytes_;
};

TEST(OverlayLineProcess, FiveDaemonsCarryASignedRequestEndToEnd) {
  if (!CanTUN()) GTEST_SKIP() << "needs root and /dev/net/tun";
  const std::string tag = std::to_string(::getpid() % 100000);
  const char* names = "abcde";
  std::vector<std::unique_ptr<Netns>> ns;
  for (int i = 0; i < 5; i++) {
    ns.push_back(std::make_unique<Netns>(std::string("velkL") + names[i] + tag));
    if (!ns.back()->ok()) GTEST_SKIP() << "cannot make network namespaces";
  }
  // One veth pair per neighbour link, 10.78.<k>.0/24 on link k; link 4 (B-D) starts down.
  auto link = [&](int k, int x, int y, bool up) {
    const std::string ix = "v" + tag + names[x] + names[y], iy = "v" + tag + names[y] + names[x];
    const std::string nx = ns[x]->name(), ny = ns[y]->name(), net = "10.78." + std::to_string(k);
    std::string state = up ? "up" : "down";
    return Sh("ip link add " + ix + " type veth peer name " + iy + " && ip link set " + ix +
              " netns " + nx + " && ip link set " + iy + " netns " + ny + " && ip -n " + nx +
              " addr add " + net + ".1/24 dev " + ix + " && ip -n " + ny + " addr add " + net +
              ".2/24 dev " + iy + " && ip -n " + nx + " link set " + ix + " " + state +
              " && ip -n " + ny + " link set " + iy + " " + state);
  };
  for (int i = 0; i < 5; i++) ASSERT_EQ(Sh("ip -n " + ns[i]->name() + " link set lo up"), 0);
  for (int k = 0; k < 4; k++) ASSERT_EQ(link(k, k, k + 1, true), 0);
  ASSERT_EQ(link(4, 1, 3, false), 0);

  // Each node listens and dials its right neighbour (its address on their shared link); B also
  // dials D over the spare link, redialling at most every ~5 s while that link is down.
  const int port = 47500;
  auto peerURI = [&](int k, const std::string& q = "") {
    return "tcp://10.78." + std::to_string(k) + ".2:" + std::to_string(port) + q;
  };
  TempDir dir;
  std::vector<std::unique_ptr<DaemonProc>> d(5);
  for (int i = 0; i < 5; i++) {
    json peers = json::array();
    if (i < 4) peers.push_back(peerURI(i, "?maxbackoff=5s"));
    if (i == 1) peers.push_back(peerURI(4, "?maxbackoff=5s"));
    json o = {{"overlay", {{"listen_port", port}, {"static_peers", peers}}}};
    d[i] = ns[i]->In(
        [&] { return std::make_unique<DaemonProc>(dir, true, o, std::string(1, names[i])); });
    ASSERT_FALSE(HasFailure()) << names[i] << ": " << d[i]->Log();
  }
  auto dump = [&] {
    std::string out;
    for (int i = 0; i < 5; i++)
      if (d[i]) out += std::string("\n---- ") + names[i] + "\n" + d[i]->Log();
    return out;
  };
  std::vector<std::string> addr(5);
  for (int i = 0; i < 5; i++) {
    addr[i] = ns[i]->In([&] { return d[i]->GetJSON("/api/status"); })["overlay_address"];
  }
  ASSERT_TRUE(d[4]->WaitLog("[daemon] overlay REST API on [" + addr[4] + "]:3998", 30s)) << dump();

  const identity::Identity idA = identity::Load(dir.Join("a/velk/identity.json"));
  const identity::Identity stranger = identity::Generate();
  const std::string card = "/.well-known/agent-card.json";
  int64_t ts = unixNow();
  // A fresh signature per try: each one is accepted once, so a request whose answer got lost is
  // sent again signed anew.
  std::vector<std::string> sent;  // every signature that went out, to look for on B's links
  // An answer can take a while while paths and the libp2p mesh form: the request is tried for up
  // to a minute.
  auto askE = [&](const identity::Identity& id) {
    HTTPReply got;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (got.status == 0 && std::chrono::steady_clock::now() < until) {
      const std::string auth =
          "Bearer " + overlay::SignOverlayRequest(id.PrivateKey, id.DID, "GET", card, ++ts);
      sent.push_back(auth.substr(7, 40));
      got = ns[0]->In([&] { return OverlayHTTP(addr[4], 3998, "GET", card, auth); });
    }
    return got;
  };

  LinkTap tapB(*ns[1]);
  ASSERT_TRUE(tapB.ok());
  HTTPReply r;
  // A's TUN path knows E's key only once A's router found the path to it and told the overlay
  // (the path notification): until then the packets wait, after it they go.
  ASSERT_TRUE(WaitUntil(
      [&] {
        r = askE(idA);
        return r.status == 200;
      },
      60s))
      << r.status << " " << r.body << dump();
  // The request crossed B's links, but neither the request line nor the token is readable there.
  tapB.Clear();
  sent.clear();
  r = askE(idA);
  EXPECT_EQ(r.status, 200) << r.body << dump();
  Settle(500ms);  // the tap has read the frames of the exchange
  const std::string seen = tapB.Bytes();
  EXPECT_GT(seen.size(), 1000u);
  EXPECT_EQ(seen.find("agent-card.json"), std::string::npos);
  for (const auto& token : sent) EXPECT_EQ(seen.find(token), std::string::npos);
  // E sees the request come from A's overlay address: another signer is refused there.
  r = askE(stranger);
  EXPECT_EQ(r.status, 403) << r.body;

  // Once the line carries requests, the path bridge falls quiet: address exchanges no longer
  // answer each other, and libp2p connections over the overlay are not dialled again and again.
  auto count = [&](const std::string& text) {
    int n = 0;
    for (int i = 0; i < 5; i++) {
      const std::string log = d[i]->Log();
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    }
    return n;
  };
  // The libp2p mesh over the overlay may still be forming, so the bounds leave room for that;
  // exchanges that answer each other run to thousands in this window.
  const int ex0 = count("[overlay/bridge] sent libp2p addrs to "),
            up0 = count("[p2p] connected to "), down0 = count("[p2p] disconnected from ");
  std::this_thread::sleep_for(10s);
  const int exchanges = count("[overlay/bridge] sent libp2p addrs to ") - ex0,
            ups = count("[p2p] connected to ") - up0,
            downs = count("[p2p] disconnected from ") - down0;
  std::cout << "[ line ] in 10 s: " << exchanges << " address exchanges sent, " << ups
            << " libp2p connections up, " << downs << " down\n";
  EXPECT_LE(exchanges, 100) << dump();
  EXPECT_LE(downs, 2) << dump();

  // C goes; the spare link between B and D comes up, and traffic finds the new path.
  d[2].reset();
  ASSERT_EQ(Sh("ip -n " + ns[1]->name() + " link set v" + tag + "bd up && ip -n " + ns[3]->name() +
               " link set v" + tag + "db up"),
            0);
  const auto restart = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil(
      [&] {
        r = askE(idA);
        return r.status == 200;
      },
      60s))
      << r.status << " " << r.body << dump();
  std::cout << "[ line ] delivery restored after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - restart)
                   .count()
            << " ms\n";
  for (int i = 0; i < 5; i++)
    if (d[i]) ns[i]->In([&] { d[i].reset(); });
}

}  // namespace
}  // namespace velk::testsupport
