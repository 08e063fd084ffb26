// The node between real hosts on loopback (inside a private network namespace): bootstrap and
// its back-off, the DHT namespaces (also read by a js-libp2p kad-dht peer), gossip on the
// auto-joined topics, the peer journal after a stop, peer exchange along a line of nodes, and
// peer-exchange input that must be refused.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/fs.h"
#include "internal/identity/identity.h"
#include "internal/p2p/mdns.h"
#include "internal/p2p/node.h"
#include "internal/p2p/pex.h"
#include "internal/p2p/testutil.h"
#include "lib/libp2p/protocol/autonat/autonat.h"
#include "lib/libp2p/protocol/dcutr/dcutr.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/testing/testing.h"
#include "test/js_peer.h"
#include "test/support/await.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;

using velk::testsupport::Await;

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 20s) {
  return libp2p::testing::Eventually(cond, limit, 20ms);
}

// The next message within limit, or nullopt (the subscription is then cancelled).
std::optional<NodeMessage> NextWithin(asio::io_context& ioc, NodeSubscription& sub,
                                      std::chrono::milliseconds limit = 15s) {
  auto f = asio::co_spawn(ioc, sub.Next(), asio::use_future);
  if (f.wait_for(testsupport::Scaled(limit)) != std::future_status::ready) {
    sub.Cancel();
    return std::nullopt;
  }
  try {
    return f.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

mf::PeerId RandomPeer() { return libp2p::PrivateKey::GenerateEd25519().ID(); }

struct Net {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<config::Config>> cfgs;
  std::vector<std::shared_ptr<Node>> nodes;

  Net() {
    for (int i = 0; i < 3; i++) threads.emplace_back([this] { ioc.run(); });
  }
  ~Net() {
    for (auto& n : nodes) n->Close();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  // A node on loopback without LAN discovery (parallel tests share the namespace) and without
  // bootstrap peers unless edit adds them.
  Node& Add(std::function<void(config::Config&, NodeTuning&)> edit = {},
            std::vector<NodeOption> opts = {}) {
    dirs.push_back(std::make_unique<TempDir>("velk-node"));
    auto cfg = std::make_unique<config::Config>();
    cfg->ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    cfg->BootstrapPeers = {};
    cfg->MDNSEnabled = false;
    NodeTuning t;
    t.SeedURLs = {};
    t.Watchdog.Enabled = false;
    if (edit) edit(*cfg, t);
    // The test's own options come last, so that they win.
    opts.insert(opts.begin(), {WithDataDir(dirs.back()->path()), WithTuning(t)});
    nodes.push_back(NewNode(ioc, libp2p::PrivateKey::GenerateEd25519(), *cfg, opts));
    cfgs.push_back(std::move(cfg));
    return *nodes.back();
  }
  static std::string P2pAddr(Node& n) {
    return n.Host->ListenAddrs()[0].ToString() + "/p2p/" + n.PeerID().ToString();
  }
};

// ------------------------------------------------------------------ bootstrap

TEST(NodeNet, BootstrapConnectsProtectsAndSkipsBadEntries) {
  LogCapture logs;
  Net net;
  Node& a = net.Add();
  Node& b = net.Add([&](config::Config& c, NodeTuning&) {
    c.BootstrapPeers = {"/ip4/127.0.0.1/tcp/4001", "not an address", Net::P2pAddr(a)};
  });
  std::string want = "[p2p] bootstrap " + ShortPeerID(a.PeerID()) + ": connected";
  ASSERT_TRUE(WaitFor([&] { return logs.Has(want); }));
  EXPECT_TRUE(b.IsConnected(a.PeerID()));
  EXPECT_TRUE(b.Host->ConnMgr().IsProtected(a.PeerID(), "bootstrap"));
  for (const auto& l : logs.Get()) {
    if (l.rfind("[p2p] bootstrap ", 0) == 0) {
      EXPECT_EQ(l, want);
    }
  }
  // A restart while the peer is connected reports it connected again at once.
  b.connectBootstrapPeers();
  EXPECT_TRUE(WaitFor([&] {
    auto lines = logs.Get();
    return std::count(lines.begin(), lines.end(), want) == 2;
  }));
}

TEST(NodeNet, UnreachableBootstrapPeerBacksOffThenCloseEndsTheLoop) {
  LogCapture logs;
  Net net;
  auto ghost = RandomPeer();
  std::string prefix = "[p2p] bootstrap " + ShortPeerID(ghost) + ": ";
  Node& b = net.Add([&](config::Config& c, NodeTuning& t) {
    c.BootstrapPeers = {"/ip4/127.0.0.1/tcp/1/p2p/" + ghost.ToString()};
    t.BootstrapWait = [](std::chrono::seconds) { return 5ms; };
  });
  auto retries = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.Get()) {
      if (l.rfind(prefix, 0) != 0) continue;
      auto at = l.rfind("(retry in ");
      if (at != std::string::npos) out.push_back(l.substr(at + 10, l.size() - at - 11));
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return retries().size() >= 9; }));
  // A second start while the loop runs starts nothing.
  b.connectBootstrapPeers();
  b.Close();
  auto got = retries();
  std::vector<std::string> want = {"5s",    "10s",  "20s",  "40s", "1m20s",
                                   "2m40s", "5m0s", "5m0s", "5m0s"};
  got.resize(want.size());
  EXPECT_EQ(got, want);
  size_t after_close = retries().size();
  testsupport::Settle(100ms);  // a retry that the close missed would be logged by now
  EXPECT_EQ(retries().size(), after_close);
}

TEST(NodeNet, RefreshPassesWithoutPeersReconnectBootstrapInEveryPhase) {
  LogCapture logs;
  Net net;
  auto ghost = RandomPeer();
  Node& n = net.Add([&](config::Config& c, NodeTuning& t) {
    c.BootstrapPeers = {"/ip4/127.0.0.1/tcp/1/p2p/" + ghost.ToString()};
    t.BootstrapWait = [](std::chrono::seconds) { return 1h; };  // the loop waits after one try
    t.RefreshPhase1Every = t.RefreshPhase2Every = t.RefreshPhase3Every = 40ms;
    t.RefreshPhase1For = t.RefreshPhase2For = 120ms;
  });
  auto count = [&](const std::string& prefix) {
    int k = 0;
    for (const auto& l : logs.Get()) k += l.rfind(prefix, 0) == 0;
    return k;
  };
  // Three passes in each of the first two phases, then the third phase goes on.
  ASSERT_TRUE(WaitFor(
      [&] { return count("[p2p] routing table empty, reconnecting bootstrap peers") >= 9; }));
  // The loop for the unreachable peer still runs, so the restarts start no second one.
  EXPECT_EQ(count("[p2p] bootstrap " + ShortPeerID(ghost) + ": "), 1);
  EXPECT_EQ(count("[p2p] DHT bootstrap: "), 0);
  EXPECT_EQ(count("[p2p] DHT aggressive: "), 0);
  n.Close();
  int after = count("[p2p] routing table empty");
  testsupport::Settle(150ms);  // a pass that the close missed would be logged by now
  EXPECT_EQ(count("[p2p] routing table empty"), after);
}

// ------------------------------------------------------------------ DHT

using testing::Author;

TEST(NodeNet, DHTStoresAndSelectsRecordsPerNamespace) {
  ASSERT_GE(sodium_init(), 0);
  Net net;
  auto resolver =
      WithKeyResolver([](const std::string& did) { return identity::DIDToPublicKey(did); });
  Node& a = net.Add({}, {resolver});
  auto boot = [&](config::Config& c, NodeTuning&) { c.BootstrapPeers = {Net::P2pAddr(a)}; };
  Node& b = net.Add(boot, {resolver});
  Node& c = net.Add(boot, {resolver});
  Node& plain = net.Add(boot);  // no key resolver
  EXPECT_EQ(a.DHT->Protocol(), "/velk/kad/1.0.0");
  ASSERT_TRUE(WaitFor([&] { return a.DHT->RoutingTableSize() >= 3; }));
  ASSERT_TRUE(WaitFor([&] {
    return b.DHT->RoutingTableSize() >= 1 && c.DHT->RoutingTableSize() >= 1 &&
           plain.DHT->RoutingTableSize() >= 1;
  }));

  Await(net.ioc, b.DHT->PutValue("/velk-ans/alice", R"({"name":"alice"})"));
  EXPECT_EQ(Await(net.ioc, c.DHT->GetValue("/velk-ans/alice")), R"({"name":"alice"})");
  Await(net.ioc, b.DHT->PutValue("/velk-rep/x", "anything"));
  EXPECT_EQ(Await(net.ioc, c.DHT->GetValue("/velk-rep/x")), "anything");
  EXPECT_THROW(Await(net.ioc, b.DHT->PutValue("/velk-other/x", "v")), std::exception);

  Author author(7);
  std::string key = IdentityRecordKey(author.did);
  Await(net.ioc, b.DHT->PutValue(key, author.Record(3)));
  Await(net.ioc, c.DHT->PutValue(key, author.Record(9)));
  auto got = DecodeSignedAgentRecord(Await(net.ioc, a.DHT->GetValue(key)));
  EXPECT_EQ(got.Seq, 9u);
  EXPECT_EQ(got.Author, author.did);
  // A node without a key resolver refuses identity records; a key of another author is
  // refused everywhere.
  EXPECT_THROW(Await(net.ioc, plain.DHT->PutValue(key, author.Record(10))), std::exception);
  Author other(8);
  EXPECT_THROW(Await(net.ioc, b.DHT->PutValue(IdentityRecordKey(other.did), author.Record(4))),
               std::exception);
}

// A namespace's validator given as an option replaces the node's own: the strict node refuses
// what the others still take.
TEST(NodeNet, RecordValidatorOptionReplacesNamespace) {
  struct OnlyOK : libp2p::kad::Validator {
    void Validate(const std::string&, const std::string& value) const override {
      if (value != "ok") throw std::runtime_error("not ok");
    }
    size_t Select(const std::string&, const std::vector<std::string>&) const override { return 0; }
  };
  Net net;
  Node& strict = net.Add({}, {WithRecordValidator("velk-ans", std::make_shared<OnlyOK>())});
  auto boot = [&](config::Config& c, NodeTuning&) { c.BootstrapPeers = {Net::P2pAddr(strict)}; };
  Node& plain = net.Add(boot);
  // The strict node puts too, so it needs the other in its own table, not only the reverse.
  ASSERT_TRUE(WaitFor(
      [&] { return plain.DHT->RoutingTableSize() >= 1 && strict.DHT->RoutingTableSize() >= 1; }));
  EXPECT_THROW(Await(net.ioc, strict.DHT->PutValue("/velk-ans/x", "junk")), std::exception);
  Await(net.ioc, strict.DHT->PutValue("/velk-ans/x", "ok"));
  Await(net.ioc, plain.DHT->PutValue("/velk-rep/x", "anything"));  // other namespaces unchanged
}

TEST(NodeInterop, JsKadPeerReadsARecordOurNodeStored) {
  if (!testsupport::HaveNode()) GTEST_SKIP() << "no Node.js binary in test/interop";
  // Loopback addresses are not advertised by default, and js keeps no peer without addresses.
  setenv("VELK_ADVERTISE_ALL", "1", 1);
  velktest::JsPeer js("kad_peer.mjs", {});
  auto addr_line = js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s);
  ASSERT_TRUE(addr_line);
  Net net;
  auto boot = [&](config::Config& c, NodeTuning&) { c.BootstrapPeers = {addr_line->substr(5)}; };
  Node& a = net.Add(boot);
  Node& b = net.Add(boot);
  auto js_rt = [&] {
    auto l = js.Ask("rt", {"RT"}, 5s);
    return l ? std::stoi(l->substr(3)) : 0;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        return a.DHT->RoutingTableSize() >= 1 && b.DHT->RoutingTableSize() >= 1 && js_rt() >= 2;
      },
      30s))
      << "routing tables did not fill";
  Await(net.ioc, a.DHT->PutValue("/velk-ans/bob", R"({"name":"bob"})"));
  auto got = js.Ask("get /velk-ans/bob", {"VALUE", "ERR"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"(VALUE {"name":"bob"})");
}

// ------------------------------------------------------------------ gossip

TEST(NodeNet, GossipOnAutoJoinedTopicsAmongThreeNodes) {
  Net net;
  Node& a = net.Add();
  auto boot = [&](config::Config& c, NodeTuning&) { c.BootstrapPeers = {Net::P2pAddr(a)}; };
  Node& b = net.Add(boot);
  Node& c = net.Add(boot);
  // The auto-joined subscriptions are the ones JoinTopic hands out.
  auto sub_b = b.JoinTopic("/velk/echo");
  auto sub_c = c.JoinTopic("/velk/ans");
  EXPECT_EQ(sub_b, b.JoinTopic("/velk/echo"));
  // Publishing before the meshes stand could lose a forwarded message: wait for them.
  ASSERT_TRUE(WaitFor([&] {
    return a.PubSub->MeshPeers("/velk/echo").size() == 2 &&
           a.PubSub->MeshPeers("/velk/ans").size() == 2 &&
           c.PubSub->MeshPeers("/velk/ans").size() == 1;
  }));
  a.Publish("/velk/echo", "hello echo");
  c.Publish("/velk/ans", "hello ans");  // reaches c's own subscription and a's, via a to b
  auto m = NextWithin(net.ioc, *sub_b).value_or(NodeMessage{});
  EXPECT_EQ(m.Topic, "/velk/echo");
  EXPECT_EQ(m.Data, "hello echo");
  EXPECT_EQ(m.From, a.PeerID().ToString());
  EXPECT_EQ(m.ReceivedFrom, a.PeerID().ToString());
  auto sub_b_ans = b.JoinTopic("/velk/ans");
  auto m2 = NextWithin(net.ioc, *sub_b_ans).value_or(NodeMessage{});
  EXPECT_EQ(m2.Data, "hello ans");
  EXPECT_EQ(m2.From, c.PeerID().ToString());

  try {
    a.Publish("/velk/never-joined", "x");
    ADD_FAILURE() << "published on a topic never joined";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "not subscribed to topic /velk/never-joined");
  }
  // A resubscription replaces the subscription and keeps the topic.
  auto again = b.ResubscribeTopic("/velk/echo");
  EXPECT_NE(again, sub_b);
  EXPECT_FALSE(NextWithin(net.ioc, *sub_b, 2s));
  a.Publish("/velk/echo", "second");
  EXPECT_EQ(NextWithin(net.ioc, *again).value_or(NodeMessage{}).Data, "second");
}

TEST(NodeNet, FailingAutoJoinTopicWarnsAndTheNodeStarts) {
  LogCapture logs;
  Net net;
  Node& a = net.Add([&](config::Config& c, NodeTuning&) { c.TopicsAutoJoin = {"", "/velk/echo"}; });
  EXPECT_TRUE(a.Topic("/velk/echo"));
  EXPECT_TRUE(logs.Has("[p2p] warning: join topic : invalid topic name"));
}

// ------------------------------------------------------------------ journal

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bootstrap peers are dialled only once connections are followed: a connection that came
// up while the node was still starting (here while a long journal loads) is remembered too.
TEST(NodeNet, BootstrapPeerConnectedDuringStartIsInTheJournal) {
  TempDir dir("velk-journal");  // before the nodes, which write their journal as they stop
  Net net;
  Node& a = net.Add();
  // Entries without an address: slow to load, and never dialled.
  std::vector<PeerEntry> stale;
  for (int i = 0; i < 20000; i++) {
    stale.push_back({"stale-" + std::to_string(i), {}, Now() - 3600, 0, 1, 0, "manual"});
  }
  fs::WriteFile(dir.Join("peer-journal.json"), EncodeJournal(stale), 0600);
  Node& b = net.Add([&](config::Config& c, NodeTuning&) { c.BootstrapPeers = {Net::P2pAddr(a)}; },
                    {WithDataDir(dir.path())});
  ASSERT_TRUE(WaitFor([&] { return b.IsConnected(a.PeerID()); }));
  const std::string want = a.PeerID().ToString();
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : b.Journal->Entries()) {
      if (e.PeerID == want) return e.Source == "dht" && e.ConnectCount == 1;
    }
    return false;
  }));
}

TEST(NodeNet, JournalAfterStopHoldsPeersBestFirst) {
  TempDir dir("velk-journal");  // before the nodes, which write their journal as they stop
  Net net;
  Node& a = net.Add();
  // b remembers two peers that no longer answer: one good, one poor.
  auto good = RandomPeer(), poor = RandomPeer();
  std::vector<PeerEntry> seeded = {
      {poor.ToString(), {"/ip4/127.0.0.1/tcp/1"}, Now() - 50 * 3600, 0, 1, 0, "pex"},
      {good.ToString(), {"/ip4/127.0.0.1/tcp/1"}, Now() - 3600, 0, 10, 0, "manual"},
  };
  fs::WriteFile(dir.Join("peer-journal.json"), EncodeJournal(seeded), 0600);
  Node& b = net.Add([&](config::Config& c, NodeTuning&) { c.BootstrapPeers = {Net::P2pAddr(a)}; },
                    {WithDataDir(dir.path())});
  ASSERT_TRUE(WaitFor([&] { return b.Journal->Count() == 3; }));
  b.Close();

  auto text = fs::ReadFile(dir.Join("peer-journal.json"));
  ASSERT_TRUE(text);
  auto j = nlohmann::ordered_json::parse(*text);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["peer_id"], good.ToString());
  EXPECT_EQ(j[1]["peer_id"], a.PeerID().ToString());
  EXPECT_EQ(j[2]["peer_id"], poor.ToString());
  const auto& ea = j[1];
  std::vector<std::string> keys;
  for (auto it = ea.begin(); it != ea.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peer_id", "addrs", "last_connected", "connect_count",
                                            "fail_count", "source"}));
  EXPECT_EQ(ea["source"], "dht");
  EXPECT_EQ(ea["connect_count"], 1);
  EXPECT_EQ(ea["fail_count"], 0);
  EXPECT_EQ(ea["addrs"][0], a.Host->ListenAddrs()[0].ToString());
  EXPECT_GE(ea["last_connected"].get<int64_t>(), Now() - 60);
  // The start-up dials of remembered peers are not judged: their entries stay as they were.
  EXPECT_EQ(j[0]["fail_count"], 0);
  EXPECT_FALSE(j[0].contains("last_failed"));
  EXPECT_EQ(j[0]["source"], "manual");
}

// The cut file is kept aside (never overwritten) and a fresh one takes its name.
TEST(NodeNet, TruncatedJournalFileGivesAnEmptyJournalAndIsRewritten) {
  LogCapture logs;
  TempDir dir("velk-journal");  // before the nodes, which write their journal as they stop
  Net net;
  const std::string cut = R"([{"peer_id": "12D3KooW", "addrs": ["/ip4/1)";
  const std::string path = dir.Join("peer-journal.json");
  fs::WriteFile(path, cut, 0600);
  Node& b = net.Add({}, {WithDataDir(dir.path())});
  EXPECT_TRUE(logs.Has("[journal] WARN: " + path + " is damaged ("));
  EXPECT_EQ(b.Journal->Count(), 0u);
  b.Close();
  auto text = fs::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(nlohmann::json::parse(*text).is_array());
  size_t aside = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    if (f.path().string().starts_with(path + ".damaged-")) {
      EXPECT_EQ(*fs::ReadFile(f.path().string()), cut);
      aside++;
    }
  }
  EXPECT_EQ(aside, 1u);
}

// ------------------------------------------------------------------ peer exchange

TEST(NodeNet, PeerExchangeAlongALineMakesTheLastNodeDialTheFirst) {
  LogCapture logs;
  Net net;
  Node& a = net.Add();
  Node& b = net.Add([&](config::Config& c, NodeTuning&) { c.BootstrapPeers = {Net::P2pAddr(a)}; });
  ASSERT_TRUE(WaitFor([&] { return b.IsConnected(a.PeerID()); }));
  Node& c = net.Add([&](config::Config& cfg, NodeTuning& t) {
    cfg.BootstrapPeers = {Net::P2pAddr(b)};
    t.PEXFirstWait = 50ms;
    t.PEXInterval = 100ms;
  });
  ASSERT_TRUE(WaitFor([&] { return c.IsConnected(a.PeerID()); }));
  EXPECT_TRUE(logs.Has("[pex] discovered 1 new peers"));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : c.Journal->Entries())
      if (e.PeerID == a.PeerID().ToString() && e.Source == "pex" && e.ConnectCount >= 1)
        return true;
    return false;
  }));
}

// A peer that speaks the exchange protocol badly: plain host, one stream per message.
struct RawPeer {
  std::shared_ptr<libp2p::Host> host;
  explicit RawPeer(asio::io_context& ioc) {
    libp2p::HostOptions o;
    o.ListenAddrs = {mf::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    o.EnableWebSocket = false;
    host = libp2p::Host::New(ioc, o);
  }
  ~RawPeer() { host->Close(); }
  // The answer to one request; empty when the node answered nothing.
  asio::awaitable<std::string> Exchange(Node& n, std::string request) {
    libp2p::AddrInfo info{n.PeerID(), n.Host->ListenAddrs()};
    co_await host->Connect(info);
    std::vector<std::string> protos{kPEXProtocol};
    auto s = co_await host->NewStream(n.PeerID(), protos);
    std::string answer;
    try {
      co_await s->Write(request);
      co_await s->CloseWrite();
      answer = co_await s->ReadAll(1 << 20);
    } catch (const std::exception&) {
    }
    co_return answer;
  }
};

TEST(NodeNet, PeerExchangeRefusesBadInput) {
  LogCapture logs;
  Net net;
  Node& a = net.Add();
  RawPeer raw(net.ioc);
  EXPECT_EQ(Await(net.ioc, raw.Exchange(a, "{\"peers\": [ this is not json")), "");
  EXPECT_EQ(Await(net.ioc, raw.Exchange(a, std::string(70000, '{'))), "");
  // 10,000 addresses that do not parse, under a valid ID: the message is answered, nothing
  // is dialled or remembered.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 10000; i++) many.push_back("x");
  nlohmann::json bogus = {{"peers", {{{"id", RandomPeer().ToString()}, {"addrs", many}}}}};
  std::string answer = Await(net.ioc, raw.Exchange(a, bogus.dump()));
  EXPECT_NO_THROW(DecodePEXMessage(answer));
  // Too many entries for the frame: cut at 64 KiB and refused.
  nlohmann::json lots = nlohmann::json::array();
  for (int i = 0; i < 10000; i++)
    lots.push_back({{"id", RandomPeer().ToString()}, {"addrs", {"/ip4/127.0.0.1/tcp/1"}}});
  EXPECT_EQ(Await(net.ioc, raw.Exchange(a, nlohmann::json{{"peers", lots}}.dump())), "");
  testsupport::Settle(200ms);  // a discovery from the refused frame would be logged by now
  EXPECT_FALSE(logs.Has("[pex] discovered"));
  EXPECT_EQ(a.Journal->Count(), 1u);  // the raw peer itself, from its connection
  // The node still answers a sound request, with the raw peer in its list.
  auto good = DecodePEXMessage(Await(net.ioc, raw.Exchange(a, R"({"peers":null})")));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].ID, raw.host->ID().ToString());
}

// ------------------------------------------------------------------ LAN discovery

TEST(NodeNet, LANDiscoveryOnLoopbackMulticastFindsAndDials) {
  // Loopback addresses are what these nodes have to announce.
  setenv("VELK_ADVERTISE_ALL", "1", 1);
  LogCapture logs;
  Net net;
  // A port of the test's own, so that parallel runs and a real responder on 5353 do not meet.
  uint16_t port = static_cast<uint16_t>(30000 + getpid() % 20000);
  auto lan = [&](config::Config& c, NodeTuning& t) {
    c.MDNSEnabled = true;
    t.MDNSPort = port;
    t.MDNSInterface = "127.0.0.1";
    t.MDNSQueryInterval = 100ms;
  };
  Node& a = net.Add(lan);
  Node& b = net.Add(lan);
  EXPECT_TRUE(logs.Has("[mdns] LAN discovery started"));
  ASSERT_TRUE(WaitFor([&] { return a.IsConnected(b.PeerID()); }));
  EXPECT_TRUE(WaitFor(
      [&] { return logs.Has("[mdns] discovered LAN peer: " + mdns::ShortPeerForm(b.PeerID())); }));
  EXPECT_TRUE(logs.Has("[mdns] discovered LAN peer: " + mdns::ShortPeerForm(a.PeerID())));
}

// ------------------------------------------------------------------ relay

TEST(NodeNet, RelaySettingsServeReserveAndAreReachedThroughTheRelay) {
  // Loopback relay addresses are filtered out of what a node advertises otherwise.
  setenv("VELK_ADVERTISE_ALL", "1", 1);
  Net net;
  Node& relay = net.Add([](config::Config& c, NodeTuning&) { c.RelayEnabled = true; });
  Node& plain = net.Add([](config::Config& c, NodeTuning&) { c.RelayEnabled = false; });
  Node& b = net.Add([&](config::Config& c, NodeTuning& t) {
    c.RelayEnabled = true;
    c.ForcePrivate = true;
    c.BootstrapPeers = {Net::P2pAddr(relay)};
    t.AutoRelayBootDelay = 0ms;
    t.HolePunching = false;
  });
  const std::string hop(libp2p::relay::kHopID), stop(libp2p::relay::kStopID);
  struct Case {
    Node* n;
    bool serves;
  };
  for (const auto& c : {Case{&relay, true}, Case{&b, true}, Case{&plain, false}}) {
    auto ps = c.n->Host->Protocols();
    EXPECT_EQ(std::count(ps.begin(), ps.end(), hop) == 1, c.serves);
    EXPECT_EQ(std::count(ps.begin(), ps.end(), stop) == 1, c.serves);
  }
  auto circuit = [&]() -> std::optional<mf::Multiaddr> {
    for (const auto& a : b.Host->Addrs())
      if (a.ToString().find("/p2p/" + relay.PeerID().ToString() + "/p2p-circuit") !=
          std::string::npos)
        return a;
    return std::nullopt;
  };
  ASSERT_TRUE(WaitFor([&] { return circuit().has_value(); }));
  // A node with the relay transport reaches b through the relay, on a limited connection (which
  // hole punching would soon replace).
  Node& a = net.Add([](config::Config& c, NodeTuning& t) {
    c.RelayEnabled = true;
    t.HolePunching = false;
  });
  Await(net.ioc, a.Host->Connect(libp2p::AddrInfo{b.PeerID(), {*circuit()}}));
  // b may still dial a directly once it has learnt a's address; read the peer's state before
  // its connections, so that a lone connection in the second read was the only one in the first.
  const auto connectedness = a.Host->PeerConnectedness(b.PeerID());
  const bool connected = a.IsConnected(b.PeerID());
  const auto conns = a.Host->ConnsToPeer(b.PeerID());
  // b's direct dial may have come first in the list: the relayed one is the one through the
  // circuit, wherever it stands.
  const auto relayed = std::find_if(conns.begin(), conns.end(), [](const auto& ci) {
    return ci.RemoteAddr.ToString().find("/p2p-circuit") != std::string::npos;
  });
  ASSERT_NE(relayed, conns.end()) << "no connection through the relay";
  EXPECT_TRUE(relayed->Limited);
  if (conns.size() == 1) {
    EXPECT_EQ(connectedness, libp2p::Connectedness::kLimited);
    EXPECT_FALSE(connected);
  }
  unsetenv("VELK_ADVERTISE_ALL");
}

TEST(NodeNet, RelayedNodesUpgradeToADirectConnectionByHolePunching) {
  setenv("VELK_ADVERTISE_ALL", "1", 1);
  Net net;
  Node& relay = net.Add([](config::Config& c, NodeTuning&) { c.RelayEnabled = true; });
  Node& b = net.Add([&](config::Config& c, NodeTuning& t) {
    c.RelayEnabled = true;
    c.ForcePrivate = true;
    c.BootstrapPeers = {Net::P2pAddr(relay)};
    t.AutoRelayBootDelay = 0ms;
  });
  std::optional<mf::Multiaddr> circuit;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& a : b.Host->Addrs())
      if (a.ToString().find("/p2p-circuit") != std::string::npos) circuit = a;
    return circuit.has_value();
  }));
  for (const auto& p :
       {std::string(libp2p::dcutr::kProtocolID), std::string(libp2p::autonat::kDialRequestID),
        std::string(libp2p::autonat::kDialBackID)}) {
    auto ps = b.Host->Protocols();
    EXPECT_EQ(std::count(ps.begin(), ps.end(), p), 1) << p;
  }
  // a knows b only by its address through the relay.
  Node& a = net.Add([](config::Config& c, NodeTuning&) { c.RelayEnabled = true; });
  Await(net.ioc, a.Host->Connect(libp2p::AddrInfo{b.PeerID(), {*circuit}}));
  EXPECT_TRUE(WaitFor([&] { return a.IsConnected(b.PeerID()) && b.IsConnected(a.PeerID()); }));
  bool direct = false;
  for (const auto& c : a.Host->ConnsToPeer(b.PeerID()))
    direct =
        direct || (!c.Limited && c.RemoteAddr.ToString().find("/p2p-circuit") == std::string::npos);
  EXPECT_TRUE(direct);
  unsetenv("VELK_ADVERTISE_ALL");
}

TEST(NodeNet, ReachabilityChecksReportConfirmedAddresses) {
  auto lab = [](config::Config&, NodeTuning& t) {
    t.AutoNATBootDelay = 0ms;
    t.AutoNATPrivateAddrs = true;  // loopback addresses count here
  };
  setenv("VELK_ADVERTISE_ALL", "1", 1);  // and are advertised
  Net net;
  Node& server = net.Add(lab);
  Node& a = net.Add(lab);
  ASSERT_TRUE(a.ConfirmedAddrs());
  Await(net.ioc, a.Host->Connect(libp2p::AddrInfo{server.PeerID(), server.Host->ListenAddrs()}));
  EXPECT_TRUE(WaitFor([&] {
    auto c = a.ConfirmedAddrs();
    return c && c->Reachable == 1 && c->Unreachable == 0 && c->Unknown == 0;
  }));
  EXPECT_EQ(a.Host->CurrentReachability(), libp2p::Reachability::kPublic);
  unsetenv("VELK_ADVERTISE_ALL");
}

// ------------------------------------------------------------------ node surface

TEST(NodeNet, AdvertisedAddrsAnnounceAndExtras) {
  Net net;
  Node& a = net.Add(
      [](config::Config& c, NodeTuning&) { c.AnnounceAddrs = {"/dns4/node.example/tcp/4001"}; });
  Node& b = net.Add([&](config::Config& c, NodeTuning&) { c.BootstrapPeers = {Net::P2pAddr(a)}; });
  auto announced = mf::Multiaddr::Parse("/dns4/node.example/tcp/4001");
  auto knows = [&](const mf::Multiaddr& m) {
    auto known = b.Host->PeerStore().Addrs(a.PeerID());
    return std::find(known.begin(), known.end(), m) != known.end();
  };
  ASSERT_TRUE(WaitFor([&] { return knows(announced); }));  // identify ran
  auto extra = mf::Multiaddr::Parse("/ip4/127.0.0.1/tcp/9999");
  a.AddAdvertiseAddr(extra);
  a.AddAdvertiseAddr(extra);
  auto addrs = a.Host->Addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].ToString(), "/dns4/node.example/tcp/4001");
  EXPECT_EQ(addrs[1], extra);
  // The host announced the change: the connected peer learns the extra address.
  EXPECT_TRUE(WaitFor([&] { return knows(extra); }));
}

TEST(NodeNet, ConstructionErrorsAndDefaults) {
  LogCapture logs;
  Net net;
  struct Case {
    std::function<void(config::Config&)> edit;
    std::string want_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {[](config::Config& c) { c.ListenAddrs = {"/ip4/nope"}; },
            "invalid listen addr \"/ip4/nope\": "},
           {[](config::Config& c) { c.AnnounceAddrs = {"garbage"}; },
            "invalid announce addr \"garbage\": "},
           {[](config::Config& c) { c.ListenAddrs = {"/ip4/192.0.2.1/tcp/0"}; },
            "create libp2p host: "},
       }) {
    try {
      net.Add([&](config::Config& cfg, NodeTuning&) { c.edit(cfg); });
      ADD_FAILURE() << "no error for " << c.want_prefix;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.want_prefix, 0), 0u) << e.what();
    }
  }
  // Default-like settings: TCP and QUIC listen addresses both come up, forced reachability and
  // LAN switch-off print their lines.
  Node& n = net.Add([](config::Config& c, NodeTuning&) {
    c.ListenAddrs = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"};
    c.ForcePrivate = true;
  });
  ASSERT_EQ(n.Host->ListenAddrs().size(), 2u);
  EXPECT_NE(n.Host->ListenAddrs()[1].ToString().find("/udp/"), std::string::npos);
  EXPECT_NE(n.Host->ListenAddrs()[1].ToString().find("/quic-v1"), std::string::npos);
  EXPECT_TRUE(logs.Has("[p2p] ForceReachabilityPrivate enabled"));
  EXPECT_TRUE(logs.Has("[mdns] LAN discovery disabled by config"));
  EXPECT_EQ(n.Host->CurrentReachability(), libp2p::Reachability::kPrivate);
  EXPECT_EQ(n.DHT->CurrentMode(), libp2p::kad::Mode::kClient);
  auto [low, high] = ConnManagerWaterMarks(n.Config->MaxConnections);
  EXPECT_EQ(n.Host->ConnMgr().Options().LowWater, low);
  EXPECT_EQ(n.Host->ConnMgr().Options().HighWater, high);
}

}  // namespace
}  // namespace velk::p2p
