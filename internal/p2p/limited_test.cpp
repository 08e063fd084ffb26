#include "internal/p2p/limited.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/libp2p/host/host.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/testing/testing.h"

namespace velk::p2p {
namespace {

using boost::asio::awaitable;

struct Want {
  const char* protocol;
  bool small, large;  // allowed for a message of 100 bytes, of kLimitedConnMessage + 1
} kWant[] = {
    {"/velk/dm/1.0.0", true, false},
    {"/velk/task-sync/1.0.0", true, false},
    {"/velk/disputes/1.0.0", true, false},
    {"/velk/outbox/1.0.0", true, false},
    {"/velk/ans-rpc/1.0.0", true, true},
    {"/velk/pex/1.0.0", true, true},
    {"/velk/ans-rpc-bulk/1.0.0", false, false},
    {"/velk/disputes/sync/1.0.0", false, false},
    {"/velk/task-board-sync/1.0.0", false, false},
    {"/velk/bundle/1.0.0", false, false},
    {"/velk/pithcase-exec/1.0.0", true, false},
    {"/velk/plasma-fetch/1.0.0", true, true},
    {"/velk/no-such/1.0.0", false, false},
};

TEST(LimitedConn, DecidesPerProtocolAndMessageSize) {
  for (const auto& w : kWant) {
    SCOPED_TRACE(w.protocol);
    EXPECT_EQ(AllowedOnLimitedConn(w.protocol, 100), w.small);
    EXPECT_EQ(AllowedOnLimitedConn(w.protocol, kLimitedConnMessage), w.small);
    EXPECT_EQ(AllowedOnLimitedConn(w.protocol, kLimitedConnMessage + 1), w.large);
  }
  std::set<std::string_view> seen;
  for (const auto& r : LimitedConnRules()) {
    EXPECT_TRUE(seen.insert(r.Protocol).second) << r.Protocol;
    EXPECT_FALSE(r.Why.empty()) << r.Protocol;
  }
  EXPECT_EQ(seen.size(), std::size(kWant) - 1);
}

// Holds the address information across the connect (Connect takes it by reference).
awaitable<void> ConnectTo(std::shared_ptr<libp2p::Host> h, libp2p::AddrInfo info) {
  co_await h->Connect(info);
}

awaitable<libp2p::StreamPtr> OpenLimited(std::shared_ptr<libp2p::Host> h, libp2p::PeerId peer,
                                         std::string protocol) {
  libp2p::NewStreamOptions o;
  o.AllowLimited = true;
  o.NoDial = true;
  std::vector<std::string> protocols(1, protocol);
  co_return co_await h->NewStream(peer, std::move(protocols), std::move(o));
}

// What the serving side does with the table: over a real relayed connection, a protocol the
// table allows is negotiated and one it refuses is not offered.
TEST(LimitedConn, TheServingHostOffersExactlyTheAllowedProtocols) {
  namespace relay = libp2p::relay;
  using libp2p::testing::LoopbackOptions;
  libp2p::testing::Loop loop{3};
  auto r = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto a = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto b = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto service = relay::Service::Start(r, relay::Resources{});
  auto ca = relay::Client::Install(a);
  auto cb = relay::Client::Install(b);
  ServeAllowedOnLimitedConns(*b);
  const std::string allowed = "/velk/task-sync/1.0.0", refused = "/velk/task-board-sync/1.0.0";
  for (const auto& p : {allowed, refused})
    b->SetStreamHandler(p, [](libp2p::StreamPtr) -> awaitable<void> { co_return; });
  loop.Run([&]() { return relay::Reserve(b, libp2p::testing::InfoOf(*r)); });
  const auto circuit = libp2p::Multiaddr::Parse(r->ListenAddrs()[0].ToString() + "/p2p/" +
                                                r->ID().ToString() + "/p2p-circuit");
  loop.Run([&]() { return ConnectTo(a, libp2p::AddrInfo{b->ID(), {circuit}}); });
  ASSERT_EQ(a->PeerConnectedness(b->ID()), libp2p::Connectedness::kLimited);
  EXPECT_TRUE(HasUsableConn(*a, b->ID(), allowed, 100));
  EXPECT_FALSE(HasUsableConn(*a, b->ID(), allowed, kLimitedConnMessage + 1));
  EXPECT_FALSE(HasUsableConn(*a, b->ID(), refused, 0));
  auto open = [&](const std::string& p) {
    return loop.Run([&]() { return OpenLimited(a, b->ID(), p); });
  };
  EXPECT_NO_THROW(open(allowed));
  try {
    open(refused);
    ADD_FAILURE() << "board sync was served on a limited connection";
  } catch (const libp2p::Error& e) {
    EXPECT_EQ(e.Code(), libp2p::Errc::kProtocolNotSupported) << e.what();
  }
  service->Close();
  for (auto& h : {a, b, r}) h->Close();
}

}  // namespace
}  // namespace velk::p2p
