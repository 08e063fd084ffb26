// GossipSub between real hosts on loopback (run inside a private network namespace): ten of our
// nodes in one process, a raw peer that writes hostile RPCs, and the graylist.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/pubsub/pubsub.h"
#include "lib/libp2p/pubsub/router.h"
#include "lib/libp2p/testing/testing.h"
#include "test/js_peer.h"
#include "test/support/await.h"
#include "test/support/time_scale.h"

namespace libp2p::pubsub {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kTopic = "/velk/test";

using velk::testsupport::Await;

PeerScoreParams Scoring() {
  PeerScoreParams p;
  p.AppSpecificScore = [](const PeerId&) { return 0.0; };
  p.IPColocationFactorWeight = -10;
  p.IPColocationFactorThreshold = 3;
  p.IPColocationFactorWhitelist = {"127.0.0.0/8"};  // every test node shares loopback
  p.BehaviourPenaltyWeight = -10;
  p.BehaviourPenaltyDecay = 0.986;
  TopicScoreParams t;
  t.TopicWeight = 0.5;
  t.FirstMessageDeliveriesWeight = 1;
  t.FirstMessageDeliveriesDecay = 0.97;
  t.FirstMessageDeliveriesCap = 1000;
  t.InvalidMessageDeliveriesWeight = -100;
  t.InvalidMessageDeliveriesDecay = 0.5;
  p.Topics[kTopic] = t;
  return p;
}

struct Node {
  std::shared_ptr<Host> H;
  std::shared_ptr<GossipSub> PS;
  std::shared_ptr<Topic> T;
  std::shared_ptr<Subscription> Sub;
  std::mutex Mu;
  std::vector<Message> Got;

  size_t Count(const std::string& data) {
    std::lock_guard lk(Mu);
    size_t n = 0;
    for (const auto& m : Got) n += m.Data == data;
    return n;
  }
};

struct Cluster {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      ioc.get_executor()};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Node>> nodes;

  Cluster() {
    for (int i = 0; i < 2; i++) threads.emplace_back([this] { ioc.run(); });
  }
  ~Cluster() {
    for (auto& n : nodes) {
      if (n->Sub) n->Sub->Cancel();
      if (n->PS) n->PS->Close();
      n->H->Close();
    }
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  static HostOptions HostOpts() {
    HostOptions o;
    o.ListenAddrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    o.EnableWebSocket = false;
    return o;
  }

  // identity: the key of an earlier node, for a node that restarts as the same peer.
  Node& AddRouter(bool subscribe = true, std::optional<PrivateKey> identity = std::nullopt,
                  std::optional<GossipSubParams> params = std::nullopt) {
    auto n = std::make_unique<Node>();
    auto ho = HostOpts();
    ho.Identity = std::move(identity);
    n->H = Host::New(ioc, ho);
    Options o;
    o.ScoreParams = Scoring();
    o.Thresholds = {-100, -200, -300, 10, 5};
    if (params) o.Params = *params;
    o.Params.HeartbeatInterval = 200ms;  // quick meshes in tests
    n->PS = GossipSub::New(ioc, n->H, o);
    n->T = n->PS->Join(kTopic);
    if (subscribe) {
      n->Sub = n->T->Subscribe();
      asio::co_spawn(ioc, readLoop(n.get(), n->Sub), asio::detached);
    }
    nodes.push_back(std::move(n));
    return *nodes.back();
  }

  Node& AddRaw() {
    auto n = std::make_unique<Node>();
    n->H = Host::New(ioc, HostOpts());
    nodes.push_back(std::move(n));
    return *nodes.back();
  }

  static asio::awaitable<void> readLoop(Node* n, std::shared_ptr<Subscription> sub) {
    try {
      for (;;) {
        Message m = co_await sub->Next();
        std::lock_guard lk(n->Mu);
        n->Got.push_back(std::move(m));
      }
    } catch (const std::exception&) {
    }
  }

  void Connect(Node& a, Node& b) {
    AddrInfo info{b.H->ID(), b.H->ListenAddrs()};
    Await(ioc, a.H->Connect(info));
  }

  template <class F>
  bool WaitFor(F cond, std::chrono::milliseconds limit = 15s) {
    return libp2p::testing::Eventually(cond, limit, 20ms);
  }
};

TEST(GossipNet, TenNodesReceiveEveryMessageExactlyOnce) {
  Cluster c;
  for (int i = 0; i < 10; i++) c.AddRouter();
  // A ring plus chords: no node is connected to all others.
  for (int i = 0; i < 10; i++) {
    c.Connect(*c.nodes[i], *c.nodes[(i + 1) % 10]);
    if (i % 3 == 0) c.Connect(*c.nodes[i], *c.nodes[(i + 4) % 10]);
  }
  ASSERT_TRUE(c.WaitFor([&] {
    for (auto& n : c.nodes)
      if (n->PS->MeshPeers(kTopic).empty()) return false;
    return true;
  }));
  for (size_t i = 0; i < c.nodes.size(); i++) c.nodes[i]->T->Publish("m" + std::to_string(i));
  ASSERT_TRUE(c.WaitFor([&] {
    for (auto& n : c.nodes)
      for (size_t i = 0; i < c.nodes.size(); i++)
        if (n->Count("m" + std::to_string(i)) == 0) return false;
    return true;
  })) << "not every message reached every node";
  velk::testsupport::Settle(1s);  // a few heartbeats of gossip: still no second copy
  for (auto& n : c.nodes)
    for (size_t i = 0; i < c.nodes.size(); i++) {
      EXPECT_EQ(n->Count("m" + std::to_string(i)), 1u);
    }
  // Author and deliverer are reported.
  std::lock_guard lk(c.nodes[5]->Mu);
  for (const auto& m : c.nodes[5]->Got) {
    EXPECT_FALSE(m.From.Empty());
    EXPECT_FALSE(m.ReceivedFrom.Empty());
  }
}

// A peer restarts and its new process connects before the old connection is gone, so that for
// a while the node holds two connections to one peer id; then either of them closes. Whichever
// closes, both sides keep exchanging messages and the node grafts the peer back.
TEST(GossipNet, PeerWithTwoConnectionsKeepsGossipWhicheverCloses) {
  for (bool old_closes : {true, false}) {
    SCOPED_TRACE(old_closes ? "the old connection closes" : "the new connection closes");
    Cluster c;
    Node& a = c.AddRouter();
    Node& b1 = c.AddRouter();
    c.Connect(b1, a);
    ASSERT_TRUE(c.WaitFor([&] { return a.PS->MeshPeers(kTopic).size() == 1; }));
    Node& b2 = c.AddRouter(true, b1.H->Identity());
    c.Connect(b2, a);
    ASSERT_TRUE(c.WaitFor([&] { return a.H->ConnsToPeer(b1.H->ID()).size() == 2; }));
    Node& gone = old_closes ? b1 : b2;
    Node& stays = old_closes ? b2 : b1;
    gone.PS->Close();  // as a crash: no unsubscriptions sent
    gone.H->Close();
    ASSERT_TRUE(c.WaitFor([&] { return a.H->ConnsToPeer(b1.H->ID()).size() == 1; }));
    ASSERT_TRUE(c.WaitFor([&] { return a.PS->MeshPeers(kTopic).size() == 1; }, 5s))
        << "the peer was not grafted back";
    ASSERT_TRUE(c.WaitFor([&] { return stays.PS->MeshPeers(kTopic).size() == 1; }, 5s));
    a.T->Publish("from-a");
    stays.T->Publish("from-b");
    EXPECT_TRUE(c.WaitFor([&] { return stays.Count("from-a") == 1; }, 5s));
    EXPECT_TRUE(c.WaitFor([&] { return a.Count("from-b") == 1; }, 5s));
  }
}

// Writes RPCs on a raw "/meshsub/1.1.0" stream, as a misbehaving peer would.
asio::awaitable<StreamPtr> OpenRaw(Node& raw, Node& victim) {
  NewStreamOptions o;
  std::vector<std::string> protos{kGossipSubID11};
  co_return co_await raw.H->NewStream(victim.H->ID(), std::move(protos), o);
}

asio::awaitable<void> WriteRPC(StreamPtr s, pb::RPC rpc) {
  co_await WriteDelimited(*s, rpc.SerializeAsString());
}

pb::RPC SubscribeRPC() {
  pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(true);
  s->set_topicid(kTopic);
  return rpc;
}

pb::Message RawMessage(const PrivateKey& key, const std::string& data, uint64_t seq, bool sign) {
  pb::Message m;
  m.set_from(key.ID().Bytes());
  m.set_data(data);
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--, seq >>= 8) s[i] = static_cast<char>(seq & 0xff);
  m.set_seqno(s);
  m.set_topic(kTopic);
  if (sign) SignMessage(key, m);
  return m;
}

TEST(GossipNet, InvalidFloodGraylistsTheSender) {
  Cluster c;
  Node& victim = c.AddRouter();
  Node& friendly = c.AddRouter();
  Node& raw = c.AddRaw();
  c.Connect(friendly, victim);
  c.Connect(raw, victim);
  auto s = Await(c.ioc, OpenRaw(raw, victim));
  Await(c.ioc, WriteRPC(s, SubscribeRPC()));
  for (int i = 0; i < 20; i++) {
    pb::RPC rpc;
    auto m = RawMessage(raw.H->Identity(), "bad" + std::to_string(i), i + 1, i % 2 == 0);
    if (i % 2 == 0) m.set_data("tampered");  // signed, then changed
    *rpc.add_publish() = m;
    Await(c.ioc, WriteRPC(s, rpc));
  }
  ASSERT_TRUE(c.WaitFor([&] { return victim.PS->PeerScore(raw.H->ID()) < -300; }));
  EXPECT_GE(victim.PS->Stats().MessagesRejected, 1u);
  // Now even a valid message from it is ignored.
  pb::RPC good;
  *good.add_publish() = RawMessage(raw.H->Identity(), "valid-from-raw", 1000, true);
  Await(c.ioc, WriteRPC(s, good));
  ASSERT_TRUE(c.WaitFor([&] { return victim.PS->Stats().RPCsIgnoredGraylist > 0; }));
  EXPECT_EQ(victim.Count("valid-from-raw"), 0u);
  // The victim still serves honest peers.
  ASSERT_TRUE(c.WaitFor([&] { return !friendly.PS->ListPeers(kTopic).empty(); }));
  friendly.T->Publish("honest");
  EXPECT_TRUE(c.WaitFor([&] { return victim.Count("honest") == 1; }));
}

TEST(GossipNet, MalformedFramesAreRefusedAndTheNodeGoesOn) {
  Cluster c;
  Node& victim = c.AddRouter();
  Node& friendly = c.AddRouter();
  Node& raw = c.AddRaw();
  c.Connect(friendly, victim);
  c.Connect(raw, victim);
  struct Case {
    const char* name;
    std::string bytes;  // written as they are, framing included
  };
  std::vector<Case> cases = {
      {"huge length prefix", std::string("\xff\xff\xff\xff\x0f", 5) + "abc"},
      {"length over the limit", std::string("\x80\x80\x80\x01", 4) + std::string(100, 'x')},
      {"garbage protobuf", std::string("\x05", 1) + std::string("\xff\xff\xff\xff\xff", 5)},
      {"bad varint", std::string(12, '\xff')},
      {"cut frame", std::string("\x40", 1) + "short"},
  };
  for (const auto& cs : cases) {
    auto s = Await(c.ioc, OpenRaw(raw, victim));
    Await(c.ioc, [](StreamPtr s, std::string b) -> asio::awaitable<void> {
      co_await s->Write(b);
      co_await s->CloseWrite();
    }(s, cs.bytes));
  }
  ASSERT_TRUE(c.WaitFor([&] { return !friendly.PS->ListPeers(kTopic).empty(); }));
  friendly.T->Publish("still alive");
  EXPECT_TRUE(c.WaitFor([&] { return victim.Count("still alive") == 1; }));
}

// ---- against js-libp2p gossipsub peers

std::string AddrOf(velktest::JsPeer& js) {
  auto l = js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s);
  return l ? l->substr(5) : "";
}

// How many times the js peer printed a message with this text.
size_t js_count(velktest::JsPeer& j, const std::string& d) {
  size_t n = 0;
  for (const auto& l : j.Lines())
    if (l.rfind("RECV ", 0) == 0 && l.size() > d.size() &&
        l.substr(l.size() - d.size() - 1) == " " + d)
      n++;
  return n;
}

TEST(GossipInterop, MixedMeshDeliversEveryMessageOnceWithItsAuthor) {
  velktest::JsPeer ja("gossip_peer.mjs", {kTopic}), jb("gossip_peer.mjs", {kTopic});
  std::string aa = AddrOf(ja), ab = AddrOf(jb);
  ASSERT_FALSE(aa.empty());
  ASSERT_FALSE(ab.empty());
  auto ia = AddrInfo::FromP2pAddr(Multiaddr::Parse(aa));
  auto ib = AddrInfo::FromP2pAddr(Multiaddr::Parse(ab));
  Cluster c;
  Node& x = c.AddRouter();
  Node& y = c.AddRouter();
  Await(c.ioc, x.H->Connect(ia));
  Await(c.ioc, x.H->Connect(ib));
  Await(c.ioc, y.H->Connect(ia));
  c.Connect(y, x);
  ASSERT_TRUE(ja.Ask("connect " + ab, {"CONNECTED", "ERR"}).value_or("").rfind("CONNECTED", 0) ==
              0);
  auto js_peers = [&](velktest::JsPeer& j) {
    auto l = j.Ask("peers", {"PEERS"}, 5s);
    return l ? std::stoi(l->substr(6)) : 0;
  };
  ASSERT_TRUE(c.WaitFor(
      [&] {
        return x.PS->ListPeers(kTopic).size() >= 3 && y.PS->ListPeers(kTopic).size() >= 2 &&
               js_peers(ja) >= 3 && js_peers(jb) >= 2;
      },
      30s));
  velk::testsupport::Settle(1s);  // let the meshes settle over a few heartbeats
  x.T->Publish("from-x");
  y.T->Publish("from-y");
  ASSERT_TRUE(ja.Ask("publish from-a", {"PUBLISHED", "ERR"}).value_or("") == "PUBLISHED");
  ASSERT_TRUE(jb.Ask("publish from-b", {"PUBLISHED", "ERR"}).value_or("") == "PUBLISHED");
  std::vector<std::string> all{"from-x", "from-y", "from-a", "from-b"};
  ASSERT_TRUE(c.WaitFor(
      [&] {
        for (const auto& d : all) {
          if (x.Count(d) == 0 || y.Count(d) == 0) return false;
          if (d != "from-a" && js_count(ja, d) == 0) return false;
          if (d != "from-b" && js_count(jb, d) == 0) return false;
        }
        return true;
      },
      20s))
      << "a message did not reach every node";
  velk::testsupport::Settle(2s);  // gossip rounds: still exactly one copy each
  for (const auto& d : all) {
    EXPECT_EQ(x.Count(d), 1u) << d;
    EXPECT_EQ(y.Count(d), 1u) << d;
    if (d != "from-a") {
      EXPECT_EQ(js_count(ja, d), 1u) << d;
    }
    if (d != "from-b") {
      EXPECT_EQ(js_count(jb, d), 1u) << d;
    }
  }
  // Our handler sees the js author; js sees ours.
  {
    std::lock_guard lk(x.Mu);
    for (const auto& m : x.Got) {
      if (m.Data == "from-a") {
        EXPECT_EQ(m.From, ia.ID);
      }
    }
  }
  EXPECT_TRUE(ja.Wait(
      [&](const std::string& l) { return l == "RECV " + x.H->ID().ToString() + " from-x"; }, 1s));

  // A raw peer's unsigned message is dropped by our node, scored, and reaches nobody.
  Node& raw = c.AddRaw();
  c.Connect(raw, x);
  auto s = Await(c.ioc, OpenRaw(raw, x));
  Await(c.ioc, WriteRPC(s, SubscribeRPC()));
  pb::RPC rpc;
  *rpc.add_publish() = RawMessage(raw.H->Identity(), "unsigned-from-raw", 7, false);
  Await(c.ioc, WriteRPC(s, rpc));
  ASSERT_TRUE(c.WaitFor([&] { return x.PS->PeerScore(raw.H->ID()) < 0; }));
  velk::testsupport::Settle(1s);  // time for the message to travel, which it must not
  EXPECT_EQ(x.Count("unsigned-from-raw"), 0u);
  EXPECT_EQ(y.Count("unsigned-from-raw"), 0u);
  EXPECT_EQ(js_count(ja, "unsigned-from-raw"), 0u);
}

// Two of our nodes with small meshes (so that IHAVE/IWANT gossip runs both ways) and three
// js-libp2p peers on their defaults, which name messages by the author's key: over rounds of
// messages from everyone, every message reaches every peer, and our nodes count no broken
// promise against the js peers. VELK_MIXED_MESH_SECONDS=<n> keeps a round a second going for
// n seconds (a soak; the suite runs the six rounds), and no connection may drop meanwhile.
TEST(GossipInterop, MixedMeshWithJsOnDefaultsKeepsDelivering) {
  const char* soak_env = std::getenv("VELK_MIXED_MESH_SECONDS");
  const auto soak = std::chrono::seconds(soak_env ? std::atoi(soak_env) : 0);
  std::vector<std::unique_ptr<velktest::JsPeer>> js;
  std::vector<AddrInfo> infos;
  for (int i = 0; i < 3; i++) {
    js.push_back(
        std::make_unique<velktest::JsPeer>("gossip_peer.mjs", std::vector<std::string>{kTopic}));
    std::string a = AddrOf(*js.back());
    ASSERT_FALSE(a.empty());
    infos.push_back(AddrInfo::FromP2pAddr(Multiaddr::Parse(a)));
  }
  GossipSubParams small;
  small.D = 2;
  small.Dlo = 1;
  small.Dhi = 3;
  small.Dscore = 1;
  small.Dout = 0;
  small.Dlazy = 4;
  small.IWantFollowupTime = 1s;
  Cluster c;
  Node& x = c.AddRouter(true, std::nullopt, small);
  Node& y = c.AddRouter(true, std::nullopt, small);
  for (Node* n : {&x, &y})
    for (const auto& info : infos) Await(c.ioc, n->H->Connect(info));
  ASSERT_TRUE(c.WaitFor(
      [&] { return x.PS->ListPeers(kTopic).size() == 3 && y.PS->ListPeers(kTopic).size() == 3; },
      30s));
  // The js peers graft at their heartbeats, which a loaded machine delays. A message forwarded
  // while a peer is neither in a mesh of ours nor yet grafted reaches it by neither path, so the
  // rounds start once every js peer's mesh holds both of our nodes. Our nodes meet only then:
  // had x and y meshed first, the js grafts would take a mesh of ours past Dhi, and its prune
  // would keep a js peer off for the minute of its backoff. Met later, each mesh of ours is full
  // with the three js peers, and x and y reach each other by gossip.
  auto inMesh = [&](velktest::JsPeer& j, Node& n) {
    std::string l = j.Ask("scores", {"SCORES"}, 5s).value_or("") + " ";
    auto at = l.find(" " + n.H->ID().ToString() + "=");
    return at != std::string::npos && l[l.find(' ', at + 1) - 1] == '*';
  };
  ASSERT_TRUE(c.WaitFor(
      [&] {
        for (auto& j : js)
          if (!inMesh(*j, x) || !inMesh(*j, y)) return false;
        return true;
      },
      30s))
      << "the js peers did not graft both of our nodes";
  c.Connect(y, x);
  ASSERT_TRUE(c.WaitFor(
      [&] { return x.PS->ListPeers(kTopic).size() == 4 && y.PS->ListPeers(kTopic).size() == 4; },
      30s));
  // The connections of the start: a drop and redial would show as another connection id.
  auto connIDs = [&] {
    std::vector<std::string> ids;
    for (Node* n : {&x, &y}) {
      std::vector<PeerId> others{(n == &x ? y : x).H->ID()};
      for (const auto& info : infos) others.push_back(info.ID);
      for (const auto& p : others)
        for (const auto& ci : n->H->ConnsToPeer(p)) ids.push_back(ci.ID);
    }
    return ids;
  };
  const std::vector<std::string> conns = connIDs();
  std::vector<std::string> sent;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 6 || std::chrono::steady_clock::now() - start < soak; round++) {
    // A soak paces its rounds, so that it measures a steady mesh and not a burst.
    if (round >= 6) std::this_thread::sleep_until(start + std::chrono::seconds(round - 5));
    std::vector<std::string> now;
    for (Node* n : {&x, &y}) {
      now.push_back((n == &x ? "x" : "y") + std::to_string(round));
      n->T->Publish(now.back());
    }
    for (size_t i = 0; i < js.size(); i++) {
      now.push_back("j" + std::to_string(i) + "-" + std::to_string(round));
      ASSERT_EQ(js[i]->Ask("publish " + now.back(), {"PUBLISHED", "ERR"}).value_or(""),
                "PUBLISHED");
    }
    ASSERT_TRUE(c.WaitFor(
        [&] {
          for (const auto& d : now) {
            if (x.Count(d) == 0 || y.Count(d) == 0) return false;
            for (size_t i = 0; i < js.size(); i++)
              if (d.rfind("j" + std::to_string(i) + "-", 0) != 0 && js_count(*js[i], d) == 0)
                return false;
          }
          return true;
        },
        10s))
        << "round " << round << ": a message did not reach every peer:" << [&] {
             std::string missing;
             for (const auto& d : now) {
               if (x.Count(d) == 0) missing += " " + d + "→x";
               if (y.Count(d) == 0) missing += " " + d + "→y";
               for (size_t i = 0; i < js.size(); i++)
                 if (d.rfind("j" + std::to_string(i) + "-", 0) != 0 && js_count(*js[i], d) == 0)
                   missing += " " + d + "→j" + std::to_string(i);
             }
             for (Node* n : {&x, &y}) {
               missing += (n == &x ? "; x dropped " : "; y dropped ") +
                          std::to_string(n->PS->DroppedRPCs()) + " RPCs";
               missing += n == &x ? "; mesh of x:" : "; mesh of y:";
               for (const auto& p : n->PS->MeshPeers(kTopic)) {
                 for (size_t i = 0; i < infos.size(); i++)
                   if (infos[i].ID == p) missing += " j" + std::to_string(i);
                 if (p == (n == &x ? y : x).H->ID()) missing += n == &x ? " y" : " x";
               }
             }
             // What each js peer makes of our nodes: its score of each, a star if in its mesh.
             for (size_t i = 0; i < js.size(); i++) {
               std::string l = js[i]->Ask("scores", {"SCORES"}, 5s).value_or("SCORES ?");
               for (Node* n : {&x, &y}) {
                 auto at = l.find(n->H->ID().ToString());
                 if (at == std::string::npos) continue;
                 l.replace(at, n->H->ID().ToString().size(), n == &x ? "x" : "y");
               }
               missing += "; j" + std::to_string(i) + " " + l;
             }
             return missing;
           }();
    sent.insert(sent.end(), now.begin(), now.end());
  }
  velk::testsupport::Settle(2s);  // past the IWANT follow-up time
  if (soak.count() > 0)
    std::printf("mixed mesh: %zu messages over %lld s, each reached every peer\n", sent.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
  EXPECT_EQ(connIDs(), conns) << "a connection dropped";
  for (Node* n : {&x, &y}) {
    EXPECT_EQ(n->PS->Stats().BrokenPromises, 0u);
    for (const auto& info : infos) {
      EXPECT_GE(n->PS->PeerScore(info.ID), 0) << "a js peer was penalised";
      EXPECT_EQ(n->H->PeerConnectedness(info.ID), Connectedness::kConnected);
    }
  }
}

}  // namespace
}  // namespace libp2p::pubsub
