// Hole punching between our own hosts on loopback: two hosts joined only through a relay end
// with a direct connection; the message codec and the handler's answers to malformed input.
#include "lib/libp2p/protocol/dcutr/dcutr.h"

#include <gtest/gtest.h>

#include "dcutr.pb.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/testing/testing.h"
#include "test/lab_addrs.h"

namespace libp2p::dcutr {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::Eventually;
using testing::Loop;
using testing::LoopbackOptions;

using testing::Frame;

std::string Raw(pb::HolePunch m) { return m.SerializeAsString(); }

TEST(DCUtRCodec, DecodesWhatItCanAndDropsTheRest) {
  auto tcp = Multiaddr::Parse("/ip4/1.2.3.4/tcp/4001");
  auto quic = Multiaddr::Parse("/ip4/1.2.3.4/udp/4001/quic-v1");
  auto circuit = Multiaddr::Parse(
      "/ip4/5.6.7.8/tcp/1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit");
  pb::HolePunch with_junk;
  with_junk.set_type(pb::HolePunch::CONNECT);
  with_junk.add_obsaddrs("\xff\xff\xff");
  with_junk.add_obsaddrs(tcp.Bytes());
  with_junk.add_obsaddrs(circuit.Bytes());
  with_junk.add_obsaddrs(Multiaddr::Parse("/ip4/0.0.0.0/tcp/4001").Bytes());
  with_junk.add_obsaddrs(quic.Bytes());
  pb::HolePunch many;
  many.set_type(pb::HolePunch::CONNECT);
  for (int i = 0; i < 100; i++) many.add_obsaddrs(tcp.Bytes());
  pb::HolePunch no_type;
  no_type.add_obsaddrs(tcp.Bytes());
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Type> type;  // nullopt: refused
    size_t addrs = 0;
  };
  for (const auto& c : std::vector<Case>{
           {"connect", Encode(Message{Type::kConnect, {tcp, quic}}), Type::kConnect, 2},
           {"sync", Encode(Message{Type::kSync, {}}), Type::kSync, 0},
           {"junk addresses dropped", Raw(with_junk), Type::kConnect, 2},
           {"address count bounded", Raw(many), Type::kConnect, kMaxAddrs},
           {"no type", Raw(no_type), std::nullopt},
           {"unknown type", std::string("\x08\x07", 2), std::nullopt},
           {"empty", "", std::nullopt},
           {"garbage", "\xff\xff\xff\xff", std::nullopt},
           {"cut field", std::string("\x12\x10\x04", 3), std::nullopt},
       }) {
    auto m = Decode(c.bytes);
    ASSERT_EQ(m.has_value(), c.type.has_value()) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->MsgType, *c.type) << c.name;
    EXPECT_EQ(m->ObsAddrs.size(), c.addrs) << c.name;
  }
  auto round = Decode(Encode(Message{Type::kConnect, {tcp, quic}}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->ObsAddrs[0], tcp);
  EXPECT_EQ(round->ObsAddrs[1], quic);
}

awaitable<void> ConnectTo(std::shared_ptr<Host> h, AddrInfo info) { co_await h->Connect(info); }

struct Net {
  Loop loop{3};
  std::shared_ptr<Host> relay, a, b;
  std::shared_ptr<relay::Service> service;
  std::shared_ptr<relay::Client> ca, cb;
  std::shared_ptr<Service> da, db;
  Net() : Net(LoopbackOptions()) {}
  explicit Net(const HostOptions& a_opts, const HostOptions& b_opts = LoopbackOptions()) {
    relay = Host::New(loop.ioc(), LoopbackOptions());
    a = Host::New(loop.ioc(), a_opts);
    b = Host::New(loop.ioc(), b_opts);
    service = relay::Service::Start(relay, relay::Resources{});
    ca = relay::Client::Install(a);
    cb = relay::Client::Install(b);
    da = Service::Start(a);
    db = Service::Start(b);
  }
  // b reserves on the relay, and a reaches b by its circuit address alone.
  void RelayAToB() {
    loop.Run([&]() { return relay::Reserve(b, testing::InfoOf(*relay)); });
    auto via = Multiaddr::Parse(relay->ListenAddrs()[0].ToString() + "/p2p/" +
                                relay->ID().ToString() + "/p2p-circuit");
    loop.Run([&]() { return ConnectTo(a, AddrInfo{b->ID(), {via}}); });
  }
  ~Net() {
    da->Close();
    db->Close();
    service->Close();
    for (auto& h : {a, b, relay}) h->Close();
  }
};

bool HasDirect(Host& h, const PeerId& p) {
  for (const auto& c : h.ConnsToPeer(p))
    if (!c.Limited && c.RemoteAddr.ToString().find("/p2p-circuit") == std::string::npos)
      return true;
  return false;
}

TEST(DCUtR, RelayedPeersUpgradeToADirectConnection) {
  Net n;
  n.RelayAToB();
  ASSERT_TRUE(Eventually([&] { return n.db->GetStats().Upgrades == 1; }, std::chrono::seconds(20)))
      << "attempts " << n.db->GetStats().Attempts << " failures " << n.db->GetStats().Failures;
  // One side counts its upgrade when its own end of the direct connection is up; the other end
  // may take a moment longer on a loaded machine.
  EXPECT_TRUE(Eventually([&] { return HasDirect(*n.a, n.b->ID()) && HasDirect(*n.b, n.a->ID()); },
                         std::chrono::seconds(5)));
  EXPECT_EQ(n.a->PeerConnectedness(n.b->ID()), Connectedness::kConnected);
  // The answering side counts its round once it has finished, which may come a moment after
  // the other side sees the direct connection.
  EXPECT_TRUE(Eventually([&] { return n.da->GetStats().Answered >= 1; }, std::chrono::seconds(5)));
  // The dialler of the circuit never starts rounds of its own.
  EXPECT_EQ(n.da->GetStats().Attempts, 0u);
  // The direct connection carries streams that a limited one would refuse.
  n.b->SetStreamHandler("/test/echo/1.0.0", testing::EchoHandler());
  auto got = n.loop.Run([&]() -> awaitable<std::string> {
    NewStreamOptions o;
    o.NoDial = true;
    const std::vector<std::string> protos{"/test/echo/1.0.0"};
    auto s = co_await n.a->NewStream(n.b->ID(), protos, o);
    co_await s->Write("hello");
    co_await s->CloseWrite();
    auto buf = std::string(16, '\0');
    size_t k = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()));
    co_return buf.substr(0, k);
  });
  EXPECT_EQ(got, "hello");
}

TEST(DCUtR, OverQuicTheStarterPrimesAndOnlyTheOtherSideDials) {
  auto q = LoopbackOptions();
  q.ListenAddrs = {Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")};
  q.EnableQUIC = true;  // TCP stays for reaching the relay
  Net n(q, q);
  n.RelayAToB();
  ASSERT_TRUE(Eventually([&] { return n.db->GetStats().Upgrades == 1; }, std::chrono::seconds(20)))
      << "attempts " << n.db->GetStats().Attempts << " failures " << n.db->GetStats().Failures;
  // b started the round; the QUIC connection is a's dial to b's listener.
  std::vector<ConnInfo> direct;
  for (const auto& c : n.a->ConnsToPeer(n.b->ID()))
    if (!c.Limited) direct.push_back(c);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].Dir, Direction::kOutbound);
  EXPECT_EQ(direct[0].RemoteAddr, n.b->ListenAddrs()[0]);
  for (const auto& c : n.b->ConnsToPeer(n.a->ID())) EXPECT_EQ(c.Dir, Direction::kInbound);
}

TEST(DCUtR, APeerWithPublicAddressesIsDialledDirectlyBeforeAnyRound) {
  // a listens on a public-looking address (on the namespace's loopback).
  if (!velktest::AddLoopbackAddrs({"11.0.0.61"})) GTEST_SKIP() << "needs a private namespace";
  auto ao = LoopbackOptions();
  ao.ListenAddrs = {Multiaddr::Parse("/ip4/11.0.0.61/tcp/0")};
  Net n(ao);
  n.RelayAToB();
  ASSERT_TRUE(Eventually([&] { return n.db->GetStats().Upgrades == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(n.db->GetStats().Direct, 1u);
  EXPECT_EQ(n.db->GetStats().Attempts, 0u) << "no round was needed";
  EXPECT_EQ(n.da->GetStats().Answered, 0u);
  EXPECT_TRUE(HasDirect(*n.b, n.a->ID()));
}

TEST(DCUtR, PublicDirectAddressTable) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"/ip4/11.0.0.1/tcp/1", true},
      {"/ip4/8.8.8.8/udp/1/quic-v1", true},
      {"/ip6/2001:db8::1/tcp/1", true},
      {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/10.1.2.3/tcp/1", false},
      {"/ip4/172.20.0.1/tcp/1", false},
      {"/ip4/192.168.7.2/tcp/1", false},
      {"/ip4/100.64.0.1/tcp/1", false},
      {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/0.0.0.0/tcp/1", false},
      {"/ip6/fd00::1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},
      {"/dns4/example.com/tcp/1", false},
      {"/ip4/11.0.0.1/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicDirect(Multiaddr::Parse(c.addr)), c.want) << c.addr;
}

TEST(DCUtR, APeerThatDoesNotPunchIsAskedOnce) {
  Net n;
  n.da->Close();  // a no longer serves the protocol
  n.RelayAToB();
  ASSERT_TRUE(Eventually([&] { return n.db->GetStats().Failures == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(n.db->GetStats().Attempts, 1u);
  EXPECT_EQ(n.a->PeerConnectedness(n.b->ID()), Connectedness::kLimited);
}

TEST(DCUtR, MalformedMessagesEndTheStreamAndHarmNothing) {
  Net n;
  n.loop.Run([&]() { return ConnectTo(n.a, testing::InfoOf(*n.b)); });
  auto sync = Frame(Encode(Message{Type::kSync, {}}));
  auto connect = Frame(Encode(Message{Type::kConnect, {}}));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each ends the stream at once (a CONNECT may be answered before the reset comes), and none
  // starts a dial.
  for (const auto& c : std::vector<Case>{
           {"garbage body", Frame("\xff\xff\xff\xff")},
           {"no type", Frame("")},
           {"sync first", sync},
           {"length past the bound", std::string("\xff\xff\x7f", 3)},
           {"cut length", std::string("\x80", 1)},
           {"nothing", ""},
           {"connect then end", connect},
           {"connect then connect", connect + connect},
           {"connect then garbage", connect + Frame("\x08")},
       }) {
    auto answer = n.loop.Run([&]() -> awaitable<std::optional<Message>> {
      const std::vector<std::string> protos{std::string(kProtocolID)};
      auto s = co_await n.a->NewStream(n.b->ID(), protos);
      s->SetDeadline(Clock::now() + std::chrono::seconds(10));
      try {
        co_await s->Write(c.bytes);
        co_await s->CloseWrite();
        auto f = co_await ReadDelimited(*s, kMaxMessage);
        if (!f) co_return std::nullopt;
        auto m = Decode(*f);
        // Nothing follows the answer: the handler ends the stream.
        auto more = co_await ReadDelimited(*s, kMaxMessage);
        EXPECT_FALSE(more) << c.name;
        co_return m;
      } catch (const Error& e) {
        EXPECT_NE(e.Code(), Errc::kTimeout) << c.name;
        co_return std::nullopt;
      }
    });
    if (answer) {
      EXPECT_EQ(answer->MsgType, Type::kConnect) << c.name;
    }
  }
  EXPECT_EQ(n.db->GetStats().Answered, 0u);
  EXPECT_NO_THROW(n.loop.Run([&]() { return n.a->Ping(n.b->ID()); }));
}

}  // namespace
}  // namespace libp2p::dcutr
