#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/testing/testing.h"
#include "lib/libp2p/transport/tcp/tcp.h"

namespace libp2p::tcp {
namespace {

uint16_t PortOf(const Multiaddr& a) { return SplitTcpAddr(a)->port; }

TEST(TcpReuse, DialsGoOutFromTheListenPortAndFallBackWhenItIsTaken) {
  testing::Loop loop;
  auto a = NewTransport(loop.ioc());
  auto b = NewTransport(loop.ioc());
  for (const char* listen : {"/ip4/127.0.0.1/tcp/0", "/ip4/0.0.0.0/tcp/0"}) {
    SCOPED_TRACE(listen);
    auto la = a->Listen(Multiaddr::Parse(listen));
    auto lb = b->Listen(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    const Multiaddr to = lb->Addr();  // outlives the dials that borrow it
    auto first = loop.Run([&] { return a->Dial(to); });
    EXPECT_EQ(PortOf(first->LocalAddr()), PortOf(la->Addr()));
    // The same peer again: that 4-tuple is in use, so a passing port is taken.
    auto second = loop.Run([&] { return a->Dial(to); });
    EXPECT_NE(PortOf(second->LocalAddr()), PortOf(la->Addr()));
    // Once the listener is gone its port is no longer used for dials.
    la->Close();
    auto third = loop.Run([&] { return a->Dial(to); });
    EXPECT_NE(PortOf(third->LocalAddr()), PortOf(la->Addr()));
    for (auto* c : {first.get(), second.get(), third.get()}) c->Close();
    lb->Close();
  }
}

TEST(TcpReuse, APortHeldByAnotherListenerIsStillRefused) {
  testing::Loop loop;
  namespace asio = boost::asio;
  // Held by a plain socket, and by another transport that shares its port with its own dials.
  asio::ip::tcp::acceptor plain(loop.ioc(), {asio::ip::make_address("127.0.0.1"), 0});
  auto other = NewTransport(loop.ioc());
  auto other_l = other->Listen(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  for (uint16_t port : {plain.local_endpoint().port(), PortOf(other_l->Addr())}) {
    auto t = NewTransport(loop.ioc());
    EXPECT_THROW(t->Listen(Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port))), Error)
        << port;
  }
  other_l->Close();
}

}  // namespace
}  // namespace libp2p::tcp
