// Routers joined by socket pairs: delivery across a line of five, path notification, sealing
// against the forwarding nodes, repair after a node dies, and links that send garbage.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "lib/mesh/mesh.h"
#include "lib/mesh/testseal.h"
#include "lib/mesh/wire.h"
#include "test/support/time_scale.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;

// One end of a socket pair; optionally records everything written through it.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd, std::string* tap = nullptr, std::mutex* tap_mu = nullptr)
      : fd_(fd), tap_(tap), tapMu_(tap_mu) {}
  ~FdConn() override { ::close(fd_); }
  size_t Read(void* buf, size_t n) override {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) throw Error("read failed");
    return static_cast<size_t>(r);
  }
  void Write(const void* buf, size_t n) override {
    if (tap_) {
      std::lock_guard lock(*tapMu_);
      tap_->append(static_cast<const char*>(buf), n);
    }
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw Error("write failed");
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string* tap_;
  std::mutex* tapMu_;
};

struct Node {
  std::string priv;
  Key pub;
  std::unique_ptr<PacketConn> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Key, std::string>> got;
  std::set<Key> notified;
  std::thread reader;
  std::string tap;  // bytes this node wrote on its links
  std::mutex tapMu;

  explicit Node(std::function<Key(const Key&)> transform = nullptr) {
    priv.resize(64);
    pub.resize(32);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                        reinterpret_cast<unsigned char*>(priv.data()));
    Options o;
    o.RootRefresh = 200ms;
    o.RootTimeout = 1000ms;
    o.Tick = 20ms;
    o.KeyTransform = transform;
    o.PathNotify = [this](const Key& k) {
      std::lock_guard lock(mu);
      notified.insert(k);
    };
    pc = std::make_unique<PacketConn>(priv, o);
    reader = std::thread([this] {
      char buf[70000];
      try {
        for (;;) {
          Key from;
          size_t n = pc->ReadFrom(buf, sizeof buf, from);
          std::lock_guard lock(mu);
          got.emplace_back(from, std::string(buf, n));
          cv.notify_all();
        }
      } catch (const Error&) {
      }
    });
  }
  ~Node() {
    pc->Close();
    reader.join();
  }
  bool Received(const std::string& data, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, wait, [&] {
      for (auto& [k, d] : got)
        if (d == data) return true;
      return false;
    });
  }
};

struct Link {
  std::thread a, b;
  std::shared_ptr<FdConn> ca, cb;
  void Close() {
    ca->Close();
    cb->Close();
  }
  ~Link() {
    Close();
    if (a.joinable()) a.join();
    if (b.joinable()) b.join();
  }
};

std::unique_ptr<Link> link(Node& x, Node& y) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto l = std::make_unique<Link>();
  l->ca = std::make_shared<FdConn>(fds[0], &x.tap, &x.tapMu);
  l->cb = std::make_shared<FdConn>(fds[1], &y.tap, &y.tapMu);
  l->a = std::thread([&x, c = l->ca, &y] { x.pc->HandleConn(y.pub, c, 0); });
  l->b = std::thread([&y, c = l->cb, &x] { y.pc->HandleConn(x.pub, c, 0); });
  return l;
}

// Sends until the packet arrives or the time is up.
bool deliver(Node& from, Node& to, const std::string& data, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + velk::testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    try {
      from.pc->WriteTo(data, to.pub);
    } catch (const Error&) {
    }
    if (to.Received(data, 300ms)) return true;
  }
  return false;
}

TEST(MeshRouter, LineOfFiveDeliversSealedAndRepairs) {
  std::vector<std::unique_ptr<Node>> n;
  for (int i = 0; i < 5; ++i) n.push_back(std::make_unique<Node>());
  auto& A = *n[0];
  auto& B = *n[1];
  auto& C = *n[2];
  auto& D = *n[3];
  auto& E = *n[4];
  auto ab = link(A, B), bc = link(B, C), cd = link(C, D), de = link(D, E);

  const std::string secret = "the-sealed-payload-0123456789abcdef";
  ASSERT_TRUE(deliver(A, E, secret, 15s));
  {
    std::lock_guard lock(E.mu);
    EXPECT_EQ(E.got.front().first, A.pub);  // the sender's key comes with the packet
  }
  {
    std::lock_guard lock(A.mu);
    EXPECT_TRUE(A.notified.count(E.pub));
  }
  {
    std::lock_guard lock(B.tapMu);
    EXPECT_GT(B.tap.size(), 0u);
    EXPECT_EQ(B.tap.find(secret), std::string::npos) << "forwarded bytes carry the plaintext";
  }

  // C dies; B and D link directly.
  bc->Close();
  cd->Close();
  bc.reset();
  cd.reset();
  n[2].reset();
  auto bd = link(B, D);
  EXPECT_TRUE(deliver(A, E, "after the repair", 20s));
  EXPECT_FALSE(A.pc->GetSessions().empty());
  EXPECT_LE(A.pc->GetPeers().size(), 1u);
}

// A node known only by part of its key (as an address gives it) is found: the lookup names the
// part, the node whose key agrees after the transform answers, and the asker learns the path
// to the whole key. A key that only looks alike elsewhere is not taken for it.
TEST(MeshRouter, LookupByWhatTheTransformKeeps) {
  auto prefix = [](const Key& k) { return k.substr(0, 8) + std::string(24, '\0'); };
  std::vector<std::unique_ptr<Node>> n;
  for (int i = 0; i < 3; ++i) n.push_back(std::make_unique<Node>(prefix));
  auto& A = *n[0];
  auto& B = *n[1];
  auto& C = *n[2];
  auto ab = link(A, B), bc = link(B, C);
  const Key wanted = C.pub.substr(0, 8) + std::string(24, '\x7f');
  // Asked again until the path is known: the first lookups may go out before B knows C.
  bool found = velk::testsupport::WaitUntil(
      [&] {
        A.pc->SendLookup(wanted);
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(A.mu);
        return A.notified.count(C.pub) > 0;
      },
      10s, 0ms);
  EXPECT_TRUE(found);
  {
    std::lock_guard lock(A.mu);
    EXPECT_FALSE(A.notified.count(wanted));
  }
  EXPECT_TRUE(deliver(A, C, "to the whole key", 10s));
}

std::string signWith(const std::string& priv, const std::string& msg) {
  std::string sig(64, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(priv.data()));
  return sig;
}

TEST(MeshRouter, GarbageEndsTheLinkOnly) {
  Node a, b, r;  // r: a real key whose signatures a hostile link replays
  std::string hello = wire::Frame(wire::EncodeHello());
  wire::Announce forged{.Root = std::string(32, '\0'),
                        .Seq = 1,
                        .Sig = std::string(64, 's'),
                        .Path = {{std::string(32, '\0'), 1}, {Key(32, 'h'), 1}}};
  wire::Announce foreign{.Root = r.pub,
                         .Seq = 5,
                         .Sig = signWith(r.priv, wire::RootSigningBytes(r.pub, 5)),
                         .Path = {{r.pub, 1}}};
  auto ab = link(a, b);
  ASSERT_TRUE(deliver(a, b, "first", 10s));
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"no hello", wire::Frame(wire::EncodePing(wire::kPing, 1))},
           {"bad version", wire::Frame(std::string("\x00\x09", 2))},
           {"empty frame", std::string(2, '\0')},
           {"bad announce", wire::Frame(wire::EncodeHello()) + wire::Frame("\x01garbage")},
           {"truncated", wire::Frame(wire::EncodeHello()) + std::string("\x10\x00\x05", 3)},
           {"forged root", hello + wire::Frame(wire::EncodeAnnounce(forged))},
           {"announce for another key", hello + wire::Frame(wire::EncodeAnnounce(foreign))},
       }) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto conn = std::make_shared<FdConn>(fds[0]);
    std::optional<std::string> reason;
    std::thread t([&] { reason = a.pc->HandleConn(Key(32, 'h'), conn, 0); });
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()),
              static_cast<ssize_t>(c.bytes.size()));
    if (std::string(c.name) == "truncated") ::shutdown(fds[1], SHUT_WR);
    t.join();
    ::close(fds[1]);
    if (std::string(c.name) != "truncated") EXPECT_TRUE(reason.has_value()) << c.name;
  }
  EXPECT_TRUE(deliver(a, b, "still routing", 10s));
}

TEST(MeshRouter, ForgedAndUnaskedPathsAreIgnored) {
  Node a, r;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = std::make_shared<FdConn>(fds[0]);
  std::thread t([&] { a.pc->HandleConn(Key(32, 'h'), conn, 0); });
  wire::LookupResponse resp{.Hops = 5,
                            .Dest = a.pub,
                            .Src = r.pub,
                            .Root = r.pub,
                            .SrcCoords = {4},
                            .Sig = std::string(64, 'x')};
  std::string out = wire::Frame(wire::EncodeHello()) +
                    wire::Frame(wire::EncodeLookupResponse(resp));  // bad signature
  resp.Sig = signWith(r.priv, wire::ResponseSigningBytes(resp));
  out += wire::Frame(wire::EncodeLookupResponse(resp));  // signed, but a never asked
  ASSERT_EQ(::send(fds[1], out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  velk::testsupport::Settle(300ms);  // a path from them would be known by now
  EXPECT_TRUE(a.pc->GetPaths().empty());
  a.pc->SendLookup(r.pub);  // now a asks, and a forged answer still does not count
  resp.Sig[0] ^= 1;
  out = wire::Frame(wire::EncodeLookupResponse(resp));
  ::send(fds[1], out.data(), out.size(), MSG_NOSIGNAL);
  velk::testsupport::Settle(300ms);  // a path from it would be known by now
  EXPECT_TRUE(a.pc->GetPaths().empty());
  resp.Sig[0] ^= 1;
  out = wire::Frame(wire::EncodeLookupResponse(resp));
  ::send(fds[1], out.data(), out.size(), MSG_NOSIGNAL);
  velk::testsupport::WaitUntil([&] { return !a.pc->GetPaths().empty(); }, 5s);
  EXPECT_EQ(a.pc->GetPaths().size(), 1u);
  conn->Close();
  t.join();
  ::close(fds[1]);
}

using testing::Sealer;

size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t count(Node& n, const std::string& data) {
  std::lock_guard lock(n.mu);
  return std::count_if(n.got.begin(), n.got.end(), [&](auto& e) { return e.second == data; });
}

// Traffic from 10,000 fresh keys, each packet sealed and valid, makes sessions and paths (and
// 20,000 lookups for made-up keys make none): the strangers stay within their share of both
// tables, the known peer keeps its session, its path and its replay window, and a stranger
// pushed out does not get its packet taken twice.
TEST(MeshRouter, FloodFromFreshKeysKeepsKnownPeers) {
  Node a, b;
  auto ab = link(a, b);
  ASSERT_TRUE(deliver(b, a, "from b, before", 10s));
  ASSERT_TRUE(deliver(a, b, "to b, before", 10s));
  // A packet of b's to a as it went over the link, to be replayed.
  std::string fromB;
  {
    std::lock_guard lock(b.tapMu);
    for (size_t at = 0; at + 2 <= b.tap.size() && fromB.empty();) {
      const size_t len =
          (static_cast<uint8_t>(b.tap[at]) << 8) | static_cast<uint8_t>(b.tap[at + 1]);
      const std::string body = b.tap.substr(at + 2, len);
      if (!body.empty() && body[0] == wire::kTraffic &&
          wire::DecodeTraffic(std::string_view(body).substr(1)).Dest == a.pub)
        fromB = b.tap.substr(at, len + 2);
      at += 2 + len;
    }
  }
  ASSERT_FALSE(fromB.empty());
  const size_t fromBCopies = count(a, "from b, before");

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = std::make_shared<FdConn>(fds[0]);
  std::thread serve([&] { a.pc->HandleConn(Key(32, 'h'), conn, 0); });
  std::thread drain([&] {
    char buf[4096];
    while (::read(fds[1], buf, sizeof buf) > 0) {
    }
  });
  auto send = [&](const std::string& bytes) {
    ASSERT_EQ(::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  };
  // Everything sent on one link before a marker has been handled once the marker arrives.
  const Sealer marker;
  auto handled = [&](const std::string& tag) {
    const auto end = std::chrono::steady_clock::now() + velk::testsupport::Scaled(60s);
    while (std::chrono::steady_clock::now() < end) {
      send(marker.Frame(a.pub, tag));
      if (a.Received(tag, 300ms)) return true;
    }
    return false;
  };
  send(wire::Frame(wire::EncodeHello()));
  constexpr int kKeys = 10000;
  std::vector<std::string> frames;
  std::string firstStranger;
  for (int i = 0; i < kKeys; ++i) {
    const Sealer s;
    frames.push_back(s.Frame(a.pub, "flood " + std::to_string(i)));
  }
  const size_t before = residentBytes();
  firstStranger = frames[0];
  // Lookups for made-up keys ride along: they make no path and no session.
  for (int i = 0; i < 2 * kKeys; ++i) {
    Key dest(32, '\0');
    std::memcpy(dest.data(), &i, sizeof i);
    frames.push_back(wire::Frame(wire::EncodeLookup({8, Key(32, 'h'), {}, dest})));
  }
  for (size_t i = 0; i < frames.size(); i += 500) {
    std::string batch;
    for (size_t j = i; j < std::min(frames.size(), i + 500); ++j) batch += frames[j];
    send(batch);
  }
  ASSERT_TRUE(handled("after the flood"));
  const size_t after = residentBytes();
  std::cout << "[ RSS      ] before the flood " << before / 1024 << " KiB, after " << after / 1024
            << " KiB\n";
  RecordProperty("rss_before_kib", static_cast<int>(before / 1024));
  RecordProperty("rss_after_kib", static_cast<int>(after / 1024));
  size_t taken = 0;
  {
    std::lock_guard lock(a.mu);
    for (const auto& [k, d] : a.got) taken += d.starts_with("flood ");
  }
  EXPECT_GT(taken, static_cast<size_t>(kKeys / 2)) << "the flood was taken, not refused";

  const Options defaults;
  const auto sessions = a.pc->GetSessions();
  EXPECT_LE(sessions.size(), defaults.MaxSessions);
  size_t strangers = 0;
  bool bKept = false;
  for (const auto& s : sessions) {
    strangers += !s.Known;
    bKept |= s.PeerKey == b.pub && s.Known;
  }
  EXPECT_LE(strangers, defaults.MaxStrangerSessions);
  EXPECT_TRUE(bKept) << "the known peer's session was pushed out";
  const auto paths = a.pc->GetPaths();
  EXPECT_LE(paths.size(), defaults.MaxPaths);
  EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [&](auto& p) { return p.NodeKey == b.pub; }));
  // Generous: the delivered packets pile up in the test's own list, and a sanitizer build keeps
  // freed memory aside for a while.
  EXPECT_LT(after, before + (192u << 20)) << "the tables grew past their bounds";

  // Replays of b's packet and of the first stranger's (whose session went) are not taken.
  const size_t firstCopies = count(a, "flood 0");
  EXPECT_LE(firstCopies, 1u);
  send(fromB + firstStranger);
  ASSERT_TRUE(handled("after the replays"));
  EXPECT_EQ(count(a, "from b, before"), fromBCopies);
  EXPECT_EQ(count(a, "flood 0"), firstCopies);
  EXPECT_TRUE(deliver(b, a, "from b, after", 10s));
  EXPECT_TRUE(deliver(a, b, "to b, after", 10s));

  conn->Close();
  serve.join();
  ::shutdown(fds[1], SHUT_RDWR);
  drain.join();
  ::close(fds[1]);
}

TEST(MeshRouter, RefusesBadKeysAndSizes) {
  Node a;
  EXPECT_THROW(a.pc->WriteTo("x", Key(31, 'k')), Error);
  EXPECT_THROW(a.pc->WriteTo(std::string(PacketConn::kMTU + 1, 'x'), Key(32, 'k')), Error);
  EXPECT_THROW(PacketConn(std::string(63, 'k'), {}), Error);
  a.pc->WriteTo("to myself", a.pub);
  EXPECT_TRUE(a.Received("to myself", 1s));
}

}  // namespace
}  // namespace mesh
