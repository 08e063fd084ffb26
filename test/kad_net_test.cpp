// The DHT between real hosts on loopback (inside a private network namespace): our nodes among
// themselves and with js-libp2p kad-dht peers on "/velk/kad/1.0.0".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "lib/libp2p/kad/dht.h"
#include "lib/libp2p/testing/testing.h"
#include "test/js_peer.h"
#include "test/support/await.h"
#include "test/support/time_scale.h"

namespace libp2p::kad {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

using velk::testsupport::Await;

// "/test/..." values start with "ok"; the lexically greatest wins (as in kad_peer.mjs).
std::shared_ptr<Validator> TestValidator() {
  auto v = std::make_shared<NamespacedValidator>();
  v->Add("test", std::make_shared<FuncValidator>(
                     [](const std::string&, const std::string& value) {
                       if (value.rfind("ok", 0) != 0) throw Error(Errc::kOther, "not ok");
                     },
                     [](const std::string&, const std::vector<std::string>& values) {
                       size_t best = 0;
                       for (size_t i = 1; i < values.size(); i++)
                         if (values[i] > values[best]) best = i;
                       return best;
                     }));
  return v;
}

struct Net {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      ioc.get_executor()};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<DHT>> dhts;

  Net() {
    for (int i = 0; i < 2; i++) threads.emplace_back([this] { ioc.run(); });
  }
  ~Net() {
    for (auto& d : dhts) d->Close();
    for (auto& h : hosts) h->Close();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  DHT& Add(Mode mode = Mode::kServer) {
    HostOptions o;
    o.ListenAddrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    o.EnableWebSocket = false;
    hosts.push_back(Host::New(ioc, o));
    Options k;
    k.ProtocolPrefix = "/velk";
    k.DHTMode = mode;
    k.RecordValidator = TestValidator();
    k.RequestTimeout = 5000ms;
    dhts.push_back(DHT::New(ioc, hosts.back(), k));
    return *dhts.back();
  }
  void Connect(size_t a, size_t b) {
    Await(ioc, hosts[a]->Connect(AddrInfo{hosts[b]->ID(), hosts[b]->ListenAddrs()}));
  }
  template <class F>
  bool WaitFor(F cond, std::chrono::milliseconds limit = 15s) {
    return libp2p::testing::Eventually(cond, limit, 50ms);
  }
};

TEST(KadNet, RecordsAndProvidersAcrossOurNodes) {
  Net n;
  for (int i = 0; i < 6; i++) n.Add();
  for (int i = 1; i < 6; i++) n.Connect(i, 0);  // a star: the rest is found by lookups
  ASSERT_TRUE(n.WaitFor([&] { return n.dhts[0]->RoutingTableSize() >= 5; }));
  for (auto& d : n.dhts) Await(n.ioc, d->Bootstrap());
  EXPECT_GE(n.dhts[3]->RoutingTableSize(), 2u);

  Await(n.ioc, n.dhts[1]->PutValue("/test/a", "ok-1"));
  EXPECT_EQ(Await(n.ioc, n.dhts[4]->GetValue("/test/a")), "ok-1");
  EXPECT_THROW(Await(n.ioc, n.dhts[2]->PutValue("/test/b", "refused")), std::exception);
  EXPECT_THROW(Await(n.ioc, n.dhts[5]->GetValue("/test/b")), NotFound);
  EXPECT_THROW(Await(n.ioc, n.dhts[2]->PutValue("/unknown/b", "ok")), std::exception);
  // A record kept here alone is seen at once, and outranks the older one that peers still hold.
  n.dhts[1]->PutLocal("/test/a", "ok-2");
  EXPECT_EQ(Await(n.ioc, n.dhts[1]->GetValue("/test/a")), "ok-2");
  EXPECT_THROW(n.dhts[1]->PutLocal("/test/a", "ok-0"), Error);  // a better one is stored
  EXPECT_THROW(n.dhts[1]->PutLocal("/test/a", "refused"), std::exception);

  auto cid = mf::Cid::Sum(0x55, "some block");
  Await(n.ioc, n.dhts[2]->Provide(cid));
  auto provs = Await(n.ioc, n.dhts[5]->FindProviders(cid, 5));
  ASSERT_FALSE(provs.empty());
  EXPECT_EQ(provs[0].ID, n.hosts[2]->ID());
  EXPECT_FALSE(provs[0].Addrs.empty());

  auto found = Await(n.ioc, n.dhts[3]->FindPeer(n.hosts[5]->ID()));
  EXPECT_FALSE(found.Addrs.empty());
}

TEST(KadNet, ClientModeAsksButIsNotAsked) {
  Net n;
  n.Add(Mode::kServer);
  DHT& client = n.Add(Mode::kClient);
  EXPECT_EQ(client.CurrentMode(), Mode::kClient);
  n.Connect(1, 0);
  ASSERT_TRUE(n.WaitFor([&] { return client.RoutingTableSize() == 1; }));
  velk::testsupport::Settle(300ms);  // time for the server to add the client, which it must not
  EXPECT_EQ(n.dhts[0]->RoutingTableSize(), 0u);  // the client does not serve the protocol
  Await(n.ioc, client.PutValue("/test/c", "ok-c"));
  EXPECT_EQ(Await(n.ioc, n.dhts[0]->GetValue("/test/c")), "ok-c");
  client.SetMode(Mode::kAutoServer);
  EXPECT_EQ(client.CurrentMode(), Mode::kServer);
  client.SetReachability(true);
  EXPECT_EQ(client.CurrentMode(), Mode::kClient);
}

TEST(KadInterop, RecordsAndProvidersWithJs) {
  velktest::JsPeer js("kad_peer.mjs", {});
  auto addr_line = js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s);
  ASSERT_TRUE(addr_line);
  auto info = AddrInfo::FromP2pAddr(Multiaddr::Parse(addr_line->substr(5)));
  Net n;
  DHT& x = n.Add();
  DHT& y = n.Add();
  Await(n.ioc, n.hosts[0]->Connect(info));
  Await(n.ioc, n.hosts[1]->Connect(info));
  n.Connect(1, 0);
  auto js_rt = [&] {
    auto l = js.Ask("rt", {"RT"}, 5s);
    return l ? std::stoi(l->substr(3)) : 0;
  };
  ASSERT_TRUE(n.WaitFor(
      [&] { return x.RoutingTableSize() >= 2 && y.RoutingTableSize() >= 2 && js_rt() >= 2; }, 30s))
      << "routing tables did not fill";

  // js puts, our nodes serve it back.
  ASSERT_EQ(js.Ask("put /test/js ok-from-js", {"PUT", "ERR"}).value_or(""), "PUT");
  EXPECT_EQ(Await(n.ioc, y.GetValue("/test/js")), "ok-from-js");
  // We put, js gets.
  Await(n.ioc, x.PutValue("/test/ours", "ok-from-us"));
  EXPECT_EQ(js.Ask("get /test/ours", {"VALUE", "ERR"}).value_or(""), "VALUE ok-from-us");
  // Select picks the greatest, whoever wrote it.
  Await(n.ioc, x.PutValue("/test/sel", "ok-1"));
  ASSERT_EQ(js.Ask("put /test/sel ok-3", {"PUT", "ERR"}).value_or(""), "PUT");
  EXPECT_EQ(Await(n.ioc, y.GetValue("/test/sel")), "ok-3");
  EXPECT_EQ(js.Ask("get /test/sel", {"VALUE", "ERR"}).value_or(""), "VALUE ok-3");
  // A record the validator refuses is stored nowhere.
  EXPECT_THROW(Await(n.ioc, x.PutValue("/test/bad", "nope")), std::exception);
  EXPECT_EQ(js.Ask("get /test/bad", {"VALUE", "ERR"}).value_or("").rfind("ERR", 0), 0u);

  // Providers both ways.
  auto ours = mf::Cid::Sum(0x55, "our block");
  Await(n.ioc, x.Provide(ours));
  auto l = js.Ask("findprov " + ours.ToString(), {"PROV " + n.hosts[0]->ID().ToString(), "END"});
  EXPECT_EQ(l.value_or(""), "PROV " + n.hosts[0]->ID().ToString());
  auto theirs = mf::Cid::Sum(0x55, "their block");
  ASSERT_EQ(js.Ask("provide " + theirs.ToString(), {"PROVIDED", "ERR"}).value_or(""), "PROVIDED");
  auto provs = Await(n.ioc, y.FindProviders(theirs, 3));
  bool has_js = false;
  for (const auto& p : provs) has_js |= p.ID == info.ID;
  EXPECT_TRUE(has_js);
}

}  // namespace
}  // namespace libp2p::kad
