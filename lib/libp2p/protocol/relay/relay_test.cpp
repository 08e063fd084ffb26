// Circuit relay between our own hosts on loopback: reservations with vouchers, dialling through
// the relay, limited connections used only by protocols that allow them, every resource bound
// refusing, malformed hop and stop messages, and auto-relay advertising its circuit address.
#include "lib/libp2p/protocol/relay/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/testing/testing.h"
#include "relay.pb.h"

namespace libp2p::relay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::Eventually;
using testing::Loop;
using testing::LoopbackOptions;

const std::string kEcho = "/test/echo/1.0.0";

std::vector<std::string> Protos(std::string a) { return {std::move(a)}; }

void ServeEcho(Host& h, bool on_limited) {
  h.SetStreamHandler(kEcho, [](StreamPtr s) -> awaitable<void> {
    std::string buf(16 * 1024, '\0');
    while (true) {
      size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()));
      if (n == 0) break;
      co_await s->Write(std::string_view(buf.data(), n));
    }
    co_await s->CloseWrite();
  });
  if (on_limited) h.AllowOnLimitedConn(kEcho);
}

// Sends data and reads back the echo while writing; returns what came back (cut short when the
// stream is reset).
awaitable<std::string> Echo(StreamPtr s, std::string data) {
  using namespace asio::experimental::awaitable_operators;
  std::string got;
  auto writer = [](StreamPtr s, const std::string& data) -> awaitable<void> {
    try {
      for (size_t off = 0; off < data.size(); off += 8192)
        co_await s->Write(std::string_view(data).substr(off, 8192));
      co_await s->CloseWrite();
    } catch (const std::exception&) {
    }
  };
  auto reader = [](StreamPtr s, std::string& got) -> awaitable<void> {
    std::string buf(16384, '\0');
    try {
      while (true) {
        size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()));
        if (n == 0) break;
        got.append(buf.data(), n);
      }
    } catch (const std::exception&) {
    }
  };
  co_await (writer(s, data) && reader(s, got));
  co_return got;
}

// Holds the address information across the connect (Connect takes it by reference).
awaitable<void> ConnectTo(std::shared_ptr<Host> h, AddrInfo info) { co_await h->Connect(info); }

Multiaddr CircuitVia(const Host& relay) {
  return Multiaddr::Parse(relay.ListenAddrs()[0].ToString() + "/p2p/" + relay.ID().ToString() +
                          "/p2p-circuit");
}

struct Net {
  Loop loop{3};
  std::shared_ptr<Host> relay, a, b;
  std::shared_ptr<Service> service;
  std::shared_ptr<Client> ca, cb;
  explicit Net(Resources r) {
    relay = Host::New(loop.ioc(), LoopbackOptions());
    a = Host::New(loop.ioc(), LoopbackOptions());
    b = Host::New(loop.ioc(), LoopbackOptions());
    service = Service::Start(relay, r);
    ca = Client::Install(a);
    cb = Client::Install(b);
  }
  ~Net() {
    service->Close();
    for (auto& h : {a, b, relay}) h->Close();
  }
  Reservation ReserveB() {
    return loop.Run([&]() { return Reserve(b, testing::InfoOf(*relay)); });
  }
  // a reaches b through the relay.
  void DialB() {
    loop.Run([&]() { return ConnectTo(a, AddrInfo{b->ID(), {CircuitVia(*relay)}}); });
  }
  StreamPtr StreamAB() {
    return loop.Run([&]() -> awaitable<StreamPtr> {
      NewStreamOptions o;
      o.AllowLimited = true;
      o.NoDial = true;
      co_return co_await a->NewStream(b->ID(), Protos(kEcho), o);
    });
  }
};

Resources Small() {
  Resources r;
  r.CircuitLimit = Limit{std::chrono::minutes(5), 1 << 20};
  return r;
}

TEST(Relay, ReservesAndRelaysALimitedConnection) {
  Net n(Small());
  ServeEcho(*n.b, true);
  auto r = n.ReserveB();
  EXPECT_EQ(r.Relay, n.relay->ID());
  EXPECT_FALSE(r.Voucher.empty());
  ASSERT_TRUE(r.CircuitLimit);
  EXPECT_EQ(*r.CircuitLimit, (Limit{std::chrono::minutes(5), 1 << 20}));
  ASSERT_FALSE(r.Addrs.empty());
  EXPECT_NE(
      r.CircuitAddrs()[0].ToString().find("/p2p/" + n.relay->ID().ToString() + "/p2p-circuit"),
      std::string::npos);
  EXPECT_TRUE(n.service->HasReservation(n.b->ID()));

  n.DialB();
  EXPECT_EQ(n.a->PeerConnectedness(n.b->ID()), Connectedness::kLimited);
  auto conns = n.a->ConnsToPeer(n.b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].Limited);
  EXPECT_NE(conns[0].RemoteAddr.ToString().find("/p2p-circuit"), std::string::npos);

  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(n.loop.Run([&]() { return Echo(n.StreamAB(), data); }), data);
  EXPECT_EQ(n.service->Circuits(), 1u);
  // The far side sees a limited inbound connection from a, through the relay.
  ASSERT_TRUE(
      Eventually([&] { return n.b->PeerConnectedness(n.a->ID()) == Connectedness::kLimited; },
                 std::chrono::seconds(5)));
  // Ping is allowed on limited connections.
  EXPECT_NO_THROW(n.loop.Run([&]() { return n.a->Ping(n.b->ID()); }));
}

TEST(Relay, LimitedConnectionsCarryOnlyProtocolsThatAllowThem) {
  Net n(Small());
  ServeEcho(*n.b, false);  // echo is not offered on limited connections
  n.ReserveB();
  n.DialB();
  // Outbound: a stream without AllowLimited does not use the circuit.
  EXPECT_THROW(
      {
        try {
          n.loop.Run([&]() -> awaitable<StreamPtr> {
            NewStreamOptions o;
            o.NoDial = true;
            co_return co_await n.a->NewStream(n.b->ID(), Protos(kEcho), o);
          });
        } catch (const Error& e) {
          EXPECT_EQ(e.Code(), Errc::kLimitedConn);
          throw;
        }
      },
      Error);
  // Inbound: the peer refuses a protocol it did not allow there.
  EXPECT_THROW(
      {
        try {
          n.StreamAB();
        } catch (const Error& e) {
          EXPECT_EQ(e.Code(), Errc::kProtocolNotSupported);
          throw;
        }
      },
      Error);
}

// The relay's answer to what f does: the status of a StatusError, or the status named in the
// text of a dial failure (the swarm reports each address's error in its message).
Status RefusalOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const StatusError& e) {
    return e.status();
  } catch (const std::exception& e) {
    std::string what = e.what();
    for (auto s : {Status::kReservationRefused, Status::kResourceLimitExceeded,
                   Status::kPermissionDenied, Status::kConnectionFailed, Status::kNoReservation})
      if (what.find(ToString(s)) != std::string::npos) return s;
    ADD_FAILURE() << "not a status: " << what;
  }
  return Status::kOK;
}

TEST(Relay, ReservationBoundsRefuse) {
  struct Case {
    const char* name;
    size_t max_total, per_ip;
    int hosts;    // distinct peers reserving, all from 127.0.0.1
    Status last;  // what the last one gets
  };
  for (const auto& c : std::vector<Case>{
           {"total", 2, 64, 3, Status::kReservationRefused},
           {"per ip", 64, 2, 3, Status::kReservationRefused},
           {"within both", 3, 3, 3, Status::kOK},
       }) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto relay = Host::New(loop.ioc(), LoopbackOptions());
    Resources r;
    r.MaxReservations = c.max_total;
    r.MaxReservationsPerIP = c.per_ip;
    auto svc = Service::Start(relay, r);
    std::vector<std::shared_ptr<Host>> peers;
    Status last = Status::kOK;
    for (int i = 0; i < c.hosts; i++) {
      auto p = peers.emplace_back(Host::New(loop.ioc(), LoopbackOptions()));
      last = RefusalOf([&] { loop.Run([&]() { return Reserve(p, testing::InfoOf(*relay)); }); });
      if (i < c.hosts - 1) {
        ASSERT_EQ(last, Status::kOK) << i;
      }
    }
    EXPECT_EQ(last, c.last);
    // A peer that holds a reservation may always refresh it.
    EXPECT_EQ(
        RefusalOf([&] { loop.Run([&]() { return Reserve(peers[0], testing::InfoOf(*relay)); }); }),
        Status::kOK);
    EXPECT_EQ(svc->Reservations(), std::min<size_t>(c.hosts, std::min(c.max_total, c.per_ip)));
    // A peer that leaves gives its slot back.
    peers[0]->Close();
    EXPECT_TRUE(
        Eventually([&] { return !svc->HasReservation(peers[0]->ID()); }, std::chrono::seconds(5)));
    svc->Close();
    for (auto& p : peers) p->Close();
    relay->Close();
  }
}

TEST(Relay, CircuitBoundsRefuse) {
  Resources r = Small();
  r.MaxCircuits = 1;
  Net n(r);
  ServeEcho(*n.b, true);
  // No reservation: no circuit.
  EXPECT_EQ(RefusalOf([&] { n.DialB(); }), Status::kNoReservation);
  n.ReserveB();
  n.DialB();
  // A second circuit to b (from a third peer) oversteps b's one circuit.
  auto c = Host::New(n.loop.ioc(), LoopbackOptions());
  auto cc = Client::Install(c);
  EXPECT_EQ(
      RefusalOf([&] {
        n.loop.Run([&]() { return ConnectTo(c, AddrInfo{n.b->ID(), {CircuitVia(*n.relay)}}); });
      }),
      Status::kResourceLimitExceeded);
  c->Close();
}

TEST(Relay, CircuitEndsPastItsDataLimit) {
  Resources r;
  r.CircuitLimit = Limit{std::chrono::minutes(5), 64 * 1024};
  Net n(r);
  ServeEcho(*n.b, true);
  n.ReserveB();
  n.DialB();
  std::string big(512 * 1024, 'y');
  auto got = n.loop.Run([&]() { return Echo(n.StreamAB(), big); });
  // Less than all came back: the circuit (with the security and muxer framing on it) was cut.
  EXPECT_LT(got.size(), big.size());
  EXPECT_TRUE(Eventually([&] { return n.service->Circuits() == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(
      Eventually([&] { return n.a->ConnsToPeer(n.b->ID()).empty(); }, std::chrono::seconds(10)));
}

TEST(Relay, CircuitEndsAtItsDuration) {
  Resources r;
  r.CircuitLimit = Limit{std::chrono::seconds(1), 0};
  Net n(r);
  n.ReserveB();
  n.DialB();
  EXPECT_TRUE(Eventually([&] { return n.service->Circuits() == 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(
      Eventually([&] { return n.a->ConnsToPeer(n.b->ID()).empty(); }, std::chrono::seconds(10)));
}

using testing::Frame;

// Sends raw bytes on a protocol stream and returns the status answered (0 when the stream
// ended or was reset without one).
int RawExchange(Loop& loop, const std::shared_ptr<Host>& from, const PeerId& to,
                const std::string& proto, const std::string& bytes, bool stop) {
  return loop.Run([&]() -> awaitable<int> {
    auto s = co_await from->NewStream(to, Protos(proto));
    s->SetDeadline(Clock::now() + std::chrono::seconds(10));
    try {
      co_await s->Write(bytes);
      co_await s->CloseWrite();
      auto f = co_await ReadDelimited(*s, 4096);
      if (!f) co_return 0;
      if (stop) {
        pb::StopMessage m;
        co_return m.ParseFromString(*f) ? static_cast<int>(m.status()) : -1;
      }
      pb::HopMessage m;
      co_return m.ParseFromString(*f) ? static_cast<int>(m.status()) : -1;
    } catch (const Error&) {
      co_return 0;
    }
  });
}

TEST(Relay, MalformedMessagesAreAnsweredAndHarmless) {
  Net n(Small());
  n.loop.Run([&]() { return ConnectTo(n.a, testing::InfoOf(*n.relay)); });
  n.loop.Run([&]() { return ConnectTo(n.a, testing::InfoOf(*n.b)); });
  auto hop = [](pb::HopMessage m) { return Frame(m.SerializeAsString()); };
  pb::HopMessage status_msg;
  status_msg.set_type(pb::HopMessage::STATUS);
  pb::HopMessage connect_no_peer;
  connect_no_peer.set_type(pb::HopMessage::CONNECT);
  pb::HopMessage connect_bad_id = connect_no_peer;
  connect_bad_id.mutable_peer()->set_id("\x12\x20short");
  pb::HopMessage connect_unreserved = connect_no_peer;
  connect_unreserved.mutable_peer()->set_id(n.b->ID().Bytes());
  constexpr int kMalformed = 400, kUnexpected = 401, kNoReservation = 204;
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {"garbage body", Frame("\xff\xff\xff\xff"), kMalformed},
           {"no type", Frame(""), kMalformed},
           {"unknown type", Frame(std::string("\x08\x09", 2)), kMalformed},
           {"status from a client", hop(status_msg), kUnexpected},
           {"connect without peer", hop(connect_no_peer), kMalformed},
           {"connect with a bad id", hop(connect_bad_id), kMalformed},
           {"connect to an unreserved peer", hop(connect_unreserved), kNoReservation},
           {"length past the bound", std::string("\x80\x80\x04", 3) + std::string(64, 'a'),
            kMalformed},
           {"cut length", std::string("\x80", 1), kMalformed},
           {"nothing at all", "", 0},
       }) {
    EXPECT_EQ(RawExchange(n.loop, n.a, n.relay->ID(), std::string(kHopID), c.bytes, false), c.want)
        << "hop: " << c.name;
  }
  auto stop = [](pb::StopMessage m) { return Frame(m.SerializeAsString()); };
  pb::StopMessage stop_status;
  stop_status.set_type(pb::StopMessage::STATUS);
  pb::StopMessage stop_no_peer;
  stop_no_peer.set_type(pb::StopMessage::CONNECT);
  for (const auto& c : std::vector<Case>{
           {"garbage body", Frame("\xff\xff"), kMalformed},
           {"status instead of connect", stop(stop_status), kUnexpected},
           {"connect without peer", stop(stop_no_peer), kMalformed},
           {"length past the bound", std::string("\xff\xff\x7f", 3), kMalformed},
       }) {
    EXPECT_EQ(RawExchange(n.loop, n.a, n.b->ID(), std::string(kStopID), c.bytes, true), c.want)
        << "stop: " << c.name;
  }
  // Still serving.
  EXPECT_NO_THROW(n.ReserveB());
}

TEST(AutoRelay, ReservesOnAStaticRelayAndAdvertisesTheCircuit) {
  Net n(Small());
  ServeEcho(*n.b, true);
  AutoRelayOptions o;
  o.BootDelay = std::chrono::milliseconds(0);
  o.MinInterval = std::chrono::milliseconds(100);
  auto ar = AutoRelay::Start(n.b, StaticPeerSource({testing::InfoOf(*n.relay)}), o);
  auto circuit_addr = [&]() -> std::optional<Multiaddr> {
    for (const auto& a : n.b->Addrs())
      if (a.ToString().find("/p2p-circuit") != std::string::npos) return a;
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return circuit_addr().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(ar->Reservations().size(), 1u);
  n.loop.Run([&]() { return ConnectTo(n.a, AddrInfo{n.b->ID(), {*circuit_addr()}}); });
  EXPECT_EQ(n.loop.Run([&]() { return Echo(n.StreamAB(), "through"); }), "through");
  // The relay going away takes the address with it.
  n.service->Close();
  n.relay->Close();
  EXPECT_TRUE(Eventually([&] { return !circuit_addr().has_value(); }, std::chrono::seconds(10)));
  ar->Close();
}

}  // namespace
}  // namespace libp2p::relay
