// The overlay multiaddress, the dial rankers, the stream's reordering, and two libp2p hosts
// whose only transport between them is overlay frames: Noise, yamux and an echo stream over it.
#include "internal/p2p/iwtransport/iwtransport.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/log.h"
#include "internal/p2p/iwtransport/stream.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/testing/testing.h"
#include "lib/multiformats/base.h"

namespace velk::p2p::iwtransport {
namespace {

using namespace std::chrono_literals;
using mf::Multiaddr;

std::string key32(char c) { return std::string(32, c); }

std::vector<std::pair<std::string, int>> plan(const std::vector<libp2p::AddrDelay>& r) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& e : r) out.emplace_back(e.Addr.ToString(), int(e.Delay.count()));
  return out;
}

TEST(IWTransport, OverlayMultiaddress) {
  const std::string k = key32('\x07');
  Multiaddr m = MultiaddrForKey(k);
  EXPECT_EQ(m.ToString(), "/velk-overlay/" + mf::Base58Encode(k));
  EXPECT_EQ(keyFromMultiaddr(Multiaddr::Parse(m.ToString())), k);
  EXPECT_THROW(MultiaddrForKey(std::string(31, 'x')), std::exception);
  try {
    Multiaddr::Parse("/velk-overlay/" + mf::Base58Encode(std::string(31, '\x07')));
    ADD_FAILURE() << "a 31-byte key parsed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "velk-overlay: ed25519 key must be 32 bytes");
  }
  EXPECT_THROW(keyFromMultiaddr(Multiaddr::Parse("/ip4/1.2.3.4/tcp/1")), std::exception);
}

TEST(IWTransport, RankersAndPrivateAddresses) {
  const std::string ov = MultiaddrForKey(key32('\x01')).ToString();
  const std::string pubTCP = "/ip4/8.8.8.8/tcp/4001";
  const std::string relay =
      "/ip4/8.8.4.4/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit";
  const std::string lan = "/ip4/192.168.1.5/tcp/4001";
  auto P = [](std::vector<std::string> v) {
    std::vector<Multiaddr> out;
    for (auto& s : v) out.push_back(Multiaddr::Parse(s));
    return out;
  };
  auto base = plan(libp2p::DefaultDialRanker(P({pubTCP})));
  ASSERT_EQ(base.size(), 1u);
  struct Case {
    std::vector<std::string> in;
    std::vector<std::pair<std::string, int>> want;
  } cases[] = {
      {{ov, pubTCP}, {{pubTCP, base[0].second}, {ov, base[0].second + 250}}},
      {{ov}, {{ov, 0}}},
      {{relay, ov}, {plan(libp2p::DefaultDialRanker(P({relay})))[0], {ov, 250}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(VelkOverlayRanker(P(c.in))), c.want) << c.in[0];
  EXPECT_EQ(
      plan(relayFirstRanker(P({pubTCP, relay, ov, lan}))),
      (std::vector<std::pair<std::string, int>>{{relay, 0}, {lan, 50}, {pubTCP, 250}, {ov, 500}}));

  struct Priv {
    const char* addr;
    bool want;
  } priv[] = {
      {"/ip4/10.1.2.3/tcp/1", true},     {"/ip4/127.0.0.1/tcp/1", true},
      {"/ip4/192.168.0.1/tcp/1", true},  {"/ip4/172.16.0.1/tcp/1", true},
      {"/ip4/172.31.255.1/tcp/1", true}, {"/ip4/172.217.3.4/tcp/1", false},
      {"/ip4/172.15.0.1/tcp/1", false},  {"/ip4/8.8.8.8/tcp/1", false},
      {"/ip6/::1/tcp/1", true},          {"/ip6/::1:2/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", true},      {"/ip6/2001:db8::1/tcp/1", false},
  };
  for (const auto& p : priv) EXPECT_EQ(isPrivateMA(Multiaddr::Parse(p.addr)), p.want) << p.addr;
}

std::string dataBody(uint32_t seq, const std::string& payload) {
  std::string b{char(seq >> 24), char(seq >> 16), char(seq >> 8), char(seq)};
  return b + payload;
}

std::string readAll(recvState& r) {
  std::string out;
  char buf[16];
  for (;;) {
    auto got = r.read(std::span<char>(buf, sizeof buf));
    if (got.n == 0) return out;
    out.append(buf, got.n);
  }
}

TEST(IWTransport, FramesAreReorderedAndBounded) {
  recvState r;
  EXPECT_FALSE(r.push(dataBody(2, "bb")));
  EXPECT_FALSE(r.push(dataBody(3, "cc")));
  EXPECT_TRUE(r.push(dataBody(1, "aa")));
  EXPECT_FALSE(r.push(dataBody(1, "aa")));  // a repeat changes nothing
  EXPECT_FALSE(r.push("abc"));              // no sequence number
  EXPECT_EQ(readAll(r), "aabbcc");

  recvState gap;  // frame 1 lost: 64 later frames wait, the 65th is dropped
  for (uint32_t s = 2; s <= 66; ++s) gap.push(dataBody(s, "x"));
  EXPECT_EQ(gap.pendingCount(), 64u);
  EXPECT_EQ(readAll(gap), "");
  gap.finish();
  EXPECT_TRUE(gap.read(std::span<char>()).eof);
}

// Frames between two transports in one process, optionally dropping some.
struct Wire : sender {
  std::weak_ptr<IWTransport> peer;
  std::string self;
  std::function<bool(const std::string&)> drop;
  size_t MTU() const override { return 1400; }
  void SendByKey(const std::string& key, const std::string& data) override {
    if (drop && drop(data)) return;
    if (auto p = peer.lock()) p->handlePacket(self, data);
  }
};

std::vector<std::string> Protos(std::string a) { return {std::move(a)}; }

TEST(IWTransport, HostsTalkOverOverlayFramesOnly) {
  ASSERT_GE(sodium_init(), 0);
  std::mutex logMu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l, bool) {
    std::lock_guard lock(logMu);
    lines.emplace_back(l);
  });
  Wire wa, wb;  // outlive the loop: late repeats still go through them
  libp2p::testing::Loop loop;
  libp2p::HostOptions oa, ob;  // no listen address: nothing but the overlay
  auto ka = libp2p::PrivateKey::GenerateEd25519(), kb = libp2p::PrivateKey::GenerateEd25519();
  oa.Identity = ka;
  ob.Identity = kb;
  auto a = libp2p::Host::New(loop.ioc(), oa);
  auto b = libp2p::Host::New(loop.ioc(), ob);
  const std::string pa = a->ID().ExtractPublicKey()->data, pb = b->ID().ExtractPublicKey()->data;
  auto ta = IWTransport::New(loop.ioc(), nullptr, &wa, pa);
  auto tb = IWTransport::New(loop.ioc(), nullptr, &wb, pb);
  wa.peer = tb;
  wa.self = pa;
  wb.peer = ta;
  wb.self = pb;
  a->AddTransport(ta);
  b->AddTransport(tb);
  b->SetStreamHandler("/echo", libp2p::testing::EchoHandler());
  b->Listen(MultiaddrForKey(pb));
  EXPECT_THROW(tb->Listen(MultiaddrForKey(pb)), std::exception);  // one listener only

  libp2p::AddrInfo info{b->ID(), {MultiaddrForKey(pb)}};
  const std::string data(300 * 1000, 'z');
  std::string got = loop.Run([&]() -> boost::asio::awaitable<std::string> {
    co_await a->Connect(info, 10s);
    auto s = co_await a->NewStream(b->ID(), Protos("/echo"));
    co_return co_await libp2p::testing::EchoRoundTrip(s, data);
  });
  EXPECT_EQ(got, data);
  auto conns = a->ConnsToPeer(b->ID());
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0].RemoteAddr.ToString().rfind("/velk-overlay/", 0), 0u)
      << conns[0].RemoteAddr.ToString();
  EXPECT_EQ(conns[0].Security, "/noise");
  EXPECT_EQ(conns[0].Muxer, "/yamux/1.0.0");

  // Repeated SYNs make one stream; a short packet and a SYN without listener are logged.
  std::string syn = std::string(1, '\x05') + std::string(16, 's') + '\x01';
  ta->handlePacket(pb, syn);  // ta has no listener
  const size_t before = tb->sessionCount();
  tb->handlePacket(pa, syn);
  tb->handlePacket(pa, syn);
  tb->handlePacket(pa, syn);
  EXPECT_EQ(tb->sessionCount(), before + 1);
  tb->handlePacket(pa, std::string(17, '\x05'));
  tb->handlePacket(pa, std::string(1, '\x05') + std::string(16, 'u') + '\x04');  // unknown FIN
  {
    std::lock_guard lock(logMu);
    auto count = [&](const std::string& s) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(s) != std::string::npos; });
    };
    EXPECT_EQ(count("[iwtransport] dup SYN sid=73737373"), 2);
    EXPECT_EQ(count("[iwtransport] SYN dropped: no listener"), 1);
    EXPECT_EQ(count("[iwtransport] short packet len=17 from="), 1);
  }
  // Random frames from a stranger and from the peer never crash the transport.
  for (int i = 0; i < 500; ++i) {
    std::string r(1 + randombytes_uniform(64), '\0');
    randombytes_buf(r.data(), r.size());
    r[0] = '\x05';
    if (r.size() > 17) r[17] = static_cast<char>(1 + i % 4);
    tb->handlePacket(i % 2 ? pa : std::string(32, 'q'), r);
  }
  a->Close();
  b->Close();
  ta->Close();
  tb->Close();
  EXPECT_EQ(ta->sessionCount(), 0u);
  log::SetSink(nullptr);
}

// Counts what the transport sends, and to whom.
struct CountingWire : sender {
  std::mutex mu;
  std::map<std::string, int> sent;
  size_t MTU() const override { return 1400; }
  void SendByKey(const std::string& key, const std::string&) override {
    std::lock_guard lock(mu);
    sent[key]++;
  }
};

// SYNs from thousands of fresh keys, and many from one key, against a listener whose streams
// are all taken: the open streams stay within their bounds in all and per key, a SYN past them
// is dropped without an answer, and a SYN past a full accept queue gets none either.
TEST(IWTransport, SynFloodFromFreshKeysStaysBoundedAndUnanswered) {
  ASSERT_GE(sodium_init(), 0);
  CountingWire wire;
  libp2p::testing::Loop loop;
  const std::string self = key32('\x09');
  auto t = IWTransport::New(loop.ioc(), nullptr, &wire, self);
  auto listener = t->Listen(MultiaddrForKey(self));
  auto synFrom = [&](const std::string& key, uint32_t n) {
    std::string sid(16, '\0');
    std::memcpy(sid.data(), &n, sizeof n);
    t->handlePacket(key, std::string(1, '\x05') + sid + '\x01');
  };
  auto freshKey = [](uint32_t n) {
    std::string k = key32('\x01');
    std::memcpy(k.data(), &n, sizeof n);
    return k;
  };

  // Nobody accepts: the queue of 16 fills, the rest is dropped and forgotten.
  for (uint32_t i = 0; i < 100; i++) synFrom(freshKey(i), i);
  EXPECT_EQ(t->sessionCount(), 16u);

  // The streams are taken as they come (and kept open): then the bounds hold.
  std::vector<std::unique_ptr<libp2p::RawConn>> taken;
  std::atomic<size_t> took{0};
  std::atomic<bool> stop{false};
  auto acceptor = boost::asio::co_spawn(
      loop.ioc(),
      [&]() -> boost::asio::awaitable<void> {
        while (!stop) {
          taken.push_back(co_await listener->Accept());
          took++;
        }
      },
      boost::asio::use_future);
  auto drained = [&] {
    return libp2p::testing::Eventually([&] { return took == t->sessionCount(); }, 5s);
  };
  ASSERT_TRUE(drained());
  const std::string one = freshKey(999999);
  for (uint32_t i = 0; i < 40; i++) synFrom(one, i);
  ASSERT_TRUE(drained());
  EXPECT_EQ(t->sessionCount(), 16u + IWTransport::kMaxStreamsPerKey);
  for (uint32_t i = 1000; i < 1000 + 2 * IWTransport::kMaxStreams; i++) {
    synFrom(freshKey(i), i);
    if (i % 8 == 0) ASSERT_TRUE(drained()) << t->sessionCount();
  }
  EXPECT_EQ(t->sessionCount(), IWTransport::kMaxStreams);
  {
    std::lock_guard lock(wire.mu);
    EXPECT_TRUE(wire.sent.empty()) << wire.sent.size() << " keys were answered";
  }
  stop = true;
  t->Close();  // closes the listener: the acceptor's wait ends before the listener goes
  EXPECT_EQ(acceptor.wait_for(5s), std::future_status::ready);
  taken.clear();
  listener.reset();
}

}  // namespace
}  // namespace velk::p2p::iwtransport
