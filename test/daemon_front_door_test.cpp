// The local API's front door under pressure, against a daemon process: dials that wait on the
// network never hold the threads that answer, framing faults and foreign Host names are
// refused, nobody without a token makes the daemon hold a body, and running out of
// descriptors does not make the accept loop spin. Run inside scripts/netns-run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/multiformats/peerid.h"
#include "test/daemon_proc.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

int connectTo(int port) { return ConnectLoopback(port); }

// Sends raw bytes on a new connection and reads until the server closes or goes quiet (for
// quiet, scaled).
std::string rawExchange(int port, const std::string& request,
                        std::chrono::milliseconds quiet = 2000ms) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(Scaled(quiet).count())) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int statusOf(const std::string& reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) return 0;
  return std::stoi(reply.substr(9, 3));
}

// A TCP listener that accepts and then never says a word: a dial to it hangs until its time-out.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

std::string somePeerID(int i) {
  std::string key(32, static_cast<char>(i + 1));
  return mf::PeerId::FromEd25519PublicKey(key).ToString();
}

// An answer to /api/status within this (scaled) bound shows that no thread that answers was
// held; a slow machine answers later for no fault of the daemon's.
std::chrono::milliseconds answerBound(std::chrono::milliseconds d) { return Scaled(d); }

// CPU time of a process in clock ticks (user + system).
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; i++) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

std::chrono::milliseconds timedStatus(const DaemonProc& d) {
  auto t0 = std::chrono::steady_clock::now();
  HTTPReply r = d.Get("/api/status");
  EXPECT_EQ(r.status, 200) << r.body;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0);
}

// The status answer is written once for the facts it shows and only its uptime is put in
// afresh: every answer, from whichever thread, must still be exactly the encoder's text of its
// value, with every member and an uptime of its own.
TEST(DaemonFrontDoor, StatusIsTheEncodersTextWithAFreshUptime) {
  TempDir dir;
  DaemonProc d(dir);
  std::vector<std::future<HTTPReply>> gets;
  for (int i = 0; i < 24; i++)
    gets.push_back(std::async(std::launch::async, [&d] { return d.Get("/api/status"); }));
  std::set<std::string> uptimes;
  std::optional<json> rest;
  for (auto& g : gets) {
    HTTPReply r = g.get();
    ASSERT_EQ(r.status, 200) << r.body;
    const json v = json::parse(r.body);
    EXPECT_EQ(r.body, v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    for (const char* key : {"version", "uptime", "did", "peer_id", "peers", "listen_addrs",
                            "network", "cas_size_mb", "cas_quota_mb"}) {
      EXPECT_TRUE(v.contains(key)) << key << " in " << r.body;
    }
    uptimes.insert(v.value("uptime", ""));
    json others = v;
    others.erase("uptime");
    others.erase("listen_addrs");  // the node may add a listener while the answers run
    others["network"].erase("relay_reservations");
    if (!rest) rest = others;
    EXPECT_EQ(others, *rest);
  }
  EXPECT_GT(uptimes.size(), 1u) << "every answer showed one uptime";
}

TEST(DaemonFrontDoor, DialsInFlightHoldNoThreadAndNeverCrashTheDaemon) {
  TempDir dir;
  DaemonProc d(dir);
  SilentListener silent;
  // Waves of 16 dials that each hang until the dial's time-out, started a second apart: at the
  // peak the daemon has over a hundred dials in flight and time-outs firing together.
  constexpr int kWaves = 10, kPerWave = 16;
  std::vector<std::future<HTTPReply>> dials;
  for (int w = 0; w < kWaves; w++) {
    for (int i = 0; i < kPerWave; i++) {
      const std::string addr = "/ip4/127.0.0.1/tcp/" + std::to_string(silent.port()) + "/p2p/" +
                               somePeerID(w * kPerWave + i);
      dials.push_back(std::async(std::launch::async, [&d, addr] {
        return d.Post("/api/peers/connect", json{{"addr", addr}}.dump(), d.Root());
      }));
    }
    std::this_thread::sleep_for(300ms);
    // Every HTTP thread would be waiting on a dial if handlers held them.
    EXPECT_LT(timedStatus(d), answerBound(2000ms)) << "wave " << w;
    std::this_thread::sleep_for(700ms);
  }
  for (auto& f : dials) {
    HTTPReply r = f.get();
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_NE(r.body.find("connect failed"), std::string::npos) << r.body;
  }
  ASSERT_EQ(d.Get("/api/status").status, 200) << "the daemon ended: " << d.Log();
  EXPECT_LT(timedStatus(d), answerBound(2000ms));
}

TEST(DaemonFrontDoor, FramingFaultsAndForeignHostsAreRefused) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string p = std::to_string(d.port());
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string big_header = "X-Filler: " + std::string(70 << 10, 'a') + "\r\n";
  const std::string long_url = "/api/status?" + std::string(100 << 10, 'q');
  struct Case {
    std::string name, request;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "GET /api/status HTTP/1.1\r\n" + host + "\r\n", 200},
           {"localhost", "GET /api/status HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", 200},
           {"ipv6 loopback", "GET /api/status HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", 200},
           {"http/1.0 without host", "GET /api/status HTTP/1.0\r\n\r\n", 200},
           {"te not chunked with cl",
            "GET /api/status HTTP/1.1\r\n" + host +
                "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n",
            400},
           {"te chunked with cl",
            "POST /api/status HTTP/1.1\r\n" + host +
                "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
            400},
           {"te not final chunked",
            "POST /api/status HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n",
            400},
           {"no host", "GET /api/status HTTP/1.1\r\n\r\n", 400},
           {"two hosts", "GET /api/status HTTP/1.1\r\n" + host + host + "\r\n", 400},
           {"foreign host", "GET /api/status HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n",
            421},
           {"rebinding name",
            "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1.nip.example:" + p + "\r\n\r\n", 421},
           {"other port", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421},
           {"no port", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421},
           {"header too large", "GET /api/status HTTP/1.1\r\n" + host + big_header + "\r\n", 431},
           {"uri too long", "GET " + long_url + " HTTP/1.1\r\n" + host + "\r\n", 414},
           {"status prefix needs a token", "GET /api/statusX HTTP/1.1\r\n" + host + "\r\n", 401},
           {"well-known prefix needs a token", "GET /.well-knownX/a HTTP/1.1\r\n" + host + "\r\n",
            401},
       }) {
    std::string reply = rawExchange(d.port(), c.request);
    EXPECT_EQ(statusOf(reply), c.want) << c.name << ": " << reply.substr(0, 200);
  }

  // "Expect: 100-continue" gets its interim answer before the body is sent.
  int fd = connectTo(d.port());
  ASSERT_GE(fd, 0);
  const std::string body = json{{"addr", ""}}.dump();
  const std::string head =
      "POST /api/peers/connect HTTP/1.1\r\n" + host + "Authorization: " + d.Root() +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[4096];
  pollfd pf{fd, POLLIN, 0};
  ASSERT_GT(::poll(&pf, 1, ScaledMillis(5000)), 0) << "no interim answer";
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 100 Continue"));
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  std::string rest;
  while (::poll(&pf, 1, ScaledMillis(2000)) > 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    rest.append(buf, static_cast<size_t>(n));
    if (rest.find("\r\n\r\n") != std::string::npos && rest.find('}') != std::string::npos) break;
  }
  ::close(fd);
  EXPECT_NE(rest.find(" 400 "), std::string::npos) << rest;
}

TEST(DaemonFrontDoor, BodiesWithoutATokenAreNeverHeld) {
  TempDir dir;
  SmallQuarantine quarantine;  // the resident memory is then what the daemon holds
  DaemonProc d(dir);
  pid_t pid = d.pid();
  const long rss_before = ProcStatusKB(pid, "VmRSS");  // kB
  ASSERT_GT(rss_before, 0);
  // 32 connections announce 60 MB bodies, to an open route and to a closed one, and send as
  // fast as the daemon takes them.
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 32; i++) {
    senders.emplace_back([&, i] {
      const std::string target = i % 2 ? "/api/status" : "/api/peers";
      while (!stop) {
        int fd = connectTo(d.port());
        if (fd < 0) return;
        std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port()) +
                           "\r\nContent-Length: 62914560\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string chunk(1 << 20, 'x');
        for (int k = 0; k < 60 && !stop; k++) {
          if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(fd);
      }
    });
  }
  long rss_max = rss_before;
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(150ms);
    rss_max = std::max(rss_max, ProcStatusKB(pid, "VmRSS"));
    EXPECT_LT(timedStatus(d), answerBound(1000ms));
  }
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_LT(rss_max - rss_before, 100 * 1024)
      << "RSS grew from " << rss_before << " kB to " << rss_max << " kB";
}

TEST(DaemonFrontDoor, RunningOutOfDescriptorsDoesNotSpin) {
  // The daemon inherits a soft limit below its hard limit and raises it; then its limit is
  // lowered from outside so that a few hundred connections exhaust it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512) - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  auto d = std::make_unique<DaemonProc>(dir);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  rlimit seen{};
  ASSERT_EQ(::prlimit(d->pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, seen.rlim_max) << "the soft open-files limit was raised to the hard";
  rlimit tight{.rlim_cur = 200, .rlim_max = 200};
  ASSERT_EQ(::prlimit(d->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 400; i++) {
    int fd = connectTo(d->port());
    if (fd >= 0) held.push_back(fd);
  }
  Settle(500ms);  // the accept loop meets the limit
  const long t0 = cpuTicks(d->pid());
  std::this_thread::sleep_for(2s);
  const long used = cpuTicks(d->pid()) - t0;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2)
      << "the daemon spent " << used << " ticks in 2 s with no descriptors left";
  for (int fd : held) ::close(fd);
  // Once descriptors are free again the API answers.
  EXPECT_TRUE(WaitUntil([&] { return d->Get("/api/status").status == 200; }, 5s, 100ms))
      << d->Log();
}

}  // namespace
}  // namespace velk::testsupport
