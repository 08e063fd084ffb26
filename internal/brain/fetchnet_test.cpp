#include "internal/brain/fetchnet.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/p2p/limited.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/peerstore/peerstore.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/testing/testing.h"

namespace velk::brain {
namespace {

using boost::asio::awaitable;
using libp2p::testing::LoopbackOptions;

struct Result {
  std::optional<std::string> answer;
  std::string err;
};

Result exchange(libp2p::testing::Loop& loop, std::shared_ptr<libp2p::Host> from,
                const libp2p::Host& to, const std::string& req) {
  std::promise<Result> p;
  ExchangePlasmaFetchOn(from, loop.ioc(), to.ID().ToString(), req,
                        [&](std::optional<std::string> a, std::string e) {
                          p.set_value(Result{std::move(a), std::move(e)});
                        });
  return p.get_future().get();
}

awaitable<void> connect(std::shared_ptr<libp2p::Host> h, libp2p::AddrInfo info) {
  co_await h->Connect(info);
}

// The fetch works when the two members reach each other only through a relay.
TEST(PlasmaFetchStream, OverARelayedConnection) {
  namespace relay = libp2p::relay;
  libp2p::testing::Loop loop{3};
  auto r = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto a = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto b = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto service = relay::Service::Start(r, relay::Resources{});
  auto ca = relay::Client::Install(a);
  auto cb = relay::Client::Install(b);
  std::string seen_peer;
  ServePlasmaFetch(*b, [&](std::string_view req, const std::string& peer) {
    seen_peer = peer;
    return std::optional<std::string>("{\"echo\":" + std::string(req) + "}");
  });
  loop.Run([&]() { return relay::Reserve(b, libp2p::testing::InfoOf(*r)); });
  const auto circuit = libp2p::Multiaddr::Parse(r->ListenAddrs()[0].ToString() + "/p2p/" +
                                                r->ID().ToString() + "/p2p-circuit");
  loop.Run([&]() { return connect(a, libp2p::AddrInfo{b->ID(), {circuit}}); });
  ASSERT_EQ(a->PeerConnectedness(b->ID()), libp2p::Connectedness::kLimited);
  EXPECT_TRUE(p2p::AllowedOnLimitedConn("/velk/plasma-fetch/1.0.0"));
  Result res = exchange(loop, a, *b, R"({"task":"t","cids":["x"]})");
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.answer, R"({"echo":{"task":"t","cids":["x"]}})");
  EXPECT_EQ(seen_peer, a->ID().ToString());
  service->Close();
  for (auto& h : {a, b, r}) h->Close();
}

// A peer that answers with a frame over the 4 MiB limit, or not at all, ends the exchange.
TEST(PlasmaFetchStream, OversizeOrMissingAnswerEndsTheExchange) {
  libp2p::testing::Loop loop{3};
  auto a = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto big = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  auto mute = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  big->SetStreamHandler("/velk/plasma-fetch/1.0.0", [](libp2p::StreamPtr s) -> awaitable<void> {
    const uint32_t n = 5 * 1024 * 1024;
    const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
    try {
      co_await s->Write(std::string_view(len, 4));
      co_await s->Write(std::string(n, '{'));
    } catch (const std::exception&) {
    }
  });
  ServePlasmaFetch(*mute, [](std::string_view, const std::string&) { return std::nullopt; });
  for (auto* h : {&big, &mute}) {
    a->PeerStore().AddAddrs((*h)->ID(), (*h)->ListenAddrs(), std::chrono::hours(1));
  }
  Result huge = exchange(loop, a, *big, "{}");
  EXPECT_FALSE(huge.answer);
  EXPECT_EQ(huge.err.rfind("read resp: ", 0), 0u) << huge.err;
  EXPECT_NE(huge.err.find("too large"), std::string::npos) << huge.err;
  Result none = exchange(loop, a, *mute, "{}");
  EXPECT_FALSE(none.answer);
  EXPECT_EQ(none.err.rfind("read resp: ", 0), 0u) << none.err;
  auto stranger = libp2p::Host::New(loop.ioc(), LoopbackOptions());
  a->PeerStore().AddAddrs(stranger->ID(), stranger->ListenAddrs(), std::chrono::hours(1));
  Result refused = exchange(loop, a, *stranger, "{}");
  EXPECT_EQ(refused.err.rfind("open stream: ", 0), 0u) << refused.err;
  for (auto& h : {a, big, mute, stranger}) h->Close();
}

}  // namespace
}  // namespace velk::brain
