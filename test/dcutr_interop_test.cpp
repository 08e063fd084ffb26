// Hole punching against js-libp2p (test/interop/dcutr_peer.mjs): a js peer and ours, joined
// only through our relay, end with a direct connection, with either side starting the upgrade.
// js dials only public addresses, so the hosts listen on public-looking addresses that the test
// adds to the loopback device of its private network namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/libp2p/protocol/dcutr/dcutr.h"
#include "lib/libp2p/protocol/relay/relay.h"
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
constexpr const char* kRelayIP = "11.0.0.3";

bool AddAddresses() { return velktest::AddLoopbackAddrs({kOurIP, kJsIP, kRelayIP}); }

class DcutrPeer : public velktest::JsonPeer {
 public:
  explicit DcutrPeer(std::vector<std::string> args) : JsonPeer("dcutr_peer.mjs", args) {
    if (!ready.contains("peer")) throw std::runtime_error("js peer did not start");
    peer = PeerId::Parse(ready["peer"].get<std::string>());
  }
  bool Reserved() {
    json e = WaitFor([](const json& j) { return j.contains("event"); }, std::chrono::seconds(40));
    return !e.is_null() && e["event"] == "reserved";
  }
  // Whether js holds an unlimited connection to p.
  bool DirectTo(const PeerId& p) {
    json r = Ask({{"cmd", "conns"}, {"peer", p.ToString()}});
    for (const auto& c : r["conns"])
      if (c["limited"] == false &&
          c["addr"].get<std::string>().find("/p2p-circuit") == std::string::npos)
        return true;
    return false;
  }
  PeerId peer;
};

HostOptions On(const char* ip) {
  HostOptions o = testing::LoopbackOptions();
  o.ListenAddrs = {Multiaddr::Parse(std::string("/ip4/") + ip + "/tcp/0")};
  return o;
}

std::string P2pAddr(const Host& h) {
  return h.ListenAddrs()[0].ToString() + "/p2p/" + h.ID().ToString();
}

bool HasDirect(Host& h, const PeerId& p) {
  for (const auto& c : h.ConnsToPeer(p))
    if (!c.Limited) return true;
  return false;
}

awaitable<void> ConnectTo(std::shared_ptr<Host> h, AddrInfo info) { co_await h->Connect(info); }

struct Lab {
  testing::Loop loop{3};
  std::shared_ptr<Host> relay;
  std::shared_ptr<relay::Service> service;
  Lab() {
    relay = Host::New(loop.ioc(), On(kRelayIP));
    service = relay::Service::Start(relay, relay::Resources{});
  }
  ~Lab() {
    service->Close();
    relay->Close();
  }
};

TEST(DcutrInterop, JsDialsUsThroughTheRelayAndWeUpgrade) {
  if (!AddAddresses()) GTEST_SKIP() << "needs root in a private network namespace";
  Lab lab;
  auto host = Host::New(lab.loop.ioc(), On(kOurIP));
  auto client = relay::Client::Install(host);
  auto punch = dcutr::Service::Start(host);
  lab.loop.Run([&]() { return relay::Reserve(host, testing::InfoOf(*lab.relay)); });

  DcutrPeer js({std::string("ip=") + kJsIP});
  auto d = js.Ask({{"cmd", "dial"},
                   {"addr", P2pAddr(*lab.relay) + "/p2p-circuit/p2p/" + host->ID().ToString()}});
  ASSERT_EQ(d["ok"], true) << d.dump();
  EXPECT_EQ(d["limited"], true);
  ASSERT_TRUE(testing::Eventually([&] { return punch->GetStats().Upgrades == 1; },
                                  std::chrono::seconds(30)))
      << "attempts " << punch->GetStats().Attempts << " failures " << punch->GetStats().Failures;
  EXPECT_TRUE(HasDirect(*host, js.peer));
  EXPECT_TRUE(
      testing::Eventually([&] { return js.DirectTo(host->ID()); }, std::chrono::seconds(10)));
  EXPECT_NO_THROW(lab.loop.Run([&]() { return host->Ping(js.peer); }));
  punch->Close();
  client->Close();
  host->Close();
}

TEST(DcutrInterop, WeDialJsThroughTheRelayAndItUpgrades) {
  if (!AddAddresses()) GTEST_SKIP() << "needs root in a private network namespace";
  Lab lab;
  // We advertise no address, so js cannot simply dial us back and runs the exchange instead.
  auto opts = On(kOurIP);
  opts.AddrFactory = [](std::vector<Multiaddr>) { return std::vector<Multiaddr>{}; };
  auto host = Host::New(lab.loop.ioc(), opts);
  auto client = relay::Client::Install(host);
  auto punch = dcutr::Service::Start(host);

  DcutrPeer js({std::string("ip=") + kJsIP, "relay=" + P2pAddr(*lab.relay)});
  ASSERT_TRUE(js.Reserved());
  auto circuit = Multiaddr::Parse(P2pAddr(*lab.relay) + "/p2p-circuit");
  lab.loop.Run([&]() { return ConnectTo(host, AddrInfo{js.peer, {circuit}}); });
  ASSERT_TRUE(
      testing::Eventually([&] { return HasDirect(*host, js.peer); }, std::chrono::seconds(30)));
  EXPECT_GE(punch->GetStats().Answered, 1u);
  EXPECT_EQ(punch->GetStats().Attempts, 0u);  // js, which took the circuit, started
  EXPECT_TRUE(js.DirectTo(host->ID()));
  punch->Close();
  client->Close();
  host->Close();
}

}  // namespace
}  // namespace libp2p
