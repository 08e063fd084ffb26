// Our host against our host over QUIC on loopback: identify, ping, streams both ways and many of
// them, dials in a row from one address, reset; refusal of a wrong peer ID and of bad certificates
// on either side; garbage datagrams that must neither crash nor block the listener.
#include "lib/libp2p/transport/quic/quic.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/testing/testing.h"
#include "lib/libp2p/transport/quic/cert.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace libp2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::EchoHandler;
using testing::EchoRoundTrip;
using testing::Loop;

const std::string kEcho = "/test/echo/1.0.0";

std::vector<std::string> Protos(std::string a) { return std::vector<std::string>{std::move(a)}; }

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

HostOptions QuicOptions() {
  HostOptions o;
  o.EnableQUIC = true;
  o.EnableTCP = false;
  o.EnableWebSocket = false;
  o.ListenAddrs.push_back(Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  if (std::getenv("P2P_TEST_LOG") != nullptr)
    o.Log = [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); };
  return o;
}

struct Pair {
  Loop loop;
  std::shared_ptr<Host> a, b;
  Pair() {
    a = Host::New(loop.ioc(), QuicOptions());
    b = Host::New(loop.ioc(), QuicOptions());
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

bool Eventually(std::function<bool()> f, int ms = 5000) {
  return testing::Eventually(f, std::chrono::milliseconds(ms));
}

// Runs n echo round trips of size bytes each from one host to another, all at once.
int ConcurrentEchoes(Loop& loop, std::shared_ptr<Host> from, PeerId to, int n, size_t size) {
  auto run = [&]() -> awaitable<int> {
    std::atomic<int> ok{0};
    std::vector<std::string> inputs;
    for (int i = 0; i < n; i++) inputs.push_back(RandomBytes(size + i * 7));
    auto one = [&](int i) -> awaitable<void> {
      auto s = co_await from->NewStream(to, Protos(kEcho));
      auto got = co_await EchoRoundTrip(s, inputs[i]);
      if (got == inputs[i]) ok++;
    };
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> fs;
    for (int i = 0; i < n; i++) fs.push_back(asio::co_spawn(ex, one(i), asio::use_future));
    for (auto& f : fs)
      while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    for (auto& f : fs) f.get();
    co_return ok.load();
  };
  return asio::co_spawn(loop.ioc(), run(), asio::use_future).get();
}

TEST(QuicHost, IdentifyPingAndSecuredConnInfo) {
  Pair p;
  p.Connect();
  ASSERT_TRUE(
      Eventually([&] { return p.b->PeerConnectedness(p.a->ID()) == Connectedness::kConnected; }));
  auto conns = p.a->ConnsToPeer(p.b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].RemoteAddr, p.b->ListenAddrs()[0]);
  EXPECT_NE(conns[0].RemoteAddr.ToString().find("/quic-v1"), std::string::npos);
  EXPECT_EQ(conns[0].Security, std::string(quic::kSecurityID));
  EXPECT_EQ(conns[0].Muxer, std::string(quic::kMuxerID));
  auto rtt_ab = p.loop.Run([&]() { return p.a->Ping(p.b->ID()); });
  auto rtt_ba = p.loop.Run([&]() { return p.b->Ping(p.a->ID()); });
  EXPECT_GT(rtt_ab.count(), 0);
  EXPECT_GT(rtt_ba.count(), 0);
  ASSERT_TRUE(
      Eventually([&] { return p.a->PeerStore().Get(p.b->ID(), "AgentVersion").has_value(); }));
  auto protos = p.a->PeerStore().GetProtocols(p.b->ID());
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  ASSERT_TRUE(Eventually([&] { return !p.b->PeerStore().CertifiedAddrs(p.a->ID()).empty(); }));
  EXPECT_EQ(p.b->PeerStore().CertifiedAddrs(p.a->ID()), p.a->Addrs());
  // A second Connect uses the open connection.
  p.Connect();
  EXPECT_EQ(p.a->ConnsToPeer(p.b->ID()).size(), 1u);
}

TEST(QuicHost, DialsGoOutFromTheListenPort) {
  Pair p;
  p.Connect();
  ASSERT_TRUE(
      Eventually([&] { return p.b->PeerConnectedness(p.a->ID()) == Connectedness::kConnected; }));
  // The far end sees the port we listen on, as a NAT would map it for hole punching.
  auto in = p.b->ConnsToPeer(p.a->ID());
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].RemoteAddr, p.a->ListenAddrs()[0]);
  EXPECT_EQ(in[0].Dir, Direction::kInbound);
  // The listener still accepts others, and the dialled connection carries streams both ways.
  EXPECT_EQ(ConcurrentEchoes(p.loop, p.a, p.b->ID(), 4, 1000), 4);
  EXPECT_EQ(ConcurrentEchoes(p.loop, p.b, p.a->ID(), 4, 1000), 4);
  auto c = Host::New(p.loop.ioc(), QuicOptions());
  auto info = testing::InfoOf(*p.a);
  p.loop.Run([&]() -> awaitable<void> { co_await c->Connect(info); });
  EXPECT_EQ(c->PeerConnectedness(p.a->ID()), Connectedness::kConnected);
  // Closing the dialled connection leaves the listener working.
  p.a->ClosePeer(p.b->ID());
  ASSERT_TRUE(Eventually([&] { return p.b->ConnsToPeer(p.a->ID()).empty(); }));
  EXPECT_NO_THROW(p.loop.Run([&]() { return c->Ping(p.a->ID()); }));
  p.Connect();
  EXPECT_EQ(p.a->PeerConnectedness(p.b->ID()), Connectedness::kConnected);
  c->Close();
}

// Dials in a row from one address, more than the listener keeps pending handshakes for one
// source: every connection must come up on the listener's side too. A handshake that ends
// there only later stays pending while newer ones arrive, and those push it out, under a
// dialer that already uses the connection.
TEST(QuicHost, DialsInARowFromOneAddressAllStayUp) {
  Pair p;
  std::vector<std::shared_ptr<Host>> dialers;
  HostOptions o = QuicOptions();
  o.ListenAddrs.clear();
  o.EnableIdentify = false;
  auto info = testing::InfoOf(*p.b);
  for (int i = 0; i < 24; i++) {
    dialers.push_back(Host::New(p.loop.ioc(), o));
    p.loop.Run([&]() -> awaitable<void> { co_await dialers.back()->Connect(info); });
  }
  EXPECT_TRUE(Eventually([&] {
    for (auto& d : dialers)
      if (p.b->PeerConnectedness(d->ID()) != Connectedness::kConnected) return false;
    return true;
  }));
  for (auto& d : dialers) EXPECT_NO_THROW(p.loop.Run([&]() { return d->Ping(p.b->ID()); }));
  for (auto& d : dialers) d->Close();
}

TEST(QuicHost, LargeStreamsBothWaysAtOnce) {
  Pair p;
  p.Connect();
  ASSERT_TRUE(
      Eventually([&] { return p.b->PeerConnectedness(p.a->ID()) == Connectedness::kConnected; }));
  auto ab = std::async(std::launch::async,
                       [&] { return ConcurrentEchoes(p.loop, p.a, p.b->ID(), 8, 2 << 20); });
  auto ba = std::async(std::launch::async,
                       [&] { return ConcurrentEchoes(p.loop, p.b, p.a->ID(), 8, 2 << 20); });
  EXPECT_EQ(ab.get(), 8);
  EXPECT_EQ(ba.get(), 8);
}

TEST(QuicHost, ManySmallStreamsAndTheyLeaveTheTable) {
  Pair p;
  p.Connect();
  // More streams in all than the peer's initial stream credit: it must be renewed as streams end.
  for (int round = 0; round < 24; round++)
    ASSERT_EQ(ConcurrentEchoes(p.loop, p.a, p.b->ID(), 50, 100), 50) << round;
  EXPECT_TRUE(Eventually([&] {
    auto c = p.a->ConnsToPeer(p.b->ID());
    return c.size() == 1 && c[0].NumStreams == 0;
  }));
}

TEST(QuicHost, ResetReachesThePeer) {
  Pair p;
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
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "reset");
}

TEST(QuicHost, WrongPeerIdIsRefused) {
  Pair p;
  AddrInfo wrong{PrivateKey::GenerateEd25519().ID(), p.b->ListenAddrs()};
  try {
    p.loop.Run([&]() -> awaitable<void> { co_await p.a->Connect(wrong); });
    FAIL() << "connect succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("peer id mismatch"), std::string::npos) << e.what();
  }
  EXPECT_EQ(p.a->PeerConnectedness(p.b->ID()), Connectedness::kNotConnected);
}

// A certificate whose libp2p signature does not cover its key, on the listening or the dialling
// side: the other side refuses it and no connection comes up.
TEST(QuicTransport, BadCertificateSignatureIsRefusedOnEitherSide) {
  for (bool bad_listener : {true, false}) {
    Loop loop;
    auto good_key = PrivateKey::GenerateEd25519(), bad_key = PrivateKey::GenerateEd25519();
    quic::Options bad_opts;
    auto bad = tlsid::MakeIdentity(bad_key, "not-the-libp2p-prefix:");
    bad_opts.Certificate = std::make_pair(bad.cert_der, bad.key_der);
    bad_opts.HandshakeTimeout = std::chrono::milliseconds(3000);
    quic::Options good_opts;
    good_opts.HandshakeTimeout = std::chrono::milliseconds(3000);
    auto listener_t = quic::NewTransport(loop.ioc(), bad_listener ? bad_key : good_key,
                                         bad_listener ? bad_opts : good_opts);
    auto dialer_t = quic::NewTransport(loop.ioc(), bad_listener ? good_key : bad_key,
                                       bad_listener ? good_opts : bad_opts);
    auto l = listener_t->Listen(Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    std::atomic<bool> accepted{false};
    asio::co_spawn(
        loop.ioc(),
        [&]() -> awaitable<void> {
          try {
            auto c = co_await l->Accept();
            accepted = true;
            c.session->Close();
          } catch (...) {
          }
        },
        asio::detached);
    bool dial_ok = false;
    std::string why;
    try {
      auto c = loop.Run(
          [&]() { return dialer_t->Dial(l->Addr(), bad_listener ? bad_key.ID() : good_key.ID()); });
      dial_ok = true;
      // The client may finish its side before the server checked the client's certificate:
      // the server then closes the connection, and a stream never works.
      try {
        loop.Run([&]() -> awaitable<void> {
          auto s = co_await c.session->OpenStream();
          co_await s->Write("x");
          char ch;
          co_await s->ReadSome(std::span<char>(&ch, 1));
        });
      } catch (const std::exception&) {
      }
      EXPECT_TRUE(Eventually([&] { return c.session->IsClosed(); }))
          << "bad_listener=" << bad_listener;
    } catch (const Error& e) {
      why = e.what();
    }
    if (bad_listener) {
      EXPECT_FALSE(dial_ok);
      EXPECT_NE(why.find("signature"), std::string::npos) << why;
    }
    EXPECT_FALSE(accepted.load()) << "bad_listener=" << bad_listener;
    l->Close();
  }
}

// Random datagrams, and datagrams shaped like a client's first packet (with and without a
// token), from several sources: the listener survives them, keeps no handshake slot for them,
// and serves a real peer at once.
TEST(QuicHost, GarbageDatagramsNeitherCrashNorBlock) {
  Pair p;
  auto target = p.b->ListenAddrs()[0];
  auto port = static_cast<uint16_t>(std::stoi(*target.ValueFor(mf::kP_UDP)));
  std::mt19937 rng(11);
  for (const char* src : {"127.0.0.1", "127.0.0.2"}) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(src), 0));
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < 3000; i++) {
      std::string d(i % 3 == 0 ? 1200 + rng() % 200 : rng() % 1500, '\0');
      for (auto& c : d) c = static_cast<char>(rng());
      if (i % 3 == 0 && !d.empty()) {
        // Long header, Initial, version 1, 8-byte DCID, 8-byte SCID, no token; every other one
        // with a token of Retry-token size and tag (what a client returns after a Retry).
        std::string token;
        if (i % 2 == 0) token = "\xb6" + d.substr(100, 1 + rng() % 90);
        std::string len = token.size() < 64 ? std::string(1, static_cast<char>(token.size()))
                                            : std::string{'\x40', static_cast<char>(token.size())};
        std::string h = std::string("\xc3\x00\x00\x00\x01\x08", 6) + d.substr(0, 8) + "\x08" +
                        d.substr(8, 8) + len + token + std::string("\x44\xd0", 2);
        d.replace(0, h.size(), h);
      } else if (i % 3 == 1 && !d.empty()) {
        d[0] = static_cast<char>(0x40 | (d[0] & 0x3f));  // short header
      }
      boost::system::error_code ec;
      s.send_to(asio::buffer(d), to, 0, ec);
    }
  }
  p.Connect();
  EXPECT_EQ(p.a->PeerConnectedness(p.b->ID()), Connectedness::kConnected);
  EXPECT_GT(p.loop.Run([&]() { return p.a->Ping(p.b->ID()); }).count(), 0);
}

TEST(QuicHost, HolePunchPrimingLeavesFromTheListenPort) {
  Pair p;
  asio::io_context io;
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = Multiaddr::Parse("/ip4/127.0.0.1/udp/" +
                                   std::to_string(peer.local_endpoint().port()) + "/quic-v1");
  ASSERT_TRUE(p.a->SendHolePunchPriming(to));
  std::string got(2048, '\0');
  asio::ip::udp::endpoint from;
  peer.non_blocking(true);
  size_t n = 0;
  ASSERT_TRUE(Eventually([&] {
    boost::system::error_code ec;
    n = peer.receive_from(asio::buffer(got), from, 0, ec);
    return !ec;
  }));
  EXPECT_EQ(n, quic::kPrimingBytes);
  EXPECT_EQ(std::to_string(from.port()), *p.a->ListenAddrs()[0].ValueFor(mf::kP_UDP));
  // Nothing goes out where no listener fits, nor to what is not QUIC.
  auto tcp_only = Host::New(p.loop.ioc(), HostOptions{});
  for (const auto& [h, a] : std::vector<std::pair<Host*, std::string>>{
           {p.a.get(), "/ip4/127.0.0.1/tcp/4001"},
           {p.a.get(), "/ip4/10.1.2.3/udp/4001/quic-v1"},  // the listener is on loopback
           {p.a.get(), "/ip6/::1/udp/4001/quic-v1"},
           {tcp_only.get(), to.ToString()}})
    EXPECT_FALSE(h->SendHolePunchPriming(Multiaddr::Parse(a))) << a;
  tcp_only->Close();
  // The random bytes leave the listener as it was.
  p.Connect();
  EXPECT_EQ(p.a->PeerConnectedness(p.b->ID()), Connectedness::kConnected);
}

// A listener on the unspecified address, reached at a second address of the machine: the
// answers come from that address (the dialler takes nothing from another), and both ends name it.
TEST(QuicHost, AListenerOnTheUnspecifiedAddressAnswersFromTheAddressItWasReachedAt) {
  Loop loop;
  auto o = QuicOptions();
  o.ListenAddrs = {Multiaddr::Parse("/ip4/0.0.0.0/udp/0/quic-v1")};
  auto b = Host::New(loop.ioc(), o);
  b->SetStreamHandler(kEcho, EchoHandler());
  auto a = Host::New(loop.ioc(), QuicOptions());
  a->SetStreamHandler(kEcho, EchoHandler());
  const auto port = *b->ListenAddrs()[0].ValueFor(mf::kP_UDP);
  const auto at = Multiaddr::Parse("/ip4/127.0.0.2/udp/" + port + "/quic-v1");
  AddrInfo info{b->ID(), {at}};
  ASSERT_NO_THROW(
      loop.Run([&]() -> awaitable<void> { co_await a->Connect(info, std::chrono::seconds(5)); }));
  auto out = a->ConnsToPeer(b->ID());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].RemoteAddr, at);
  ASSERT_TRUE(Eventually([&] { return b->ConnsToPeer(a->ID()).size() == 1; }));
  EXPECT_EQ(b->ConnsToPeer(a->ID())[0].LocalAddr, at);
  EXPECT_EQ(ConcurrentEchoes(loop, a, b->ID(), 4, 100000), 4);
  EXPECT_EQ(ConcurrentEchoes(loop, b, a->ID(), 4, 100000), 4);

  // Through a relay of datagrams that notes where the answers come from.
  asio::io_context io;
  asio::ip::udp::socket front(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.2"),
                                       static_cast<uint16_t>(std::stoi(port)));
  std::set<std::string> answered_from;
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    front.non_blocking(true);
    back.non_blocking(true);
    std::string buf(65536, '\0');
    asio::ip::udp::endpoint dialler, from;
    while (!stop) {
      boost::system::error_code ec;
      bool idle = true;
      size_t n = front.receive_from(asio::buffer(buf), dialler, 0, ec);
      if (!ec) idle = false, back.send_to(asio::buffer(buf.data(), n), target, 0, ec);
      n = back.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        idle = false;
        {
          std::lock_guard lock(mu);
          answered_from.insert(from.address().to_string());
        }
        front.send_to(asio::buffer(buf.data(), n), dialler, 0, ec);
      }
      if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto c = Host::New(loop.ioc(), QuicOptions());
  AddrInfo via{b->ID(),
               {Multiaddr::Parse("/ip4/127.0.0.1/udp/" +
                                 std::to_string(front.local_endpoint().port()) + "/quic-v1")}};
  EXPECT_NO_THROW(
      loop.Run([&]() -> awaitable<void> { co_await c->Connect(via, std::chrono::seconds(5)); }));
  EXPECT_GT(loop.Run([&]() { return c->Ping(b->ID()); }).count(), 0);
  stop = true;
  relay.join();
  EXPECT_EQ(answered_from, std::set<std::string>{"127.0.0.2"});
  a->Close();
  c->Close();
  b->Close();
}

// A host that stops with a dial's handshake still waiting: its loop stops and goes away before
// the handshake could end. The connection, its socket and TLS session must go with it, whether
// the dial had a socket of its own or went out from a listening one (whose Close is then still
// queued when the loop stops).
TEST(QuicTransport, ADialCutOffByTheLoopsEndLeavesNothingBehind) {
  for (bool from_listener : {false, true}) {
    auto ioc = std::make_unique<asio::io_context>();
    // A peer that never answers: a bound socket nobody reads.
    asio::ip::udp::socket silent(*ioc,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto target = Multiaddr::Parse("/ip4/127.0.0.1/udp/" +
                                   std::to_string(silent.local_endpoint().port()) + "/quic-v1");
    quic::Options o;
    o.HandshakeTimeout = std::chrono::minutes(10);
    auto t = quic::NewTransport(*ioc, PrivateKey::GenerateEd25519(), o);
    std::unique_ptr<quic::Listener> l;
    if (from_listener) l = t->Listen(Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    std::atomic<bool> ended{false};
    asio::co_spawn(
        *ioc,
        [&]() -> awaitable<void> {
          try {
            co_await t->Dial(target, std::nullopt);
          } catch (...) {
          }
          ended = true;
        },
        asio::detached);
    std::thread run([&] { ioc->run(); });
    // The client's first packet has arrived: the handshake waits for an answer.
    EXPECT_TRUE(Eventually([&] { return silent.available() > 0; })) << from_listener;
    if (l) l->Close();
    ioc->stop();
    run.join();
    EXPECT_FALSE(ended.load());
    l.reset();
    t.reset();
    silent.close();
    ioc.reset();
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "from_listener=" << from_listener;
#endif
  }
}

TEST(QuicAddr, OnlyQuicV1OverUdpWithAnIP) {
  struct Case {
    const char* addr;
    bool quic;
  };
  for (const auto& c : std::vector<Case>{{"/ip4/127.0.0.1/udp/4001/quic-v1", true},
                                         {"/ip6/::1/udp/0/quic-v1", true},
                                         {"/ip4/127.0.0.1/udp/4001/quic", false},
                                         {"/ip4/127.0.0.1/tcp/4001", false},
                                         {"/dns4/example.com/udp/4001/quic-v1", false},
                                         {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p-circuit", false}}) {
    EXPECT_EQ(quic::IsQuicAddr(Multiaddr::Parse(c.addr)), c.quic) << c.addr;
  }
}

}  // namespace
}  // namespace libp2p
