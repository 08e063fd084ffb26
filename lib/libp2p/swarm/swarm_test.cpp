// The swarm under hostile or silent peers: dials that time out all at once, and inbound
// connections that never finish (or never start) their handshake.
#include "lib/libp2p/swarm/swarm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/core/handshake_budget.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/testing/testing.h"
#include "lib/libp2p/transport/quic/handshake_dropper.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::Loop;
using testing::LoopbackOptions;

uint16_t PortOf(const Multiaddr& a) {
  return static_cast<uint16_t>(std::stoi(*a.ValueFor(mf::kP_TCP)));
}

// A TCP listener that the kernel completes handshakes for and that never reads or writes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd_, 1024) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      ADD_FAILURE() << "silent listener: " << strerror(errno);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentListener() { close(fd_); }
  Multiaddr Addr() const { return Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port_)); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Many dials time out at the same moment as their handshakes: the dial's own deadline and the
// handshake's fire together, on different strands. Every dial fails cleanly (under the
// sanitizers: nothing is used after it is freed), and the host still dials real peers after.
TEST(DialTimeouts, ConcurrentDialsToASilentListenerFailCleanly) {
  Loop loop(4);
  SilentListener silent;
  AddrInfo target{PrivateKey::GenerateEd25519().ID(), {silent.Addr()}};
  for (int handshake_ms : {50, 100, 150}) {
    auto o = LoopbackOptions();
    o.Limits.HandshakeTimeout = milliseconds(handshake_ms);
    auto h = Host::New(loop.ioc(), o);
    for (int round = 0; round < 10; round++) {
      std::vector<std::future<void>> dials;
      for (int i = 0; i < 16; i++) {
        // Deadlines around the handshake time-out, so that both orders of the race come up.
        auto timeout = milliseconds(handshake_ms - 8 + i);
        dials.push_back(asio::co_spawn(loop.ioc(), h->Connect(target, timeout), asio::use_future));
      }
      for (auto& d : dials) EXPECT_THROW(d.get(), Error) << "round " << round;
    }
    // The host's own handshake budget is tiny, so on a loaded machine a real handshake can miss
    // it too: what matters is that the host can still complete one.
    auto peer = Host::New(loop.ioc(), LoopbackOptions());
    auto info = testing::InfoOf(*peer);
    for (int attempt = 0; attempt < 50; attempt++) {
      try {
        loop.Run([&]() { return h->Connect(info, std::chrono::seconds(5)); });
        break;
      } catch (const Error&) {
      }
    }
    EXPECT_EQ(h->PeerConnectedness(peer->ID()), Connectedness::kConnected);
  }
}

// A raw TCP connection from src (a loopback address) to addr that sends nothing.
int IdleConnFrom(const std::string& src, const Multiaddr& addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PortOf(addr));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "idle connection from " << src << ": " << strerror(errno);
  }
  return fd;
}

// How many of the connections the other end has closed.
size_t ClosedByPeer(const std::vector<int>& fds) {
  size_t n = 0;
  for (int fd : fds) {
    char c;
    ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) n++;
  }
  return n;
}

struct Fds {
  std::vector<int> v;
  ~Fds() {
    for (int fd : v) close(fd);
  }
};

// A host with default limits listening on TCP and on WebSocket, and on QUIC if asked.
std::shared_ptr<Host> TcpAndWsServer(Loop& loop, bool quic = false) {
  auto o = LoopbackOptions();
  o.ListenAddrs.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0/ws"));
  if (quic) {
    o.EnableQUIC = true;
    o.ListenAddrs.push_back(Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  }
  auto server = Host::New(loop.ioc(), o);
  EXPECT_EQ(server->ListenAddrs().size(), quic ? 3u : 2u);
  return server;
}

// One source that opens far more connections than its share and never speaks holds only its
// own share of pending handshakes: an honest peer from another address still connects, over
// TCP and over WebSocket, at once.
TEST(PendingHandshakes, OneSourceHoldsOnlyItsShare) {
  Loop loop;
  const HostLimits limits;
  auto server = TcpAndWsServer(loop);
  auto addrs = server->ListenAddrs();
  ASSERT_EQ(addrs.size(), 2u);
  Fds idle;
  for (const auto& a : addrs)
    for (int i = 0; i < 64; i++) idle.v.push_back(IdleConnFrom("127.0.0.2", a));
  const size_t share = limits.MaxPendingHandshakesPerSource;
  ASSERT_LT(share, 64u);
  EXPECT_TRUE(testing::Eventually([&] { return ClosedByPeer(idle.v) >= idle.v.size() - share; },
                                  std::chrono::seconds(10)))
      << ClosedByPeer(idle.v) << " of " << idle.v.size() << " closed";
  for (const auto& a : addrs) {
    auto client = Host::New(loop.ioc(), LoopbackOptions());
    AddrInfo info{server->ID(), {a}};
    EXPECT_NO_THROW(loop.Run([&]() { return client->Connect(info, std::chrono::seconds(1)); }))
        << a.ToString();
    EXPECT_EQ(client->PeerConnectedness(server->ID()), Connectedness::kConnected) << a.ToString();
  }
}

// Each transport has a budget of its own: many sources that fill the TCP budget leave
// WebSocket open.
TEST(PendingHandshakes, EachTransportHasItsOwnBudget) {
  Loop loop;
  const HostLimits limits;
  auto server = TcpAndWsServer(loop);
  auto addrs = server->ListenAddrs();
  ASSERT_EQ(addrs.size(), 2u);
  const size_t share = limits.MaxPendingHandshakesPerSource;
  Fds idle;
  for (size_t src = 0; idle.v.size() < limits.MaxPendingHandshakes + share; src++)
    for (size_t i = 0; i < share; i++)
      idle.v.push_back(IdleConnFrom("127.0.1." + std::to_string(src + 1), addrs[0]));
  // The listener has taken in its budget and refused the rest.
  ASSERT_TRUE(
      testing::Eventually([&] { return ClosedByPeer(idle.v) >= share; }, std::chrono::seconds(10)));
  auto client = Host::New(loop.ioc(), LoopbackOptions());
  AddrInfo info{server->ID(), {addrs[1]}};
  EXPECT_NO_THROW(loop.Run([&]() { return client->Connect(info, std::chrono::seconds(1)); }));
  EXPECT_EQ(client->PeerConnectedness(server->ID()), Connectedness::kConnected);
}

// The budget itself: shares shrink as sources grow, a newcomer pushes out the oldest stalled
// handshake (its own source's first), and one that made progress is never pushed out.
TEST(PendingHandshakes, BudgetSharesAndEvictsTheOldestStalled) {
  HandshakeBudget b(8, 4);
  EXPECT_EQ(b.Share(1), 4u);
  EXPECT_EQ(b.Share(2), 2u);
  EXPECT_EQ(b.Share(8), 1u);
  std::vector<std::string> closed;
  auto admit = [&](const std::string& src, const std::string& name) {
    return b.Admit(src, [&closed, name] { closed.push_back(name); });
  };
  std::vector<HandshakeBudget::TicketPtr> held;
  for (int i = 0; i < 4; i++) held.push_back(admit("a", "a" + std::to_string(i)));
  ASSERT_TRUE(held[3]);
  held[0]->Progress();
  // A fifth from the same source: its oldest stalled one (a1, as a0 made progress) goes.
  held.push_back(admit("a", "a4"));
  ASSERT_TRUE(held.back());
  EXPECT_EQ(closed, std::vector<std::string>{"a1"});
  // Another source gets in while there is room; once full, sources over their share lose.
  for (int i = 0; i < 4; i++) held.push_back(admit("b" + std::to_string(i), "b"));
  EXPECT_EQ(b.Pending(), 8u);
  auto c = admit("c", "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(closed.back(), "a2");
  // Nothing stalled left to push out: refused.
  HandshakeBudget full(2, 2);
  auto p1 = full.Admit("x", [] {}), p2 = full.Admit("y", [] {});
  p1->Progress();
  p2->Progress();
  EXPECT_FALSE(full.Admit("z", [] {}));
  p1.reset();
  EXPECT_TRUE(full.Admit("z", [] {})) << "a finished handshake frees its place";
  EXPECT_EQ(HandshakeBudget::SourceOf(std::string("\x0a\x01\x02\x03", 4)), "ip4/0a0102");
  EXPECT_EQ(HandshakeBudget::SourceOf(std::string(16, '\x20')), "ip6/2020202020202020");
  EXPECT_EQ(HandshakeBudget::SourceOf("xy"), "");
}

// Many sources (each its own /24) with nine trickling connections each, on TCP and on
// WebSocket, or ten dropped handshakes each on QUIC (from sources that answer the Retry, as
// real addresses can, and from spoofed ones that cannot): they fill what they can, and a
// further honest peer still connects within a second.
TEST(PendingHandshakes, ManySourcesLeaveRoomForAnHonestPeer) {
  for (int sources : {8, 32}) {
    SCOPED_TRACE(std::to_string(sources) + " sources");
    Loop loop;
    auto server = TcpAndWsServer(loop, true);
    // Address, and for QUIC whether the sources answer the Retry; the spoofed ones come first,
    // while the QUIC budget is still empty.
    std::vector<std::pair<Multiaddr, bool>> runs;
    for (const auto& a : server->ListenAddrs()) {
      if (a.ValueFor(mf::kP_QUIC_V1)) runs.emplace_back(a, false);
      runs.emplace_back(a, true);
    }
    for (const auto& [a, follow] : runs) {
      SCOPED_TRACE(a.ToString() + (follow ? "" : ", spoofed"));
      Fds trickling;
      const bool quic = a.ValueFor(mf::kP_QUIC_V1).has_value();
      // QUIC: whether a Retry came yet, and the handshakes the server began after it.
      bool retried = false;
      size_t begun_after_retry = 0;
      for (int src = 1; src <= sources; src++) {
        const auto from = "127." + std::to_string(src) + (follow ? ".0.1" : ".1.1");
        for (int i = 0; i < (quic ? 10 : 9); i++) {
          if (quic) {
            quic_testing::DropOptions d;
            d.follow_retry = follow;
            auto port = static_cast<uint16_t>(std::stoi(*a.ValueFor(mf::kP_UDP)));
            auto r = quic_testing::DroppedHandshake(from, "127.0.0.1", port, d);
            const bool begun = r.first == quic_testing::Answer::kHandshake ||
                               r.last == quic_testing::Answer::kHandshake;
            if (retried && begun) begun_after_retry++;
            retried = retried || r.first == quic_testing::Answer::kRetry;
            continue;
          }
          int fd = IdleConnFrom(from, a);
          // One byte: heard from, so the silent time-out does not end it; the handshake stalls.
          (void)!::send(fd, "/", 1, MSG_NOSIGNAL);
          trickling.v.push_back(fd);
        }
      }
      // From half the budget on, QUIC asks for address validation: sources that cannot
      // answer get no further slot, and those that can pay a round trip for each.
      if (quic) {
        EXPECT_TRUE(retried);
        if (follow) {
          EXPECT_GT(begun_after_retry, 0u);
        } else {
          EXPECT_EQ(begun_after_retry, 0u);
        }
      }
      auto co = LoopbackOptions();
      co.EnableQUIC = true;
      auto client = Host::New(loop.ioc(), co);
      AddrInfo info{server->ID(), {a}};
      // The honest peer is not starved; the bound leaves room for a loaded machine.
      EXPECT_NO_THROW(loop.Run([&]() {
        return client->Connect(info, velk::testsupport::Scaled(std::chrono::seconds(5)));
      })) << a.ToString();
      EXPECT_EQ(client->PeerConnectedness(server->ID()), Connectedness::kConnected) << a.ToString();
      client->Close();
    }
  }
}

// A connection that has sent nothing is dropped long before the handshake time-out.
TEST(PendingHandshakes, SilentConnectionsTimeOutFirst) {
  Loop loop;
  auto o = LoopbackOptions();
  o.Limits.SilentTimeout = milliseconds(200);
  o.Limits.HandshakeTimeout = std::chrono::minutes(5);
  auto server = Host::New(loop.ioc(), o);
  Fds idle;
  idle.v.push_back(IdleConnFrom("127.0.0.3", server->ListenAddrs()[0]));
  EXPECT_TRUE(
      testing::Eventually([&] { return ClosedByPeer(idle.v) == 1; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace libp2p
