// Our host against our host on loopback: connect, ping, identify, streams with flow control,
// half-close, reset, deadlines, refusal of bad peers and connection trimming.
#include "lib/libp2p/host/host.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/sec/noise/secure_conn.h"
#include "lib/libp2p/testing/pipe.h"
#include "lib/libp2p/testing/testing.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::EchoHandler;
using testing::EchoRoundTrip;
using testing::Loop;
using testing::LoopbackOptions;

const std::string kEcho = "/test/echo/1.0.0";

// g++ 12 cannot keep a braced list alive across co_await; build the list in a function.
std::vector<std::string> Protos(std::string a, std::string b = "") {
  std::vector<std::string> v{std::move(a)};
  if (!b.empty()) v.push_back(std::move(b));
  return v;
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

// Writes data in pieces while reading the echo; returns what came back.

// How the pair's connection is carried: TCP or WebSocket on the hosts' pool, or TCP with each
// connection kept on one of the loop's connection loops.
enum class Wire { kTcp, kWebSocket, kTcpOnLoops };

struct Pair {
  Loop loop;
  std::shared_ptr<Host> a, b;
  explicit Pair(Wire w = Wire::kTcp) : loop(2, w == Wire::kTcpOnLoops ? 2 : 0) {
    HostOptions oa = LoopbackOptions(w == Wire::kWebSocket);
    HostOptions ob = LoopbackOptions(w == Wire::kWebSocket);
    oa.ConnectionLoops = ob.ConnectionLoops = loop.ConnectionLoops();
    a = Host::New(loop.ioc(), std::move(oa));
    b = Host::New(loop.ioc(), std::move(ob));
    a->SetStreamHandler(kEcho, EchoHandler());
    b->SetStreamHandler(kEcho, EchoHandler());
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
  void Connect() {
    auto info = testing::InfoOf(*b);
    loop.Run([&]() -> awaitable<void> { co_await a->Connect(info); });
  }
};

template <class F>
bool Eventually(F f, int ms = 5000) {
  return ::libp2p::testing::Eventually(f, std::chrono::milliseconds(ms));
}

class HostTest : public ::testing::TestWithParam<Wire> {};

TEST_P(HostTest, ConnectPingIdentifyBothWays) {
  Pair p(GetParam());
  std::atomic<int> identified{0};
  auto sub = p.a->Events().SubscribeTo<EvtPeerIdentificationCompleted>(
      [&](const EvtPeerIdentificationCompleted& e) {
        if (e.Peer == p.b->ID()) identified++;
      });
  p.Connect();
  EXPECT_EQ(p.a->PeerConnectedness(p.b->ID()), Connectedness::kConnected);
  ASSERT_TRUE(
      Eventually([&] { return p.b->PeerConnectedness(p.a->ID()) == Connectedness::kConnected; }));
  // A second Connect returns at once on the open connection.
  p.Connect();
  EXPECT_EQ(p.a->ConnsToPeer(p.b->ID()).size(), 1u);

  auto rtt_ab = p.loop.Run([&]() { return p.a->Ping(p.b->ID()); });
  auto rtt_ba = p.loop.Run([&]() { return p.b->Ping(p.a->ID()); });
  EXPECT_GT(rtt_ab.count(), 0);
  EXPECT_GT(rtt_ba.count(), 0);
  EXPECT_GT(p.a->PeerStore().LatencyEWMA(p.b->ID()).count(), 0);

  ASSERT_TRUE(Eventually([&] { return identified > 0; }));
  ASSERT_TRUE(
      Eventually([&] { return p.b->PeerStore().Get(p.a->ID(), "AgentVersion").has_value(); }));
  EXPECT_EQ(*p.a->PeerStore().Get(p.b->ID(), "AgentVersion"), HostOptions{}.AgentVersion);
  EXPECT_EQ(*p.a->PeerStore().Get(p.b->ID(), "ProtocolVersion"), "ipfs/0.1.0");
  auto protos = p.a->PeerStore().GetProtocols(p.b->ID());
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/ping/1.0.0"), protos.end());
  auto addrs = p.a->PeerStore().Addrs(p.b->ID());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), p.b->ListenAddrs()[0]), addrs.end());
  auto conns = p.a->ConnsToPeer(p.b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].RemoteAddr, p.b->ListenAddrs()[0]);
  // Each side sent its signed record; the other verified it and certified its addresses.
  ASSERT_TRUE(Eventually([&] { return !p.b->PeerStore().CertifiedAddrs(p.a->ID()).empty(); }));
  EXPECT_EQ(p.a->PeerStore().CertifiedAddrs(p.b->ID()), p.b->Addrs());
  EXPECT_EQ(p.b->PeerStore().CertifiedAddrs(p.a->ID()), p.a->Addrs());
  EXPECT_TRUE(p.a->PeerStore().SignedPeerRecord(p.b->ID()).has_value());
}

TEST_P(HostTest, ConcurrentStreamsBothWaysWithChecksums) {
  Pair p(GetParam());
  p.Connect();
  // The dialler's Connect returns when its side is up; b's side follows a moment later, and b
  // must open its streams on this connection rather than dial.
  ASSERT_TRUE(
      Eventually([&] { return p.b->PeerConnectedness(p.a->ID()) == Connectedness::kConnected; }));
  constexpr int kStreams = 12;
  constexpr size_t kSize = 3 << 20;
  auto run = [&](std::shared_ptr<Host> from, PeerId to) -> awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    int ok = 0;
    std::vector<std::string> inputs;
    for (int i = 0; i < kStreams; i++) inputs.push_back(RandomBytes(kSize + i * 1000));
    auto one = [&](int i) -> awaitable<void> {
      auto s = co_await from->NewStream(to, Protos(kEcho));
      auto got = co_await EchoRoundTrip(s, inputs[i]);
      if (got == inputs[i])
        ok++;
      else
        ADD_FAILURE() << "stream " << i << ": sent " << inputs[i].size() << " got " << got.size();
    };
    std::vector<std::future<void>> fs;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; i++) fs.push_back(asio::co_spawn(ex, one(i), asio::use_future));
    // Wait without blocking the loop thread.
    for (auto& f : fs)
      while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    for (auto& f : fs) f.get();
    co_return ok;
  };
  std::future<int> ab = asio::co_spawn(p.loop.ioc(), run(p.a, p.b->ID()), asio::use_future);
  std::future<int> ba = asio::co_spawn(p.loop.ioc(), run(p.b, p.a->ID()), asio::use_future);
  EXPECT_EQ(ab.get(), kStreams);
  EXPECT_EQ(ba.get(), kStreams);
}

TEST_P(HostTest, ResetReachesThePeer) {
  Pair p(GetParam());
  std::promise<std::string> seen;
  p.b->SetStreamHandler("/test/reset", [&](StreamPtr s) -> awaitable<void> {
    std::string buf(1024, '\0');
    try {
      while (co_await s->ReadSome(std::span<char>(buf.data(), buf.size())) > 0) {
      }
      seen.set_value("eof");
    } catch (const Error& e) {
      seen.set_value(e.Code() == Errc::kReset ? "reset" : e.what());
    }
  });
  p.Connect();
  p.loop.Run([&]() -> awaitable<void> {
    auto s = co_await p.a->NewStream(p.b->ID(), Protos("/test/reset"));
    co_await s->Write("hello");
    s->Reset();
    bool threw = false;
    try {
      co_await s->Write("more");
    } catch (const Error& e) {
      threw = e.Code() == Errc::kReset;
    }
    EXPECT_TRUE(threw);
  });
  EXPECT_EQ(seen.get_future().get(), "reset");
}

TEST_P(HostTest, ReadDeadlineAndUnsupportedProtocol) {
  Pair p(GetParam());
  p.b->SetStreamHandler("/test/silent", [](StreamPtr s) -> awaitable<void> {
    std::string buf(16, '\0');
    co_await s->ReadSome(std::span<char>(buf.data(), buf.size()));  // until the peer goes
  });
  p.Connect();
  p.loop.Run([&]() -> awaitable<void> {
    auto s = co_await p.a->NewStream(p.b->ID(), Protos("/test/silent"));
    s->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
    char c;
    Errc code = Errc::kOther;
    try {
      co_await s->ReadSome(std::span<char>(&c, 1));
    } catch (const Error& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, Errc::kTimeout);
    s->Reset();
    code = Errc::kOther;
    try {
      co_await p.a->NewStream(p.b->ID(), Protos("/nope/1", "/nope/2"));
    } catch (const Error& e) {
      code = e.Code();
      EXPECT_NE(std::string(e.what()).find("/nope/2"), std::string::npos) << e.what();
    }
    EXPECT_EQ(code, Errc::kProtocolNotSupported);
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, HostTest,
                         ::testing::Values(Wire::kTcp, Wire::kWebSocket, Wire::kTcpOnLoops),
                         [](const auto& info) {
                           switch (info.param) {
                             case Wire::kWebSocket:
                               return "WebSocket";
                             case Wire::kTcpOnLoops:
                               return "TCPOnConnectionLoops";
                             default:
                               return "TCP";
                           }
                         });

// Connections spread over the connection loops by how many each carries now; a connection's
// reads all run on its loop's one thread, and a closed connection gives its seat back.
TEST(ConnectionLoops, EachConnectionKeepsOneThreadAndGivesItsSeatBack) {
  Loop la(2, 2), lb(2, 2);  // two pool threads: without the loops, reads could move
  auto with = [](EventLoops* loops) {
    HostOptions o = LoopbackOptions();
    o.ConnectionLoops = loops;
    return o;
  };
  auto a = Host::New(la.ioc(), with(la.ConnectionLoops()));
  std::vector<std::shared_ptr<Host>> bs;
  std::mutex mu;
  std::map<int, std::set<std::thread::id>> readers;  // by b host: one connection each
  for (int i = 0; i < 2; i++) {
    bs.push_back(Host::New(lb.ioc(), with(lb.ConnectionLoops())));
    bs.back()->SetStreamHandler(kEcho, [&, i](StreamPtr s) -> awaitable<void> {
      std::string buf(16 * 1024, '\0');
      while (size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()))) {
        {
          std::lock_guard lock(mu);
          readers[i].insert(std::this_thread::get_id());
        }
        co_await s->Write(std::string_view(buf.data(), n));
      }
      co_await s->CloseWrite();
    });
  }
  auto seated = [](EventLoops* l) {
    std::vector<size_t> v;
    for (size_t i = 0; i < l->Size(); i++) v.push_back(l->Seated(i));
    return v;
  };
  const std::vector<size_t> one_each{1, 1}, none{0, 0};
  std::string data = RandomBytes(4 << 20);
  for (auto& b : bs) {
    auto info = testing::InfoOf(*b);
    la.Run([&]() -> awaitable<void> {
      co_await a->Connect(info);
      auto s = co_await a->NewStream(b->ID(), Protos(kEcho));
      EXPECT_EQ(co_await EchoRoundTrip(s, data), data);
    });
  }
  EXPECT_EQ(seated(la.ConnectionLoops()), one_each);
  EXPECT_EQ(seated(lb.ConnectionLoops()), one_each);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(readers.size(), 2u);
    for (const auto& [host, threads] : readers) EXPECT_EQ(threads.size(), 1u) << host;
  }
  for (auto& b : bs) a->ClosePeer(b->ID());
  EXPECT_TRUE(Eventually([&] {
    return seated(la.ConnectionLoops()) == none && seated(lb.ConnectionLoops()) == none;
  }));
  a->Close();
  for (auto& b : bs) b->Close();
}

TEST(HostRefusal, WrongPeerIdFailsWithClearError) {
  Pair p;
  AddrInfo wrong{PrivateKey::GenerateEd25519().ID(), p.b->ListenAddrs()};
  try {
    p.loop.Run([&]() -> awaitable<void> { co_await p.a->Connect(wrong); });
    FAIL() << "connect succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), Errc::kPeerIDMismatch) << e.what();
    EXPECT_NE(std::string(e.what()).find("peer id mismatch"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(p.b->ID().ToString()), std::string::npos) << e.what();
  }
  EXPECT_EQ(p.a->PeerConnectedness(p.b->ID()), Connectedness::kNotConnected);
}

TEST(HostRefusal, BadNoiseSignatureIsRefused) {
  Pair p;
  noise::SetSignatureCorruptionForTesting(true);
  Errc code = Errc::kOther;
  try {
    p.loop.Run([&]() -> awaitable<void> { co_await p.a->Connect(testing::InfoOf(*p.b)); });
  } catch (const Error& e) {
    code = e.Code();
  }
  noise::SetSignatureCorruptionForTesting(false);
  EXPECT_EQ(code, Errc::kDialFailed);
  EXPECT_TRUE(p.a->Peers().empty());
  EXPECT_TRUE(Eventually([&] { return p.b->Peers().empty(); }));
}

// An unspecified listen address is advertised as one address per interface with its port;
// a specific one as it is.
TEST(Host, UnspecifiedListenAddressesBecomeInterfaceAddresses) {
  Loop loop;
  HostOptions o = LoopbackOptions();
  o.ListenAddrs = {Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"),
                   Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = Host::New(loop.ioc(), std::move(o));
  const auto bound = h->ListenAddrs();
  ASSERT_EQ(bound.size(), 2u);
  const auto addrs = h->Addrs();
  auto has = [&](const std::string& a) {
    return std::find(addrs.begin(), addrs.end(), Multiaddr::Parse(a)) != addrs.end();
  };
  for (const auto& a : addrs) EXPECT_EQ(a.ToString().find("0.0.0.0"), std::string::npos);
  for (const auto& b : bound) {
    const std::string text = b.ToString();
    EXPECT_TRUE(has("/ip4/127.0.0.1" + text.substr(text.find("/tcp/")))) << text;
  }
}

TEST(ConnManager, TrimsToLowWaterAfterGraceKeepingProtected) {
  Loop loop;
  HostOptions o = LoopbackOptions();
  // No periodic trim in this test: trimming is started by hand once every connection is past its
  // grace period, so a slow machine cannot trim the early peers while later ones are still young.
  o.ConnManager = ConnManagerOptions{2, 3, std::chrono::milliseconds(1500), std::chrono::hours(1)};
  auto hub = Host::New(loop.ioc(), o);
  std::vector<std::shared_ptr<Host>> peers;
  for (int i = 0; i < 6; i++) peers.push_back(Host::New(loop.ioc(), LoopbackOptions()));
  hub->ConnMgr().Protect(peers[0]->ID(), "bootstrap");
  hub->ConnMgr().Protect(peers[1]->ID(), "bootstrap");
  auto start = std::chrono::steady_clock::now();
  for (auto& h : peers) {
    auto info = testing::InfoOf(*hub);
    loop.Run([&]() -> awaitable<void> { co_await h->Connect(info); });
  }
  ASSERT_TRUE(Eventually([&] { return hub->Peers().size() == 6; }));
  // Within the grace period nothing is trimmed, though the peers are over high water.
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    EXPECT_EQ(hub->ConnMgr().TrimOpenConns(), 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  // After it, down to low water, keeping the protected peers.
  EXPECT_EQ(hub->ConnMgr().TrimOpenConns(), 4u);
  ASSERT_TRUE(Eventually([&] { return hub->Peers().size() == 2; }))
      << "peers left: " << hub->Peers().size();
  EXPECT_EQ(hub->PeerConnectedness(peers[0]->ID()), Connectedness::kConnected);
  EXPECT_EQ(hub->PeerConnectedness(peers[1]->ID()), Connectedness::kConnected);
  hub->Close();
  for (auto& h : peers) h->Close();
}

// Two hosts dial each other over one connection (as after hole punching): multistream settles
// who initiates, and the connection then carries Noise, yamux, identify and streams both ways.
TEST(SimultaneousOpen, BothDiallersGetOneWorkingConnection) {
  Pair p;
  testing::SimOpenBoard board(p.loop.ioc(), Multiaddr::Parse("/ip4/10.77.0.1/tcp/4001"),
                              Multiaddr::Parse("/ip4/10.77.0.2/tcp/4001"));
  p.a->AddTransport(board.TransportFor(0));
  p.b->AddTransport(board.TransportFor(1));
  AddrInfo to_b{p.b->ID(), {board.Addr(1)}}, to_a{p.a->ID(), {board.Addr(0)}};
  auto fa = asio::co_spawn(
      p.loop.ioc(), [&]() -> awaitable<void> { co_await p.a->Connect(to_b); }, asio::use_future);
  auto fb = asio::co_spawn(
      p.loop.ioc(), [&]() -> awaitable<void> { co_await p.b->Connect(to_a); }, asio::use_future);
  fa.get();
  fb.get();
  auto ca = p.a->ConnsToPeer(p.b->ID()), cb = p.b->ConnsToPeer(p.a->ID());
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0].Dir, Direction::kOutbound);  // both dialled
  EXPECT_EQ(cb[0].Dir, Direction::kOutbound);
  EXPECT_EQ(ca[0].RemoteAddr, board.Addr(1));
  // Streams from both ends at once: yamux would refuse clashing stream ids if both ends had
  // taken the same role.
  std::string data = RandomBytes(300000);
  auto ab = asio::co_spawn(
      p.loop.ioc(),
      [&]() -> awaitable<std::string> {
        co_return co_await EchoRoundTrip(co_await p.a->NewStream(p.b->ID(), Protos(kEcho)), data);
      },
      asio::use_future);
  auto ba = asio::co_spawn(
      p.loop.ioc(),
      [&]() -> awaitable<std::string> {
        co_return co_await EchoRoundTrip(co_await p.b->NewStream(p.a->ID(), Protos(kEcho)), data);
      },
      asio::use_future);
  EXPECT_EQ(ab.get(), data);
  EXPECT_EQ(ba.get(), data);
  EXPECT_TRUE(
      Eventually([&] { return p.a->PeerStore().Get(p.b->ID(), "AgentVersion").has_value(); }));
  EXPECT_TRUE(
      Eventually([&] { return p.b->PeerStore().Get(p.a->ID(), "AgentVersion").has_value(); }));
}

// A host behind a NAT: peers on other networks dial its public address and report it in
// identify; once enough distinct peers did, it is advertised (through the address factory)
// and pushed to the connected peers.
TEST(ObservedAddrs, AdvertisedOnceEnoughPeersSeeTheSameAddress) {
  // Declared before the loop: identify answers still in flight after Close call the factory,
  // so what it writes to must outlive the loop's threads.
  std::mutex mu;
  std::vector<Multiaddr> factory_saw;
  Loop loop;
  testing::MemNet net(loop.ioc());
  const auto listen = Multiaddr::Parse("/ip4/10.0.0.1/tcp/4001");
  const auto pub = Multiaddr::Parse("/ip4/203.0.113.7/tcp/4001");
  net.Alias(pub, listen);
  HostOptions o;
  o.AddrFactory = [&](std::vector<Multiaddr> addrs) {
    std::lock_guard lock(mu);
    factory_saw = addrs;
    return addrs;
  };
  auto hub = Host::New(loop.ioc(), o);
  hub->AddTransport(net.TransportFrom(listen));
  hub->Listen(listen);
  std::atomic<int> updates{0};
  auto sub =
      hub->Events().SubscribeTo<EvtLocalAddressesUpdated>([&](const EvtLocalAddressesUpdated& e) {
        if (std::find(e.Current.begin(), e.Current.end(), pub) != e.Current.end()) updates++;
      });
  auto has = [](const std::vector<Multiaddr>& v, const Multiaddr& a) {
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  std::vector<std::shared_ptr<Host>> peers;
  for (int i = 1; i <= 4; i++) {
    auto h = Host::New(loop.ioc(), HostOptions{});
    h->AddTransport(
        net.TransportFrom(Multiaddr::Parse("/ip4/10.1." + std::to_string(i) + ".1/tcp/5000")));
    AddrInfo info{hub->ID(), {pub}};
    loop.Run([&]() -> awaitable<void> { co_await h->Connect(info); });
    // The hub learns what this peer saw once the peer answered the hub's identify.
    ASSERT_TRUE(Eventually([&] { return h->PeerStore().Get(hub->ID(), "AgentVersion"); }));
    ASSERT_TRUE(Eventually([&] { return hub->PeerStore().Get(h->ID(), "AgentVersion"); }));
    peers.push_back(h);
    if (i < 4) {
      EXPECT_FALSE(has(hub->Addrs(), pub)) << i << " observers";
    }
  }
  ASSERT_TRUE(Eventually([&] { return has(hub->Addrs(), pub); }));
  EXPECT_EQ(hub->ObservedAddrs(), std::vector<Multiaddr>{pub});
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(has(factory_saw, pub));
  }
  // The event reaches its subscriber through the bus, after the address itself changed.
  EXPECT_TRUE(Eventually([&] { return updates.load() > 0; }));
  // Identify push carries it to the peers, certified by the new signed record.
  EXPECT_TRUE(
      Eventually([&] { return has(peers[0]->PeerStore().CertifiedAddrs(hub->ID()), pub); }));
  hub->Close();
  for (auto& h : peers) h->Close();
}

// The reachability a DHT follows: forced by the options, or set by the program; late
// subscribers get the current value at once.
TEST(Reachability, ForcedOrSetAndStickyForLateSubscribers) {
  struct Case {
    std::optional<Reachability> forced;
    Reachability set;
    Reachability want;
    bool changes;
  };
  const Case cases[] = {
      {std::nullopt, Reachability::kPublic, Reachability::kPublic, true},
      {std::nullopt, Reachability::kUnknown, Reachability::kUnknown, false},  // no news
      {Reachability::kPrivate, Reachability::kPublic, Reachability::kPrivate, false},
      {Reachability::kPublic, Reachability::kPrivate, Reachability::kPublic, false},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forced ? ToString(*c.forced) : "not forced");
    HostOptions o;
    o.ForceReachability = c.forced;
    auto h = Host::New(loop.ioc(), o);
    std::vector<Reachability> seen;
    auto sub = h->Events().SubscribeTo<EvtLocalReachabilityChanged>(
        [&](const EvtLocalReachabilityChanged& e) { seen.push_back(e.Reachability); });
    if (c.forced) {
      EXPECT_EQ(seen, std::vector<Reachability>{*c.forced});  // at subscription
    }
    EXPECT_EQ(h->SetReachability(c.set), c.changes);
    EXPECT_EQ(h->CurrentReachability(), c.want);
    std::vector<Reachability> late;
    auto sub2 = h->Events().SubscribeTo<EvtLocalReachabilityChanged>(
        [&](const EvtLocalReachabilityChanged& e) { late.push_back(e.Reachability); });
    if (c.forced || c.changes) {
      EXPECT_EQ(seen.back(), c.want);
      EXPECT_EQ(late, std::vector<Reachability>{c.want});
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_TRUE(late.empty());
    }
    h->Close();
  }
}

// Whichever role the simultaneous open gives the dialler, a peer that proves another identity
// than the one dialled is refused.
TEST(SimultaneousOpen, WrongPeerIdIsRefusedInEitherRole) {
  for (int round = 0; round < 6; round++) {  // roles are drawn at random: both come up
    Pair p;
    testing::SimOpenBoard board(p.loop.ioc(), Multiaddr::Parse("/ip4/10.77.0.1/tcp/4001"),
                                Multiaddr::Parse("/ip4/10.77.0.2/tcp/4001"));
    p.a->AddTransport(board.TransportFor(0));
    p.b->AddTransport(board.TransportFor(1));
    AddrInfo wrong{PrivateKey::GenerateEd25519().ID(), {board.Addr(1)}};
    AddrInfo to_a{p.a->ID(), {board.Addr(0)}};
    auto fa = asio::co_spawn(
        p.loop.ioc(), [&]() -> awaitable<void> { co_await p.a->Connect(wrong); }, asio::use_future);
    auto fb = asio::co_spawn(
        p.loop.ioc(), [&]() -> awaitable<void> { co_await p.b->Connect(to_a); }, asio::use_future);
    try {
      fa.get();
      ADD_FAILURE() << "connected to the wrong peer";
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), Errc::kPeerIDMismatch) << e.what();
    }
    try {
      fb.get();
    } catch (const Error&) {
    }
    EXPECT_TRUE(p.a->Peers().empty());
  }
}

// Coroutines parked in stream reads when the hosts close must not keep streams, sessions or the
// hosts alive, whether the loop goes on running or is stopped and destroyed at once, and
// whether the connection ran on the host's pool or on a connection loop.
struct TeardownCase {
  bool stop_at_once, on_loops;
};
class HostTeardown : public ::testing::TestWithParam<TeardownCase> {};

TEST_P(HostTeardown, ParkedReadsAreFreed) {
  std::weak_ptr<Stream> out_w, in_w;
  {
    std::optional<EventLoops> loops;  // before ioc: it goes after it
    if (GetParam().on_loops) loops.emplace(2);
    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) threads.emplace_back([&] { ioc.run(); });
    HostOptions o = LoopbackOptions();
    if (loops) o.ConnectionLoops = &*loops;
    auto a = Host::New(ioc, o);
    auto b = Host::New(ioc, o);
    std::promise<void> in_ready, out_ready;
    b->SetStreamHandler("/test/park", [&](StreamPtr s) -> awaitable<void> {
      in_w = s;
      in_ready.set_value();
      char c;
      co_await s->ReadSome(std::span<char>(&c, 1));
    });
    auto info = testing::InfoOf(*b);
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          co_await a->Connect(info);
          auto s = co_await a->NewStream(b->ID(), Protos("/test/park"));
          co_await s->Write("x");
          out_w = s;
          out_ready.set_value();
          char c;
          co_await s->ReadSome(std::span<char>(&c, 1));
        },
        asio::detached);
    in_ready.get_future().wait();
    out_ready.get_future().wait();
    a->Close();
    b->Close();
    a.reset();
    b.reset();
    guard.reset();
    if (GetParam().stop_at_once) ioc.stop();
    for (auto& t : threads) t.join();
    if (loops) loops->Shutdown();
  }
  EXPECT_TRUE(out_w.expired());
  EXPECT_TRUE(in_w.expired());
}

// Streams whose handler has returned are closed by the host, whoever else still holds the
// stream object, so that a connection carrying many short streams keeps a flat stream count:
// both the built-in ping (whose handler returns at the peer's half-close) and a handler that
// hands its stream to someone else.
TEST(StreamLifetime, FinishedInboundStreamsAreClosedAndLeaveTheTable) {
  const std::string kKeep = "/test/keep/1.0.0";
  Loop loop;
  auto a = Host::New(loop.ioc(), LoopbackOptions());
  auto b = Host::New(loop.ioc(), LoopbackOptions());
  std::mutex mu;
  std::vector<StreamPtr> kept;  // someone else's references to finished streams
  b->SetStreamHandler(kKeep, [&](StreamPtr s) -> awaitable<void> {
    char c;
    co_await s->ReadSome(std::span<char>(&c, 1));
    std::lock_guard lock(mu);
    kept.push_back(s);
  });
  auto info = testing::InfoOf(*b);
  loop.Run([&]() -> awaitable<void> { co_await a->Connect(info); });
  auto streams_on = [](Host& h, const PeerId& p) {
    auto cs = h.ConnsToPeer(p);
    return cs.size() == 1 ? cs[0].NumStreams : size_t(1) << 20;
  };
  // A few streams of identify may be open for a moment; finished ones must not pile up.
  auto flat = [&] {
    return testing::Eventually(
        [&] { return streams_on(*a, b->ID()) <= 2 && streams_on(*b, a->ID()) <= 2; },
        std::chrono::seconds(10));
  };
  for (int i = 0; i < 10000; i++) {
    bool eof = loop.Run([&]() -> awaitable<bool> {
      auto s = co_await a->NewStream(b->ID(), Protos(kKeep));
      co_await s->Write("x");
      co_await s->CloseWrite();
      s->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
      char c;
      co_return co_await s->ReadSome(std::span<char>(&c, 1)) == 0;
    });
    ASSERT_TRUE(eof) << "stream " << i;
    if (i % 1000 == 999) ASSERT_TRUE(flat()) << "after stream " << i;
  }
  for (int i = 0; i < 1500; i++) {
    loop.Run([&]() { return a->Ping(b->ID()); });
    if (i % 500 == 499) ASSERT_TRUE(flat()) << "after ping " << i;
  }
  EXPECT_EQ(kept.size(), 10000u);
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Loop, HostTeardown,
                         ::testing::Values(TeardownCase{false, false}, TeardownCase{true, false},
                                           TeardownCase{false, true}, TeardownCase{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.stop_at_once ? "StoppedAtOnce"
                                                                      : "Running") +
                                  (info.param.on_loops ? "OnConnectionLoops" : "");
                         });

}  // namespace
}  // namespace libp2p
