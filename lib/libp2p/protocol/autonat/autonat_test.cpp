// Reachability checks between our own hosts on loopback: verdicts for reachable and unreachable
// addresses, dial data for an address other than the one the client came from (and no dial
// without it), the refusals, and malformed requests.
#include "lib/libp2p/protocol/autonat/autonat.h"

#include <gtest/gtest.h>

#include <future>

#include "autonat.pb.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/testing/testing.h"

namespace libp2p::autonat {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::Loop;
using testing::LoopbackOptions;

TEST(AutoNATAddrs, PublicOnlyForGloballyRoutableIPs) {
  struct Case {
    const char* addr;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"/ip4/1.2.3.4/tcp/1", true},
           {"/ip4/11.0.0.1/tcp/1", true},
           {"/ip4/10.1.2.3/tcp/1", false},
           {"/ip4/172.16.0.1/tcp/1", false},
           {"/ip4/172.32.0.1/tcp/1", true},
           {"/ip4/192.168.1.1/tcp/1", false},
           {"/ip4/100.64.0.1/tcp/1", false},
           {"/ip4/127.0.0.1/tcp/1", false},
           {"/ip4/169.254.1.1/tcp/1", false},
           {"/ip4/203.0.113.5/tcp/1", false},
           {"/ip4/224.0.0.251/udp/5353", false},
           {"/ip4/0.0.0.0/tcp/1", false},
           {"/ip6/2606:4700::1/tcp/1", true},
           {"/ip6/::1/tcp/1", false},
           {"/ip6/::/tcp/1", false},
           {"/ip6/fd00::1/tcp/1", false},
           {"/ip6/fe80::1/tcp/1", false},
           {"/ip6/2001:db8::1/tcp/1", false},
           {"/ip6/::ffff:10.0.0.1/tcp/1", false},
           {"/ip6/::ffff:8.8.8.8/tcp/1", true},
           {"/dns4/example.com/tcp/1", false},
       }) {
    EXPECT_EQ(IsPublicAddr(Multiaddr::Parse(c.addr)), c.want) << c.addr;
  }
}

HostOptions On(std::vector<std::string> addrs) {
  HostOptions o = LoopbackOptions();
  o.ListenAddrs.clear();
  for (const auto& a : addrs) o.ListenAddrs.push_back(Multiaddr::Parse(a));
  return o;
}

awaitable<void> ConnectTo(std::shared_ptr<Host> h, AddrInfo info) { co_await h->Connect(info); }

struct Net {
  Loop loop{3};
  std::shared_ptr<Host> server_host, client_host;
  std::shared_ptr<Server> server;
  std::shared_ptr<Client> client;
  explicit Net(ServerOptions so) {
    server_host = Host::New(loop.ioc(), On({"/ip4/127.0.0.1/tcp/0"}));
    client_host = Host::New(loop.ioc(), On({"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.2/tcp/0"}));
    server = Server::Start(server_host, so);
    client = Client::Start(client_host);
    loop.Run([&]() { return ConnectTo(client_host, testing::InfoOf(*server_host)); });
  }
  ~Net() {
    client->Close();
    server->Close();
    client_host->Close();
    server_host->Close();
  }
  Result Check(std::vector<Multiaddr> addrs) {
    return loop.Run([&]() { return client->Check(server_host->ID(), addrs); });
  }
  Multiaddr Listen(int i) { return client_host->ListenAddrs()[i]; }
};

ServerOptions Lab() {
  ServerOptions o;
  o.AllowPrivateAddrs = true;
  return o;
}

TEST(AutoNAT, VerdictsForReachableAndUnreachableAddresses) {
  Net n(Lab());
  // The address the client came from: dialled back without dial data.
  auto r = n.Check({n.Listen(0)});
  EXPECT_EQ(r.Addr, n.Listen(0));
  EXPECT_EQ(r.Reach, Reachability::kPublic);
  EXPECT_EQ(n.server->GetStats().DialData, 0u);
  EXPECT_EQ(n.server->GetStats().DialBacks, 1u);
  // The dial-back came from another identity than the server's, on its own connection, which
  // it closes afterwards.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        for (const auto& c : n.client_host->Conns())
          if (c.RemotePeer != n.server_host->ID()) return false;
        return true;
      },
      std::chrono::seconds(5)));

  // Nothing listens there: not reached.
  auto closed = Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  r = n.Check({closed});
  EXPECT_EQ(r.Reach, Reachability::kPrivate);

  // Another IP than the one the client came from: the client pays in dial data first.
  r = n.Check({n.Listen(1)});
  EXPECT_EQ(r.Addr, n.Listen(1));
  EXPECT_EQ(r.Reach, Reachability::kPublic);
  EXPECT_EQ(n.server->GetStats().DialData, 1u);

  // The first address the server would dial is picked; ones it would not are passed over.
  auto relayed = Multiaddr::Parse("/ip4/127.0.0.1/tcp/2/p2p/" + n.server_host->ID().ToString() +
                                  "/p2p-circuit");
  r = n.Check({relayed, Multiaddr::Parse("/dns4/localhost/tcp/3"), n.Listen(0)});
  EXPECT_EQ(r.Addr, n.Listen(0));
  EXPECT_EQ(r.Reach, Reachability::kPublic);
}

// Checks at once for two addresses of one client: each dial-back dials its own address on its
// own connection, so neither rides on nor closes the other's, and each gets its verdict.
TEST(AutoNAT, ConcurrentChecksEachDialTheirOwnAddress) {
  Net n(Lab());
  const auto closed = Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  for (int round = 0; round < 3; round++) {
    const std::vector<std::vector<Multiaddr>> asks = {{n.Listen(0)}, {closed}, {n.Listen(1)}};
    std::vector<std::future<Result>> results;
    for (const auto& a : asks)
      results.push_back(boost::asio::co_spawn(n.loop.ioc(), n.client->Check(n.server_host->ID(), a),
                                              boost::asio::use_future));
    EXPECT_EQ(results[0].get().Reach, Reachability::kPublic) << "round " << round;
    EXPECT_EQ(results[1].get().Reach, Reachability::kPrivate) << "round " << round;
    EXPECT_EQ(results[2].get().Reach, Reachability::kPublic) << "round " << round;
  }
  EXPECT_EQ(n.server->GetStats().DialBacks, 6u);  // the two reachable ones of each round
}

TEST(AutoNAT, QUICAddressesAreDialledBackToo) {
  Loop loop{3};
  auto server_host = Host::New(loop.ioc(), On({"/ip4/127.0.0.1/tcp/0"}));
  auto server = Server::Start(server_host, Lab());
  auto opts = On({"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"});
  opts.EnableQUIC = true;
  auto host = Host::New(loop.ioc(), opts);
  auto client = Client::Start(host);
  loop.Run([&]() { return ConnectTo(host, testing::InfoOf(*server_host)); });
  Multiaddr quic;
  for (const auto& a : host->ListenAddrs())
    if (a.ToString().find("/quic-v1") != std::string::npos) quic = a;
  auto r = loop.Run([&]() { return client->Check(server_host->ID(), {quic}); });
  EXPECT_EQ(r.Addr, quic);
  EXPECT_EQ(r.Reach, Reachability::kPublic);
  client->Close();
  server->Close();
  host->Close();
  server_host->Close();
}

std::string StatusOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(AutoNAT, RefusesWhatItShouldNotDial) {
  ServerOptions o;  // private addresses refused
  o.PerPeerPerMinute = 2;
  Net n(o);
  EXPECT_NE(StatusOf([&] { n.Check({n.Listen(0)}); }).find("E_DIAL_REFUSED"), std::string::npos);
  EXPECT_NE(StatusOf([&] { n.Check({n.Listen(0)}); }).find("E_DIAL_REFUSED"), std::string::npos);
  EXPECT_NE(StatusOf([&] { n.Check({n.Listen(0)}); }).find("E_REQUEST_REJECTED"),
            std::string::npos);
  EXPECT_EQ(n.server->GetStats().Rejected, 1u);
  EXPECT_EQ(n.server->GetStats().DialBacks, 0u);
}

using testing::Frame;

// Writes bytes on a new dial-request stream and reads what comes back until the stream ends;
// the messages answered.
std::vector<pb::Message> Raw(Net& n, std::shared_ptr<Host> from, const std::string& bytes,
                             bool close_write) {
  return n.loop.Run([&]() -> awaitable<std::vector<pb::Message>> {
    const std::vector<std::string> protos{std::string(kDialRequestID)};
    auto s = co_await from->NewStream(n.server_host->ID(), protos);
    s->SetDeadline(Clock::now() + std::chrono::seconds(10));
    std::vector<pb::Message> got;
    try {
      co_await s->Write(bytes);
      if (close_write) co_await s->CloseWrite();
      while (auto f = co_await ReadDelimited(*s, kMaxMessage)) {
        pb::Message m;
        m.ParseFromString(*f);
        got.push_back(m);
        if (!close_write && m.has_dialdatarequest()) break;  // and leave without paying
      }
    } catch (const Error& e) {
      EXPECT_NE(e.Code(), Errc::kTimeout);
    }
    co_return got;
  });
}

TEST(AutoNAT, AClientThatDoesNotPayGetsNoDial) {
  Net n(Lab());
  // A bystander at another IP, whose address the requester names as its own.
  auto victim = Host::New(n.loop.ioc(), On({"/ip4/127.0.0.3/tcp/0"}));
  pb::Message req;
  req.mutable_dialrequest()->add_addrs(victim->ListenAddrs()[0].Bytes());
  req.mutable_dialrequest()->set_nonce(7);
  auto got = Raw(n, n.client_host, Frame(req.SerializeAsString()), false);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_dialdatarequest());
  EXPECT_GE(got[0].dialdatarequest().numbytes(), kMinDialData);
  EXPECT_LE(got[0].dialdatarequest().numbytes(), kMaxDialData);
  EXPECT_EQ(n.server->GetStats().DialData, 1u);
  EXPECT_TRUE(victim->Conns().empty());
  EXPECT_EQ(n.server->GetStats().DialBacks, 0u);
  victim->Close();
}

TEST(AutoNAT, MalformedRequestsEndTheStreamAndHarmNothing) {
  Net n(Lab());
  pb::Message response_first;
  response_first.mutable_dialresponse()->set_status(pb::DialResponse::OK);
  pb::Message data_first;
  data_first.mutable_dialdataresponse()->set_data("x");
  pb::Message other_ip;  // asks for dial data, then gets a wrong message
  other_ip.mutable_dialrequest()->add_addrs(n.Listen(1).Bytes());
  pb::Message junk_addrs;
  junk_addrs.mutable_dialrequest()->add_addrs("\xff\xff");
  junk_addrs.mutable_dialrequest()->add_addrs("");
  struct Case {
    const char* name;
    std::string bytes;
    int answers;  // messages answered before the stream ends
  };
  for (const auto& c : std::vector<Case>{
           {"garbage", Frame("\xff\xff\xff"), 0},
           {"empty message", Frame(""), 0},
           {"response first", Frame(response_first.SerializeAsString()), 0},
           {"dial data first", Frame(data_first.SerializeAsString()), 0},
           {"length past the bound", std::string("\xff\xff\x7f", 3), 0},
           {"cut length", std::string("\x80", 1), 0},
           {"nothing", "", 0},
           {"junk addresses", Frame(junk_addrs.SerializeAsString()), 1},
           {"dial data then garbage",
            Frame(other_ip.SerializeAsString()) + Frame(response_first.SerializeAsString()), 1},
       }) {
    auto got = Raw(n, n.client_host, c.bytes, true);
    EXPECT_LE(got.size(), size_t(c.answers)) << c.name;
  }
  EXPECT_EQ(n.server->GetStats().DialBacks, 0u);
  EXPECT_EQ(n.Check({n.Listen(0)}).Reach, Reachability::kPublic);
}

TEST(AutoNAT, OwnAddressesGetVerdictsAndTheHostItsReachability) {
  struct Case {
    const char* name;
    bool with_listen_addrs;  // advertise the bound addresses (reachable) beside a dead one
    ConfirmedCounts want;
    Reachability reach;
  };
  for (const auto& c : std::vector<Case>{
           {"one reachable address makes us public", true, {2, 1, 0}, Reachability::kPublic},
           {"only unreachable addresses make us private", false, {0, 1, 0}, Reachability::kPrivate},
       }) {
    Loop loop{3};
    auto server_host = Host::New(loop.ioc(), On({"/ip4/127.0.0.1/tcp/0"}));
    auto server = Server::Start(server_host, Lab());
    auto opts = On({"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.2/tcp/0"});
    const bool listen = c.with_listen_addrs;
    opts.AddrFactory = [listen](std::vector<Multiaddr> addrs) {
      if (!listen) addrs.clear();
      addrs.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/1"));  // nothing listens there
      return addrs;
    };
    auto host = Host::New(loop.ioc(), opts);
    AutoNATOptions ao;
    ao.BootDelay = std::chrono::milliseconds(0);
    ao.Retry = std::chrono::milliseconds(100);
    ao.AllowPrivateAddrs = true;
    auto autonat = AutoNAT::Start(host, Client::Start(host), ao);
    EXPECT_EQ(autonat->Counts(), (ConfirmedCounts{0, 0, listen ? 3 : 1})) << c.name;
    loop.Run([&]() { return ConnectTo(host, testing::InfoOf(*server_host)); });
    EXPECT_TRUE(
        testing::Eventually([&] { return autonat->Counts() == c.want; }, std::chrono::seconds(15)))
        << c.name << ": " << autonat->Counts().Reachable << "/" << autonat->Counts().Unreachable
        << "/" << autonat->Counts().Unknown;
    EXPECT_TRUE(testing::Eventually([&] { return host->CurrentReachability() == c.reach; },
                                    std::chrono::seconds(5)))
        << c.name;
    autonat->Close();
    server->Close();
    host->Close();
    server_host->Close();
  }
}

}  // namespace
}  // namespace libp2p::autonat
