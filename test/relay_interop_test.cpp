// Circuit relay v2 against js-libp2p (test/interop/relay_peer.mjs): js peers reserve on our
// relay and reach each other through it; we reserve on a js relay, js reaches us through it and
// we reach a js peer through it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/testing/testing.h"
#include "test/js_peer.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;

const std::string kEcho = "/test/echo/1.0.0";

class RelayPeer : public velktest::JsonPeer {
 public:
  explicit RelayPeer(std::vector<std::string> args = {}) : JsonPeer("relay_peer.mjs", args) {
    if (!ready.contains("peer")) throw std::runtime_error("js peer did not start");
    peer = PeerId::Parse(ready["peer"].get<std::string>());
    addr = ready["addrs"][0].get<std::string>();
  }
  // Waits for the reservation the peer was started to make; its relayed addresses.
  std::vector<std::string> Reserved() {
    json e = WaitFor([](const json& j) { return j.contains("event"); }, std::chrono::seconds(40));
    if (e.is_null() || e["event"] != "reserved") return {};
    return e["addrs"].get<std::vector<std::string>>();
  }
  PeerId peer;
  std::string addr;  // with "/p2p/"
};

std::string P2pAddr(const Host& h) {
  return h.ListenAddrs()[0].ToString() + "/p2p/" + h.ID().ToString();
}

awaitable<void> ConnectTo(std::shared_ptr<Host> h, AddrInfo info) { co_await h->Connect(info); }

void ServeEcho(Host& h) {
  h.SetStreamHandler(kEcho, [](StreamPtr s) -> awaitable<void> {
    std::string buf(4096, '\0');
    while (true) {
      size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()));
      if (n == 0) break;
      co_await s->Write(std::string_view(buf.data(), n));
    }
    co_await s->CloseWrite();
  });
  h.AllowOnLimitedConn(kEcho);
}

TEST(RelayInterop, JsPeersReserveOnOurRelayAndReachEachOther) {
  testing::Loop loop;
  auto relay = Host::New(loop.ioc(), testing::LoopbackOptions());
  relay::Resources r;
  r.CircuitLimit = relay::Limit{std::chrono::hours(24), 1ull << 30};
  auto svc = relay::Service::Start(relay, r);
  RelayPeer b({"relay=" + P2pAddr(*relay)});
  auto relayed = b.Reserved();
  ASSERT_FALSE(relayed.empty());
  EXPECT_NE(relayed[0].find("/p2p/" + relay->ID().ToString() + "/p2p-circuit"), std::string::npos);
  EXPECT_TRUE(svc->HasReservation(b.peer));

  RelayPeer a;
  std::string through = P2pAddr(*relay) + "/p2p-circuit/p2p/" + b.peer.ToString();
  auto p = a.Ask({{"cmd", "ping"}, {"addr", through}});
  EXPECT_EQ(p["ok"], true) << p.dump();
  auto e = a.Ask({{"cmd", "echo"}, {"addr", through}, {"text", "hello through the relay"}});
  EXPECT_EQ(e["got"], "hello through the relay") << e.dump();
  EXPECT_EQ(svc->Circuits(), 1u);
  auto c = a.Ask({{"cmd", "conns"}, {"peer", b.peer.ToString()}});
  ASSERT_EQ(c["conns"].size(), 1u) << c.dump();
  EXPECT_EQ(c["conns"][0]["limited"], true);
  svc->Close();
  relay->Close();
}

TEST(RelayInterop, WeReserveOnAJsRelayAndTrafficFlowsBothWays) {
  testing::Loop loop;
  RelayPeer js_relay({"server"});
  auto host = Host::New(loop.ioc(), testing::LoopbackOptions());
  ServeEcho(*host);
  auto client = relay::Client::Install(host);
  auto rinfo = AddrInfo::FromP2pAddr(Multiaddr::Parse(js_relay.addr));
  auto res = loop.Run([&]() { return relay::Reserve(host, rinfo); });
  EXPECT_FALSE(res.Voucher.empty());  // verified against the js relay's key
  EXPECT_FALSE(res.CircuitAddrs().empty());
  EXPECT_EQ(js_relay.Ask({{"cmd", "reservations"}})["count"], 1);

  // js reaches us through its relay.
  RelayPeer a;
  std::string to_us = js_relay.addr + "/p2p-circuit/p2p/" + host->ID().ToString();
  auto e = a.Ask({{"cmd", "echo"}, {"addr", to_us}, {"text", "to the C++ side"}});
  EXPECT_EQ(e["got"], "to the C++ side") << e.dump();
  EXPECT_EQ(host->PeerConnectedness(a.peer), Connectedness::kLimited);

  // We reach a js peer that reserved on the same relay.
  RelayPeer b({"relay=" + js_relay.addr});
  ASSERT_FALSE(b.Reserved().empty());
  auto circuit = Multiaddr::Parse(js_relay.addr + "/p2p-circuit");
  loop.Run([&]() { return ConnectTo(host, AddrInfo{b.peer, {circuit}}); });
  EXPECT_EQ(host->PeerConnectedness(b.peer), Connectedness::kLimited);
  EXPECT_NO_THROW(loop.Run([&]() { return host->Ping(b.peer); }));
  client->Close();
  host->Close();
}

}  // namespace
}  // namespace libp2p
