// Reachability checks against js-libp2p (test/interop/autonat_peer.mjs): a js client learns from
// our server that its address is reachable (paying dial data, as it comes from another IP), and
// our client gets the right verdicts from a js server. js checks only public addresses, so the
// hosts listen on public-looking addresses added to the loopback device of the private
// network namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/libp2p/protocol/autonat/autonat.h"
#include "lib/libp2p/testing/testing.h"
#include "test/js_peer.h"
#include "test/lab_addrs.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;

constexpr const char* kOurIP = "11.0.0.1";
constexpr const char* kJsIP = "11.0.0.2";

class AutonatPeer : public velktest::JsonPeer {
 public:
  explicit AutonatPeer(std::vector<std::string> args) : JsonPeer("autonat_peer.mjs", args) {
    if (!ready.contains("peer")) throw std::runtime_error("js peer did not start");
    peer = PeerId::Parse(ready["peer"].get<std::string>());
    addr = ready["addrs"][0].get<std::string>();
  }
  // The verified flag js holds for its address a (null when it does not list it).
  json Verified(const std::string& a) {
    json r = Ask({{"cmd", "addrs"}});
    for (const auto& e : r["addrs"])
      if (e["addr"] == a) return e["verified"];
    return nullptr;
  }
  PeerId peer;
  std::string addr;  // with "/p2p/"
};

HostOptions On(const char* ip) {
  HostOptions o = testing::LoopbackOptions();
  o.ListenAddrs = {Multiaddr::Parse(std::string("/ip4/") + ip + "/tcp/0")};
  return o;
}

std::string WithoutP2p(const std::string& a) { return a.substr(0, a.find("/p2p/")); }

TEST(AutonatInterop, JsClientLearnsItIsReachableFromOurServer) {
  if (!velktest::AddLoopbackAddrs({kOurIP, kJsIP}))
    GTEST_SKIP() << "needs root in a private network namespace";
  testing::Loop loop;
  auto host = Host::New(loop.ioc(), On(kOurIP));
  auto server = autonat::Server::Start(host);  // public addresses only, as in real use
  AutonatPeer js({std::string("ip=") + kJsIP});
  const std::string js_addr = WithoutP2p(js.addr);
  EXPECT_EQ(js.Verified(js_addr), false);
  auto d = js.Ask({{"cmd", "dial"},
                   {"addr", host->ListenAddrs()[0].ToString() + "/p2p/" + host->ID().ToString()}});
  ASSERT_EQ(d["ok"], true) << d.dump();
  EXPECT_TRUE(
      testing::Eventually([&] { return js.Verified(js_addr) == true; }, std::chrono::seconds(30)))
      << js.Ask({{"cmd", "addrs"}}).dump();
  EXPECT_GE(server->GetStats().DialBacks, 1u);
  // js's connection comes from the local address the kernel picks toward ours, not from its
  // listen address, so the dial-back cost it dial data: the exchange works with js too.
  EXPECT_GE(server->GetStats().DialData, 1u);
  server->Close();
  host->Close();
}

TEST(AutonatInterop, OurClientGetsVerdictsFromAJsServer) {
  if (!velktest::AddLoopbackAddrs({kOurIP, kJsIP}))
    GTEST_SKIP() << "needs root in a private network namespace";
  testing::Loop loop;
  auto host = Host::New(loop.ioc(), On(kOurIP));
  auto client = autonat::Client::Start(host);
  AutonatPeer js({std::string("ip=") + kJsIP});
  auto server = AddrInfo::FromP2pAddr(Multiaddr::Parse(js.addr));
  loop.Run([&]() -> awaitable<void> { co_await host->Connect(server); });
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto ps = host->PeerStore().GetProtocols(js.peer);
        return std::find(ps.begin(), ps.end(), std::string(autonat::kDialRequestID)) != ps.end();
      },
      std::chrono::seconds(10)));
  auto ours = host->ListenAddrs()[0];
  auto r = loop.Run([&]() { return client->Check(js.peer, {ours}); });
  EXPECT_EQ(r.Addr, ours);
  EXPECT_EQ(r.Reach, Reachability::kPublic);
  // Nothing listens at this one.
  auto nobody = Multiaddr::Parse(std::string("/ip4/") + kOurIP + "/tcp/1");
  r = loop.Run([&]() { return client->Check(js.peer, {nobody}); });
  EXPECT_EQ(r.Reach, Reachability::kPrivate);
  client->Close();
  host->Close();
}

}  // namespace
}  // namespace libp2p
