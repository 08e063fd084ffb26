// The IPv6 path of the mesh overlay, printed as plain lines: the round trip of ping -6 between
// two overlay nodes' addresses, through their TUN devices, the mesh router and one TCP link
// across a veth pair, beside plain ping over the same veth pair and over loopback in the same
// run. Each node lives in a network namespace this program makes (and removes): needs root and
// /dev/net/tun. Run: scripts/netns-run build/bench/overlay_tun_bench [count]
#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/log.h"
#include "internal/overlay/testutil.h"
#include "internal/overlay/transport.h"

namespace {

using namespace std::chrono_literals;
using velk::overlay::Transport;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

// Joins the named namespace (this thread, and the threads it starts from now on).
bool enter(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

struct Node {
  std::unique_ptr<Transport> t;
  std::stop_source stop;
  std::thread th;
  std::mutex mu;
  std::condition_variable linked;
  bool has_peer = false;
  Node(int port, std::vector<std::string> peers)
      : t(Transport::NewTransport(velk::overlay::testutil::NewKey(), port, peers, {}, {})) {
    t->OnPeerConnected = [this](const std::string&) {
      std::lock_guard lock(mu);
      has_peer = true;
      linked.notify_all();
    };
    th = std::thread([this] { t->Run(stop.get_token()); });
    t->SetupTUN();
  }
  ~Node() {
    stop.request_stop();
    t->Close();
    th.join();
  }
  // Waits for the first overlay peer, woken by the transport.
  bool WaitPeer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return linked.wait_for(lock, limit, [&] { return has_peer; }) || t->PeerCount() > 0;
  }
};

// "avg" of ping's rtt summary line in milliseconds, -1 when it is missing.
double avgRTT(const std::string& out, std::string* loss) {
  auto p = out.find(" packet loss");
  if (p != std::string::npos) {
    auto s = out.rfind(", ", p);
    *loss = out.substr(s + 2, p - s - 2);
  }
  auto r = out.find("rtt min/avg/max/mdev = ");
  if (r == std::string::npos) return -1;
  double mn, avg;
  if (std::sscanf(out.c_str() + r + 23, "%lf/%lf", &mn, &avg) != 2) return -1;
  return avg;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const int count = argc > 1 ? std::atoi(argv[1]) : 500;
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0 || ::geteuid() != 0) {
    std::printf("skipped: needs root and /dev/net/tun\n");
    return 0;
  }
  ::close(tun);
  velk::log::SetSink([](std::string_view, bool) {});
  const std::string tag = std::to_string(::getpid());
  const std::string na = "velkTa" + tag, nb = "velkTb" + tag, va = "vta" + tag, vb = "vtb" + tag;
  if (sh("ip netns add " + na + " && ip netns add " + nb + " && ip link add " + va +
         " type veth peer name " + vb + " && ip link set " + va + " netns " + na +
         " && ip link set " + vb + " netns " + nb + " && ip -n " + na +
         " addr add 10.79.0.1/24 dev " + va + " && ip -n " + nb + " addr add 10.79.0.2/24 dev " +
         vb + " && ip -n " + na + " link set " + va + " up && ip -n " + nb + " link set " + vb +
         " up && ip -n " + na + " link set lo up && ip -n " + nb + " link set lo up") != 0) {
    std::printf("skipped: cannot make the namespaces\n");
    sh("ip netns del " + na + " 2>/dev/null; ip netns del " + nb + " 2>/dev/null");
    return 0;
  }
  const std::string home = "/proc/self/ns/net";
  int homeFd = ::open(home.c_str(), O_RDONLY | O_CLOEXEC);
  int rc = 0;
  {
    enter("/var/run/netns/" + na);
    Node a(47600, {});
    enter("/var/run/netns/" + nb);
    Node b(0, {"tcp://10.79.0.1:47600"});
    ::setns(homeFd, CLONE_NEWNET);
    b.WaitPeer(20s);
    const std::string addrA = a.t->OverlayAddress();
    bool up = false;
    for (int i = 0; i < 30 && !up; i++)
      up = sh("ip netns exec " + nb + " ping -6 -c 1 -W 1 " + addrA + " >/dev/null 2>&1") == 0;
    if (!up) {
      std::printf("overlay ping never answered (link up: %d)\n", b.t->PeerCount());
      rc = 1;
    } else {
      const std::string flags = " -q -c " + std::to_string(count) + " -i 0.002 ";
      struct Row {
        const char* name;
        std::string cmd;
      } rows[] = {
          {"ping -6 over the overlay (TUN, mesh, one TCP link over veth)",
           "ip netns exec " + nb + " ping -6" + flags + addrA},
          {"reference: ping over the same veth pair",
           "ip netns exec " + nb + " ping" + flags + "10.79.0.1"},
          {"reference: ping over loopback", "ip netns exec " + nb + " ping" + flags + "127.0.0.1"},
      };
      for (const auto& r : rows) {
        std::string loss = "?";
        double avg = avgRTT(run(r.cmd + " 2>&1"), &loss);
        std::printf("%-64s avg %.3f ms (%d echoes, %s loss)\n", r.name, avg, count, loss.c_str());
      }
    }
  }
  ::close(homeFd);
  sh("ip netns del " + na + "; ip netns del " + nb);
  return rc;
}
