// Transports on loopback: links and their log lines, passwords, self-dial, the incoming rate
// limit, a line of five with repair, sealing against a forwarding link, the peer exchange and
// the send rules.
#include "internal/overlay/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/overlay/handshake.h"
#include "internal/overlay/peermgr.h"
#include "internal/overlay/testutil.h"
#include "lib/multiformats/peerid.h"
#include "test/support/log_capture.h"
#include "test/support/time_scale.h"

namespace velk::overlay {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  return testsupport::WaitUntil(pred, limit, 50ms);
}

std::string shortHex(const std::string& key) { return HexEncode(key.substr(0, 8)); }

struct Node {
  std::string priv = testutil::NewKey();
  std::unique_ptr<Transport> t;
  std::stop_source stop;
  std::thread run;
  std::string addr;  // the listener's host:port
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // type-1 packets: (sender, packet)
  std::set<std::string> paths;

  explicit Node(TransportSettings s = {}) {
    s.PEXFirstWait = 1h;  // tests drive the exchange themselves
    s.PEXSendDelay = 100ms;
    t = Transport::NewTransport(priv, 0, {}, {}, {[this](mesh::Options& o) {
                                  o.RootRefresh = 200ms;
                                  o.RootTimeout = 1000ms;
                                  o.Tick = 20ms;
                                  o.PathNotify = [this](const mesh::Key& k) {
                                    std::lock_guard lock(mu);
                                    paths.insert(k);
                                  };
                                }},
                                s);
    t->SetMessageHandler([this](const std::string& k, const std::string& p) {
      std::lock_guard lock(mu);
      got.emplace_back(k, p);
    });
    run = std::thread([this] { t->Run(stop.get_token()); });
    std::string a = t->linkLayer().listen("tcp://127.0.0.1:0");
    addr = a;
  }
  ~Node() {
    stop.request_stop();
    run.join();
  }
  std::string pub() const { return priv.substr(32); }
  std::string uri() const { return "tcp://" + addr; }
  bool Got(const std::string& packet) {
    std::lock_guard lock(mu);
    for (auto& [k, p] : got)
      if (p == packet) return true;
    return false;
  }
};

bool deliver(Node& from, Node& to, const std::string& packet, std::chrono::seconds limit) {
  return eventually(
      [&] {
        try {
          from.t->SendByKey(to.pub(), packet);
        } catch (const Error&) {
        }
        return eventually([&] { return to.Got(packet); }, 300ms);
      },
      limit);
}

PeerInfo only(Transport& t) {
  auto p = t.GetPeers();
  return p.empty() ? PeerInfo{} : p[0];
}

TEST(OverlayTransport, LinkComesUpWithLogLines) {
  testsupport::LogCapture logs;
  Node a, b;
  b.t->AddPeer(a.uri());
  ASSERT_TRUE(eventually([&] { return a.t->PeerCount() == 1 && b.t->PeerCount() == 1; }));
  // Each side logs its link after counting it, so the lines may come a moment later.
  EXPECT_TRUE(eventually([&] {
    return logs.Has("[overlay] connected outbound: " + shortHex(a.pub()) + "@" + a.addr);
  }));
  EXPECT_TRUE(eventually([&] {
    return logs.Has("[overlay] connected inbound: " + shortHex(b.pub()) + "@127.0.0.1:");
  }));
  EXPECT_TRUE(logs.Has("[overlay] TCP listener started on 127.0.0.1:"));
  ASSERT_TRUE(eventually([&] { return !only(*b.t).Key.empty(); }));
  PeerInfo p = only(*b.t);
  EXPECT_EQ(p.URI, a.uri());
  EXPECT_EQ(p.Key, HexEncode(a.pub()));
  EXPECT_FALSE(p.Inbound);
  EXPECT_EQ(b.t->GetConnectedPeers()[0].KeyHex, shortHex(a.pub()));
  EXPECT_TRUE(b.t->IsNetworkPeer(a.pub()));
  auto j = nlohmann::json::parse(PeerInfoJSON(p));
  EXPECT_EQ(j["up"], true);
  EXPECT_FALSE(j.contains("last_error"));
  EXPECT_EQ(j["last_error_time"], "0001-01-01T00:00:00Z");
  // The same host and port again, with another query, is refused.
  try {
    b.t->AddPeer(a.uri() + "?password=x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "peer is already configured");
  }
  EXPECT_TRUE(deliver(b, a, "\x01over one link", 10s));
}

TEST(OverlayTransport, PasswordsSelfDialAndRateLimit) {
  Node a, b;
  b.t->AddPeer(a.uri() + "?password=wrong&maxbackoff=5s");
  ASSERT_TRUE(eventually([&] { return !only(*b.t).LastError.empty(); }));
  PeerInfo p = only(*b.t);
  EXPECT_EQ(p.LastError, "handshake: handshake signature verification failed");
  EXPECT_FALSE(p.Up);
  EXPECT_EQ(p.RXBytes, 0u);
  EXPECT_EQ(a.t->PeerCount(), 0);
  b.t->RemovePeer(a.uri());
  EXPECT_TRUE(eventually([&] { return b.t->GetPeers().empty(); }));
  try {
    b.t->RemovePeer(a.uri());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "peer is not configured");
  }

  // A link to the node's own listener ends for good.
  a.t->linkLayer().setIncomingGap(0ms);
  a.t->AddPeer(a.uri());
  EXPECT_TRUE(eventually([&] {
    for (const auto& q : a.t->GetPeers())
      if (q.URI == a.uri()) return false;
    return true;
  }));

  // A second connection from the same host within 2 s is closed without a handshake.
  // The self-dial's incoming side may be accepted late on a slow machine, hence a margin.
  a.t->linkLayer().setIncomingGap(2000ms);
  testsupport::SleepPast(2000ms, 500ms);
  auto rawConnect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(a.addr.substr(a.addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  int first = rawConnect(), second = rawConnect();
  // The two are handled in parallel: one gets the handshake, the other is closed at once.
  char b1[4], b2[4];
  ssize_t n1 = ::read(first, b1, 4), n2 = ::read(second, b2, 4);
  EXPECT_EQ(n1 + n2, 4);
  EXPECT_EQ(std::string(n1 == 4 ? b1 : b2, 4), "meta");
  ::close(first);
  ::close(second);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A thousand silent connections from a thousand loopback addresses: the listener takes a few
// into their handshake and closes the rest at once, so the threads stay within its caps, and an
// honest link still comes up.
TEST(OverlayTransport, IncomingFloodStaysWithinCapsAndAnHonestLinkFollows) {
  Node a, b;
  a.t->linkLayer().setIncomingGap(0ms);
  const size_t before = threadCount();
  const uint16_t port = static_cast<uint16_t>(std::stoi(a.addr.substr(a.addr.rfind(':') + 1)));
  std::vector<int> fds;
  size_t most = 0;
  for (int i = 0; i < 1000; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    std::string src = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    inet_pton(AF_INET, src.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << src;
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // in progress
    fds.push_back(fd);
    if (i % 50 == 0) most = std::max(most, threadCount());
  }
  most = std::max(most, threadCount());
  auto& ll = a.t->linkLayer();
  EXPECT_LE(most, before + ll.maxIncomingHandshakes + 4) << "threads grew with the connections";
  b.t->AddPeer(a.uri());
  EXPECT_TRUE(eventually([&] { return a.t->PeerCount() == 1 && b.t->PeerCount() == 1; }));
  for (int fd : fds) ::close(fd);
}

TEST(OverlayTransport, BackoffDoublesToItsCap) {
  struct Case {
    int counter;
    std::chrono::milliseconds max;
    std::chrono::milliseconds low, high;  // random 0 and random just below 1
  };
  for (const auto& c : std::vector<Case>{{1, 4096000ms, 1500ms, 2500ms},
                                         {2, 4096000ms, 3000ms, 5000ms},
                                         {11, 4096000ms, 1536000ms, 2560000ms},
                                         {12, 4096000ms, 3072000ms, 5120000ms},
                                         {32, 4096000ms, 3072000ms, 5120000ms},
                                         {1, 5000ms, 1500ms, 2500ms},
                                         {2, 5000ms, 3000ms, 5000ms},
                                         {3, 5000ms, 3750ms, 6250ms},
                                         {9, 5000ms, 3750ms, 6250ms}}) {
    EXPECT_EQ(backoffWait(c.counter, c.max, 0), c.low) << c.counter;
    EXPECT_NEAR(backoffWait(c.counter, c.max, 0.999999).count(), c.high.count(), 10) << c.counter;
  }
}

// A stop that came before Run reached its wait ends Run, for the transport and the peer manager
// alike: the callback that wakes the wait then runs at once, on Run's own thread.
TEST(OverlayTransport, RunEndsOnAStopThatCameFirst) {
  std::stop_source stopped;
  stopped.request_stop();
  auto t = Transport::NewTransport(testutil::NewKey(), 0, {}, {}, {}, TransportSettings{});
  PeerManager m(nullptr);
  std::vector<std::function<void()>> runs{[&] { t->Run(stopped.get_token()); },
                                          [&] { m.Run(stopped.get_token()); }};
  for (auto& run : runs) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread th([&] {
      run();
      done.set_value();
    });
    if (ended.wait_for(testsupport::Scaled(10s)) != std::future_status::ready) {
      // A thread stuck on its own lock can be neither joined nor left behind safely.
      ADD_FAILURE() << "Run did not end";
      std::_Exit(1);
    }
    th.join();
  }
}

TEST(OverlayTransport, LinkOptionsAndURIs) {
  struct Opt {
    std::string query;
    int priority;
    std::string password;
    std::chrono::milliseconds backoff;
  };
  for (const auto& c : std::vector<Opt>{
           {"", 0, "", 4096000ms},
           {"priority=300&maxbackoff=4s", 0, "", 4096000ms},
           {"priority=7&password=a%20b&maxbackoff=1h30m", 7, "a b", 5400000ms},
           {"password=&password=x&maxbackoff=5s", 0, "", 5000ms},
           {"priority=x&zzz=1&maxbackoff=90s", 0, "", 90000ms},
       }) {
    linkOptions o = parseOptions(c.query);
    EXPECT_EQ(o.priority, c.priority) << c.query;
    EXPECT_EQ(o.password, c.password) << c.query;
    EXPECT_EQ(o.maxBackoff, c.backoff) << c.query;
  }
  EXPECT_EQ(parseLinkURI("TCP://1.2.3.4:5?priority=1").text, "tcp://1.2.3.4:5");
  EXPECT_EQ(parseLinkURI("tls://[::1]:9").host, "::1");
  EXPECT_EQ(buildLinkURIs({"h:1", "h:1", "tcp://h:1"}, {}, {"tls://x:2", "h:1"}),
            (std::vector<std::string>{"tcp://h:1", "tcp://h:1", "tls://x:2"}));
  Node a;
  for (const std::string bad : {"udp://1.2.3.4:5", "quic://h:1"}) {
    try {
      a.t->AddPeer(bad);
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "unsupported link schema");
    }
  }
  EXPECT_THROW(a.t->AddPeer("no-scheme"), Error);
  try {
    a.t->linkLayer().listen("TLS://127.0.0.1:0");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "TLS listener requires a server certificate");
  }
  a.t->AddPeer("TCP://224.0.0.1:9");
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : a.t->GetPeers())
      if (p.LastError == "no suitable IPs found") return true;
    return false;
  }));
}

// Forwards one TCP connection to a target and records the bytes from the client side.
struct Tap {
  int lfd;
  std::string addr;
  std::thread th;
  std::mutex mu;
  std::string seen;
  std::atomic<bool> done{false};
  int cfd = -1, tfd = -1;

  explicit Tap(const std::string& target) {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd, 1);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    int port = std::stoi(target.substr(target.rfind(':') + 1));
    th = std::thread([this, port] {
      cfd = ::accept(lfd, nullptr, nullptr);
      tfd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &t.sin_addr);
      if (::connect(tfd, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) return;
      std::thread back([this] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(tfd, buf, sizeof buf)) > 0) {
          {
            std::lock_guard lock(mu);
            seen.append(buf, n);
          }
          if (::send(cfd, buf, n, MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(cfd, SHUT_RDWR);
      });
      char buf[65536];
      ssize_t n;
      while ((n = ::read(cfd, buf, sizeof buf)) > 0) {
        {
          std::lock_guard lock(mu);
          seen.append(buf, n);
        }
        if (::send(tfd, buf, n, MSG_NOSIGNAL) != n) break;
      }
      ::shutdown(tfd, SHUT_RDWR);
      back.join();
    });
  }
  ~Tap() {
    if (cfd >= 0) ::shutdown(cfd, SHUT_RDWR);
    if (tfd >= 0) ::shutdown(tfd, SHUT_RDWR);
    ::shutdown(lfd, SHUT_RDWR);
    th.join();
    ::close(lfd);
    if (cfd >= 0) ::close(cfd);
    if (tfd >= 0) ::close(tfd);
  }
};

TEST(OverlayTransport, LineOfFiveSealedAndRepaired) {
  std::vector<std::unique_ptr<Node>> n;
  for (int i = 0; i < 5; ++i) n.push_back(std::make_unique<Node>());
  auto &A = *n[0], &B = *n[1], &D = *n[3], &E = *n[4];
  // A reaches B through a tap that records every byte of that link, both ways.
  Tap tap(B.addr);
  A.t->AddPeer("tcp://" + tap.addr);
  for (int i = 1; i < 4; ++i) n[i]->t->AddPeer(n[i + 1]->uri());
  const std::string secret = "\x01secret-payload-for-E-0123456789";
  ASSERT_TRUE(deliver(A, E, secret, 20s));
  {
    std::lock_guard lock(E.mu);
    EXPECT_EQ(E.got.back().first, A.pub());
  }
  {
    std::lock_guard lock(A.mu);
    EXPECT_TRUE(A.paths.count(E.pub()));
  }
  {
    std::lock_guard lock(tap.mu);
    EXPECT_GT(tap.seen.size(), secret.size());
    EXPECT_EQ(tap.seen.find(secret.substr(1)), std::string::npos);
  }
  EXPECT_EQ(A.t->PeerCount(), 1);  // A's only link is to B: the packet was routed

  n[2].reset();  // C dies
  B.t->AddPeer(D.uri());
  EXPECT_TRUE(deliver(A, E,
                      "\x01"
                      "after C died",
                      20s));
}

TEST(OverlayTransport, PeerExchange) {
  testsupport::LogCapture logs;
  Node a, b;
  b.t->AddPeer(a.uri());
  ASSERT_TRUE(eventually([&] { return a.t->PeerCount() == 1 && !only(*b.t).Key.empty(); }));
  b.t->sendPEX();
  EXPECT_TRUE(logs.Has("[pex] sent 1 URIs to 1/1 peers"));
  EXPECT_TRUE(eventually(
      [&] { return logs.Has("[pex] recv: 1 URIs from " + shortHex(b.pub()) + " (verified)"); }));

  // Messages fed straight to the handler, as from b's key.
  auto signedMsg = [&](std::vector<std::string> peers, const std::string& priv) {
    std::string text = pexSigningText(peers);
    std::string sig(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         reinterpret_cast<const unsigned char*>(priv.data()));
    nlohmann::json j;
    j["peers"] = peers;
    j["sig"] = HexEncode(sig);
    return j;
  };
  std::string sk = shortHex(b.pub());
  auto feed = [&](const nlohmann::json& j) { a.t->handlePEX(b.pub(), "\x02" + j.dump()); };
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back("tcp://127.0.0.1:" + std::to_string(1 + i));
  std::vector<std::string> mixed = {"TCP://127.0.0.1:50", "udp://127.0.0.1:51", b.uri()};
  mixed.insert(mixed.end(), eight.begin(), eight.end());
  logs.Take();
  feed(signedMsg(mixed, b.priv));
  EXPECT_TRUE(logs.Has("[pex] recv: 11 URIs from " + sk + " (verified)"));
  EXPECT_TRUE(logs.Has("[pex] added 5 peers from " + sk));

  auto tampered = signedMsg({"tcp://127.0.0.1:70"}, b.priv);
  tampered["peers"] = {"tcp://127.0.0.1:71"};
  auto shortSig = signedMsg({"tcp://127.0.0.1:72"}, b.priv);
  shortSig["sig"] = shortSig["sig"].get<std::string>().substr(0, 126);
  auto unsignedMsg = nlohmann::json{{"peers", {"tcp://127.0.0.1:73"}}};
  auto otherKey = signedMsg({"tcp://127.0.0.1:74"}, testutil::NewKey());
  struct Case {
    nlohmann::json msg;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {tampered, "[pex] recv: signature verification failed from " + sk},
           {otherKey, "[pex] recv: signature verification failed from " + sk},
           {shortSig, "[pex] recv: invalid signature from " + sk},
           {unsignedMsg, "[pex] recv: invalid signature from " + sk},
       }) {
    logs.Take();
    feed(c.msg);
    EXPECT_TRUE(logs.Has(c.line)) << c.msg.dump();
    EXPECT_FALSE(logs.Has("[pex] added")) << c.msg.dump();
  }
  logs.Take();
  a.t->handlePEX(b.pub(), "\x02{not json");
  EXPECT_TRUE(logs.Has("[pex] recv: unmarshal error from " + sk + ": "));
}

TEST(OverlayTransport, SendRules) {
  struct Case {
    std::vector<bool> results;  // outcome of each write
    int wantWrites;
    bool wantOK;
  };
  for (const auto& c : std::vector<Case>{{{true, true}, 2, true},
                                         {{true, false, true}, 3, true},
                                         {{false, true}, 2, true},
                                         {{false, false, false}, 3, false}}) {
    int writes = 0;
    auto write = [&] {
      bool ok = c.results[writes++];
      if (!ok) throw Error(fmt::format("write {} failed", writes));
    };
    std::stop_source never;
    try {
      sendWithRepeats(never.get_token(), write);
      EXPECT_TRUE(c.wantOK);
    } catch (const Error& e) {
      EXPECT_FALSE(c.wantOK);
      EXPECT_STREQ(e.what(), "write 3 failed");
    }
    EXPECT_EQ(writes, c.wantWrites);
  }
  std::stop_source soon;
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    soon.request_stop();
  });
  int writes = 0;
  try {
    sendWithRepeats(soon.get_token(), [&] { ++writes; });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  cancel.join();
  EXPECT_EQ(writes, 1);

  Node a;
  try {
    a.t->SendByKey(std::string(31, 'k'), "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "bad key size 31");
  }
  EXPECT_THROW(a.t->Send(std::stop_token(), "not-a-peer-id", "x"), Error);
  std::stop_source s;
  a.t->Send(s.get_token(), mf::PeerId::FromEd25519PublicKey(a.pub()).ToString(), "\x01self");
  EXPECT_TRUE(a.Got("\x01self"));
  EXPECT_EQ(a.t->MTU(), mesh::PacketConn::kMTU - 79);
  testsupport::LogCapture logs;
  a.t->DisableFullMesh();
  a.t->EnableFullMesh();
  a.t->EnableFullMesh();
  EXPECT_EQ(logs.Get(),
            std::vector<std::string>{"[overlay] full mesh enabled — interoperability enabled"});
  // As root with /dev/net/tun the device comes up; otherwise the refusal says why.
  try {
    a.t->SetupTUN();
    EXPECT_TRUE(a.t->TUNReady());
    EXPECT_EQ(a.t->TUNName().rfind("tarn", 0), 0u) << a.t->TUNName();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create TUN: ", 0), 0u) << e.what();
    EXPECT_FALSE(a.t->TUNReady());
  }
  EXPECT_EQ(a.t->pickFreeTUNName("/nonexistent/"), "tarn0");
  auto dbg = nlohmann::json::parse(a.t->GetDebugInfo());
  EXPECT_EQ(dbg["self"]["key"], HexEncode(a.pub()));
  EXPECT_TRUE(dbg["peers"].is_null());
}

}  // namespace
}  // namespace velk::overlay
