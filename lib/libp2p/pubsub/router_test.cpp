#include "lib/libp2p/pubsub/router.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/pubsub/sim_net.h"

namespace libp2p::pubsub {
namespace {

const std::string kTopic = "/test/topic";

PeerScoreParams TestScoreParams() {
  PeerScoreParams p;
  p.AppSpecificScore = [](const PeerId&) { return 0.0; };
  p.BehaviourPenaltyWeight = -10;
  p.BehaviourPenaltyDecay = 0.986;
  TopicScoreParams t;
  t.TopicWeight = 1;
  t.FirstMessageDeliveriesWeight = 1;
  t.FirstMessageDeliveriesDecay = 0.97;
  t.FirstMessageDeliveriesCap = 100;
  t.InvalidMessageDeliveriesWeight = -100;
  t.InvalidMessageDeliveriesDecay = 0.5;
  p.Topics[kTopic] = t;
  return p;
}

// Everyone connected to everyone, all subscribed.
sim::Net FullMesh(int n, std::optional<PeerScoreParams> sp = std::nullopt) {
  sim::Net net;
  for (int i = 0; i < n; i++) net.Add({}, sp);
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++) net.Connect(i, j);
  net.Pump();
  for (auto& node : net.Nodes) node->R->Subscribe(kTopic);
  net.Pump();
  net.Heartbeat(3);
  return net;
}

pb::Message Signed(const PrivateKey& key, const std::string& topic, const std::string& data,
                   uint64_t seq) {
  pb::Message m;
  m.set_from(key.ID().Bytes());
  m.set_data(data);
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--, seq >>= 8) s[i] = static_cast<char>(seq & 0xff);
  m.set_seqno(s);
  m.set_topic(topic);
  SignMessage(key, m);
  return m;
}

pb::RPC Publishing(pb::Message m) {
  pb::RPC rpc;
  *rpc.add_publish() = std::move(m);
  return rpc;
}

// A peer that is not a router: its RPCs are written by the test.
struct RawPeer {
  PrivateKey Key = PrivateKey::GenerateEd25519();
  PeerId ID = Key.ID();
};

void SubscribeRaw(Router& r, const RawPeer& raw, const std::string& topic) {
  pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(true);
  s->set_topicid(topic);
  r.HandleRPC(raw.ID, rpc);
}

TEST(Router, MeshDegreesStayWithinBounds) {
  auto net = FullMesh(20);
  net.Heartbeat(5);
  const auto& gp = net.Nodes[0]->R->Params();
  for (auto& n : net.Nodes) {
    auto mesh = n->R->MeshPeers(kTopic);
    EXPECT_GE(static_cast<int>(mesh.size()), gp.Dlo);
    EXPECT_LE(static_cast<int>(mesh.size()), gp.Dhi);
  }
}

TEST(Router, EveryMessageReachesEveryNodeExactlyOnce) {
  auto net = FullMesh(15);
  for (size_t i = 0; i < net.Nodes.size(); i++)
    net.Nodes[i]->R->Publish(kTopic, "msg-" + std::to_string(i));
  net.Pump();
  net.Heartbeat(3);  // gossip must not deliver twice either
  for (size_t i = 0; i < net.Nodes.size(); i++) {
    std::multiset<std::string> got;
    for (const auto& m : net.Nodes[i]->Got) got.insert(m.Data);
    for (size_t j = 0; j < net.Nodes.size(); j++)
      EXPECT_EQ(got.count("msg-" + std::to_string(j)), 1u) << "node " << i << " msg " << j;
  }
}

TEST(Router, DeliveredMessageNamesAuthorAndDeliverer) {
  auto net = FullMesh(3);
  net.Nodes[0]->R->Publish(kTopic, "hello");
  net.Pump();
  auto& got = net.Nodes[1]->Got;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].From, net.Nodes[0]->Key.ID());
  EXPECT_FALSE(got[0].ReceivedFrom.Empty());
  EXPECT_EQ(got[0].Data, "hello");
  EXPECT_EQ(got[0].ID, got[0].From.Bytes() + got[0].Seqno);
  // The publisher sees its own message, delivered by itself.
  ASSERT_EQ(net.Nodes[0]->Got.size(), 1u);
  EXPECT_EQ(net.Nodes[0]->Got[0].ReceivedFrom, net.Nodes[0]->Key.ID());
}

TEST(Router, SparseLineTopologyPropagatesThroughMesh) {
  sim::Net net;
  for (int i = 0; i < 10; i++) net.Add();
  for (int i = 0; i + 1 < 10; i++) net.Connect(i, i + 1);
  net.Pump();
  for (auto& n : net.Nodes) n->R->Subscribe(kTopic);
  net.Pump();
  net.Heartbeat(2);
  net.Nodes[0]->R->Publish(kTopic, "far");
  net.Pump();
  for (auto& n : net.Nodes) EXPECT_EQ(n->Got.size(), 1u);
}

TEST(Router, RefusesUnsignedAndBadlySignedMessagesAndScoresTheSender) {
  struct Case {
    const char* name;
    std::function<void(pb::Message&)> spoil;
  };
  std::vector<Case> cases = {
      {"unsigned", [](pb::Message& m) { m.clear_signature(); }},
      {"no seqno", [](pb::Message& m) { m.clear_seqno(); }},
      {"tampered data", [](pb::Message& m) { m.set_data("other"); }},
      {"wrong author",
       [](pb::Message& m) { m.set_from(PrivateKey::GenerateEd25519().ID().Bytes()); }},
      {"garbage author", [](pb::Message& m) { m.set_from("\x01\x02"); }},
      {"foreign key",
       [](pb::Message& m) { m.set_key(PrivateKey::GenerateEd25519().PublicKeyProto()); }},
      {"short signature", [](pb::Message& m) { m.set_signature("abc"); }},
  };
  for (const auto& c : cases) {
    sim::Net net;
    auto& n = net.Add({}, TestScoreParams());
    n.R->Subscribe(kTopic);
    RawPeer raw;
    n.R->AddPeer(raw.ID, kGossipSubID11, false, {"10.1.1.1"});
    SubscribeRaw(*n.R, raw, kTopic);
    auto m = Signed(raw.Key, kTopic, "data", 1);
    c.spoil(m);
    n.R->HandleRPC(raw.ID, Publishing(m));
    EXPECT_TRUE(n.Got.empty()) << c.name;
    EXPECT_EQ(n.R->Stats().MessagesRejected, 1u) << c.name;
    EXPECT_LT(n.R->Score(raw.ID), 0) << c.name;
    // The genuine message with the same id still gets through afterwards.
    n.R->HandleRPC(raw.ID, Publishing(Signed(raw.Key, kTopic, "data", 1)));
    EXPECT_EQ(n.Got.size(), 1u) << c.name;
  }
}

TEST(Router, FloodOfInvalidMessagesGraylistsThePeer) {
  sim::Net net;
  PeerScoreThresholds th{-100, -200, -300, 0, 5};
  auto& n = net.Add({}, TestScoreParams(), th);
  n.R->Subscribe(kTopic);
  RawPeer raw;
  n.R->AddPeer(raw.ID, kGossipSubID11, false, {"10.1.1.1"});
  SubscribeRaw(*n.R, raw, kTopic);
  for (int i = 0; i < 5; i++) {
    auto m = Signed(raw.Key, kTopic, "x", i + 1);
    m.set_signature(std::string(64, 'z'));
    n.R->HandleRPC(raw.ID, Publishing(m));
  }
  EXPECT_LT(n.R->Score(raw.ID), th.GraylistThreshold);
  n.R->HandleRPC(raw.ID, Publishing(Signed(raw.Key, kTopic, "valid", 100)));
  EXPECT_TRUE(n.Got.empty());
  EXPECT_GE(n.R->Stats().RPCsIgnoredGraylist, 1u);
}

TEST(Router, MessagesOfUnknownTopicsAreDroppedNotForwarded) {
  auto net = FullMesh(3);
  RawPeer raw;
  auto& r = *net.Nodes[0]->R;
  r.AddPeer(raw.ID, kGossipSubID11, false, {});
  r.HandleRPC(raw.ID, Publishing(Signed(raw.Key, "/not/ours", "x", 1)));
  net.Pump();
  for (auto& n : net.Nodes) EXPECT_TRUE(n->Got.empty());
  EXPECT_EQ(r.Stats().MessagesUnknownTopic, 1u);
}

TEST(Router, IHaveIsAnsweredWithIWantAndIWantWithTheMessage) {
  sim::Net net;
  auto& n = net.Add();
  n.R->Subscribe(kTopic);
  RawPeer raw;
  n.R->AddPeer(raw.ID, kGossipSubID11, false, {});
  SubscribeRaw(*n.R, raw, kTopic);
  net.InFlight.clear();

  pb::RPC ihave;
  auto* ih = ihave.mutable_control()->add_ihave();
  ih->set_topicid(kTopic);
  ih->add_messageids("unknown-id");
  n.R->HandleRPC(raw.ID, ihave);
  ASSERT_EQ(net.InFlight.size(), 1u);
  pb::RPC reply;
  ASSERT_TRUE(reply.ParseFromString(net.InFlight.back().Bytes));
  ASSERT_EQ(reply.control().iwant_size(), 1);
  EXPECT_EQ(reply.control().iwant(0).messageids(0), "unknown-id");

  std::string id = n.R->Publish(kTopic, "cached");
  net.InFlight.clear();
  pb::RPC iwant;
  iwant.mutable_control()->add_iwant()->add_messageids(id);
  n.R->HandleRPC(raw.ID, iwant);
  ASSERT_EQ(net.InFlight.size(), 1u);
  ASSERT_TRUE(reply.ParseFromString(net.InFlight.back().Bytes));
  ASSERT_EQ(reply.publish_size(), 1);
  EXPECT_EQ(reply.publish(0).data(), "cached");
}

TEST(Router, BrokenIWantPromiseIsPenalised) {
  sim::Net net;
  auto& n = net.Add({}, TestScoreParams());
  n.R->Subscribe(kTopic);
  RawPeer raw;
  n.R->AddPeer(raw.ID, kGossipSubID11, false, {});
  SubscribeRaw(*n.R, raw, kTopic);
  pb::RPC ihave;
  auto* ih = ihave.mutable_control()->add_ihave();
  ih->set_topicid(kTopic);
  ih->add_messageids("never-sent");
  n.R->HandleRPC(raw.ID, ihave);
  EXPECT_EQ(n.R->Score(raw.ID), 0);
  net.T += std::chrono::seconds(5);
  n.R->Heartbeat();
  EXPECT_LT(n.R->Score(raw.ID), 0);
}

// A message published before a peer's subscription reached the node (the moments after a
// reconnect) is offered to it when the subscription comes, and the peer fetches it.
TEST(Router, MessagePublishedBeforeAPeerSubscribedReachesIt) {
  sim::Net net;
  net.Add();
  net.Add();
  net.Connect(0, 1);
  net.Pump();
  net.Nodes[0]->R->Subscribe(kTopic);
  net.Pump();
  net.Nodes[0]->R->Publish(kTopic, "early");
  net.Pump();
  net.Nodes[1]->R->Subscribe(kTopic);
  net.Pump();
  ASSERT_EQ(net.Nodes[1]->Got.size(), 1u);
  EXPECT_EQ(net.Nodes[1]->Got[0].Data, "early");
}

TEST(Router, MessageIDFormsConvert) {
  auto ed = PrivateKey::GenerateEd25519();
  pb::Message m = Signed(ed, kTopic, "x", 7);
  std::string id = DefaultMessageID(m);
  auto key_form = DefaultToKeyForm(id);
  ASSERT_TRUE(key_form);
  EXPECT_EQ(*key_form, ed.PublicKeyProto() + m.seqno());  // what js-libp2p computes
  EXPECT_EQ(KeyFormToDefault(*key_form), id);
  for (const std::string other : {std::string("unknown-id"), id, std::string("\x08\x01\x12"),
                                  std::string("\x08\x01\x12\x7f"
                                              "short")})
    EXPECT_EQ(KeyFormToDefault(other), other) << "not a key-form id, kept as it is";
  EXPECT_FALSE(DefaultToKeyForm("unknown-id"));
}

// A peer on js-libp2p's defaults names messages by the author's key: its IHAVE is answered in
// its form, the message it then delivers keeps the promise (no penalty), its IWANT in that form
// finds our message, and our gossip to it names messages in its form.
TEST(Router, PeerUsingKeyFormIDsIsServedInItsFormAndNotPenalised) {
  sim::Net net;
  auto& n = net.Add({}, TestScoreParams());
  n.R->Subscribe(kTopic);
  RawPeer js, author;
  n.R->AddPeer(js.ID, kGossipSubID11, false, {});
  SubscribeRaw(*n.R, js, kTopic);
  pb::RPC prune;  // kept out of our mesh, so that it gets our gossip
  prune.mutable_control()->add_prune()->set_topicid(kTopic);
  n.R->HandleRPC(js.ID, prune);
  net.InFlight.clear();

  pb::Message m = Signed(author.Key, kTopic, "by-author", 1);
  std::string theirs = *DefaultToKeyForm(DefaultMessageID(m));
  pb::RPC ihave;
  auto* ih = ihave.mutable_control()->add_ihave();
  ih->set_topicid(kTopic);
  ih->add_messageids(theirs);
  n.R->HandleRPC(js.ID, ihave);
  ASSERT_EQ(net.InFlight.size(), 1u);
  pb::RPC reply;
  ASSERT_TRUE(reply.ParseFromString(net.InFlight.back().Bytes));
  ASSERT_EQ(reply.control().iwant_size(), 1);
  EXPECT_EQ(reply.control().iwant(0).messageids(0), theirs);
  n.R->HandleRPC(js.ID, Publishing(m));
  ASSERT_EQ(n.Got.size(), 1u);
  net.T += std::chrono::seconds(5);
  n.R->Heartbeat();
  EXPECT_GE(n.R->Score(js.ID), 0) << "a promise kept under the other form counted as broken";

  std::string own = n.R->Publish(kTopic, "ours");
  net.InFlight.clear();
  pb::RPC iwant;
  iwant.mutable_control()->add_iwant()->add_messageids(*DefaultToKeyForm(own));
  n.R->HandleRPC(js.ID, iwant);
  ASSERT_EQ(net.InFlight.size(), 1u);
  ASSERT_TRUE(reply.ParseFromString(net.InFlight.back().Bytes));
  ASSERT_EQ(reply.publish_size(), 1);
  EXPECT_EQ(reply.publish(0).data(), "ours");

  net.InFlight.clear();
  n.R->Heartbeat();
  bool named = false;
  for (const auto& w : net.InFlight) {
    pb::RPC rpc;
    ASSERT_TRUE(rpc.ParseFromString(w.Bytes));
    for (const auto& h : rpc.control().ihave())
      for (const auto& id : h.messageids()) {
        EXPECT_NE(id, own) << "gossip in our form to a key-form peer";
        named = named || id == *DefaultToKeyForm(own);
      }
  }
  EXPECT_TRUE(named);
}

TEST(Router, TooManyIHavesAreCappedPerHeartbeat) {
  sim::Net net;
  GossipSubParams gp;
  auto& n = net.Add(gp);
  n.R->Subscribe(kTopic);
  RawPeer raw;
  n.R->AddPeer(raw.ID, kGossipSubID11, false, {});
  SubscribeRaw(*n.R, raw, kTopic);
  net.InFlight.clear();
  size_t asked = 0;
  for (int rpc_i = 0; rpc_i < 50; rpc_i++) {
    pb::RPC rpc;
    for (int k = 0; k < 20; k++) {
      auto* ih = rpc.mutable_control()->add_ihave();
      ih->set_topicid(kTopic);
      for (int j = 0; j < 1000; j++)
        ih->add_messageids("id-" + std::to_string(rpc_i) + "-" + std::to_string(k) + "-" +
                           std::to_string(j));
    }
    n.R->HandleRPC(raw.ID, rpc);
  }
  for (const auto& w : net.InFlight) {
    pb::RPC reply;
    ASSERT_TRUE(reply.ParseFromString(w.Bytes));
    for (const auto& iw : reply.control().iwant()) asked += iw.messageids_size();
  }
  EXPECT_LE(asked, static_cast<size_t>(gp.MaxIHaveLength));
  EXPECT_GT(asked, 0u);
}

TEST(Router, GraftDuringBackoffIsPenalisedAndPrunedAgain) {
  sim::Net net;
  auto& n = net.Add({}, TestScoreParams());
  n.R->Subscribe(kTopic);
  RawPeer raw;
  n.R->AddPeer(raw.ID, kGossipSubID11, false, {});
  SubscribeRaw(*n.R, raw, kTopic);
  pb::RPC graft;
  graft.mutable_control()->add_graft()->set_topicid(kTopic);
  n.R->HandleRPC(raw.ID, graft);
  ASSERT_EQ(n.R->MeshPeers(kTopic).size(), 1u);
  pb::RPC prune;
  prune.mutable_control()->add_prune()->set_topicid(kTopic);
  n.R->HandleRPC(raw.ID, prune);
  EXPECT_TRUE(n.R->MeshPeers(kTopic).empty());
  net.InFlight.clear();
  n.R->HandleRPC(raw.ID, graft);  // within the back-off
  EXPECT_TRUE(n.R->MeshPeers(kTopic).empty());
  EXPECT_LT(n.R->Score(raw.ID), 0);
  ASSERT_FALSE(net.InFlight.empty());
  pb::RPC reply;
  ASSERT_TRUE(reply.ParseFromString(net.InFlight.back().Bytes));
  ASSERT_EQ(reply.control().prune_size(), 1);
  EXPECT_GT(reply.control().prune(0).backoff(), 0u);
}

// A peer leaves the topic (its PRUNE asks for a backoff) and its process restarts: the new one
// knows nothing of that backoff and grafts at once. Whether the node saw the old connection go
// (the peer is removed and added) or only a new stream of it (a resync), the GRAFT is taken
// without penalty and both meshes hold each other after one heartbeat.
TEST(Router, RestartedPeerIsGraftedBackWithoutPenalty) {
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "old connection seen closing" : "only a new stream seen");
    sim::Net net = FullMesh(2, TestScoreParams());
    auto& a = *net.Nodes[0];
    auto& b = *net.Nodes[1];
    ASSERT_EQ(a.R->MeshPeers(kTopic).size(), 1u);
    b.R->Unsubscribe(kTopic);
    net.Pump();
    ASSERT_TRUE(a.R->MeshPeers(kTopic).empty());
    net.Start(b, {}, TestScoreParams());
    if (removed) {
      a.R->RemovePeer(b.Key.ID());
      a.R->AddPeer(b.Key.ID(), kGossipSubID11, false, {"10.0.0.2"});
    } else {
      a.R->Resync(b.Key.ID());
    }
    b.R->AddPeer(a.Key.ID(), kGossipSubID11, true, {"10.0.0.1"});
    b.R->Subscribe(kTopic);
    net.Pump();
    net.Heartbeat(1);
    EXPECT_EQ(a.R->MeshPeers(kTopic), std::vector<PeerId>{b.Key.ID()});
    EXPECT_EQ(b.R->MeshPeers(kTopic), std::vector<PeerId>{a.Key.ID()});
    EXPECT_GE(a.R->Score(b.Key.ID()), 0);
  }
}

TEST(Router, PruneWithPeerExchangeOffersPeersAndIsHonoured) {
  sim::Net net;
  PeerScoreThresholds th;
  auto& n = net.Add({}, TestScoreParams(), th);
  n.R->Subscribe(kTopic);
  RawPeer raw, other;
  n.R->AddPeer(raw.ID, kGossipSubID11, true, {});
  SubscribeRaw(*n.R, raw, kTopic);
  n.R->Heartbeat();  // grafts raw
  ASSERT_EQ(n.R->MeshPeers(kTopic).size(), 1u);
  pb::RPC prune;
  auto* pr = prune.mutable_control()->add_prune();
  pr->set_topicid(kTopic);
  pr->set_backoff(30);
  pr->add_peers()->set_peerid(other.ID.Bytes());
  n.R->HandleRPC(raw.ID, prune);
  ASSERT_EQ(n.PX.size(), 1u);
  EXPECT_EQ(n.PX[0], other.ID);
  // No GRAFT back to raw while its back-off runs.
  net.InFlight.clear();
  net.T += std::chrono::seconds(10);
  n.R->Heartbeat();
  EXPECT_TRUE(n.R->MeshPeers(kTopic).empty());
  net.T += std::chrono::seconds(25);
  n.R->Heartbeat();
  EXPECT_EQ(n.R->MeshPeers(kTopic).size(), 1u);
}

TEST(Router, OlderProtocolsGetWhatTheyUnderstand) {
  sim::Net net;
  auto& n = net.Add();
  n.R->Subscribe(kTopic);
  RawPeer flood, v10;
  n.R->AddPeer(flood.ID, kFloodSubID, false, {});
  n.R->AddPeer(v10.ID, kGossipSubID10, false, {});
  SubscribeRaw(*n.R, flood, kTopic);
  SubscribeRaw(*n.R, v10, kTopic);
  n.R->Heartbeat();
  // Only the gossipsub peer is in the mesh; floodsub peers still get every message.
  auto mesh = n.R->MeshPeers(kTopic);
  ASSERT_EQ(mesh.size(), 1u);
  EXPECT_EQ(mesh[0], v10.ID);
  net.InFlight.clear();
  n.R->Unsubscribe(kTopic);
  for (const auto& w : net.InFlight) {
    pb::RPC rpc;
    ASSERT_TRUE(rpc.ParseFromString(w.Bytes));
    if (w.To == flood.ID) EXPECT_FALSE(rpc.has_control());
    for (const auto& p : rpc.control().prune()) {
      EXPECT_FALSE(p.has_backoff());
      EXPECT_EQ(p.peers_size(), 0);
    }
  }
  n.R->Subscribe(kTopic);
  net.InFlight.clear();
  n.R->Publish(kTopic, "to all");
  std::set<PeerId> to;
  for (const auto& w : net.InFlight) to.insert(w.To);
  EXPECT_TRUE(to.count(flood.ID));
  EXPECT_TRUE(to.count(v10.ID));
}

TEST(Router, TopicValidatorRejectCountsAgainstTheSender) {
  sim::Net net;
  auto& n = net.Add({}, TestScoreParams());
  n.R->Subscribe(kTopic);
  n.R->SetTopicValidator(kTopic, [](const PeerId&, const Message& m) {
    return m.Data == "bad"   ? ValidationResult::kReject
           : m.Data == "meh" ? ValidationResult::kIgnore
                             : ValidationResult::kAccept;
  });
  RawPeer raw;
  n.R->AddPeer(raw.ID, kGossipSubID11, false, {});
  SubscribeRaw(*n.R, raw, kTopic);
  n.R->HandleRPC(raw.ID, Publishing(Signed(raw.Key, kTopic, "meh", 1)));
  EXPECT_EQ(n.R->Score(raw.ID), 0);
  n.R->HandleRPC(raw.ID, Publishing(Signed(raw.Key, kTopic, "bad", 2)));
  EXPECT_LT(n.R->Score(raw.ID), 0);
  n.R->HandleRPC(raw.ID, Publishing(Signed(raw.Key, kTopic, "good", 3)));
  ASSERT_EQ(n.Got.size(), 1u);
  EXPECT_EQ(n.Got[0].Data, "good");
}

TEST(Router, PublishRefusesOversizedData) {
  sim::Net net;
  GossipSubParams gp;
  gp.MaxMessageSize = 10;
  auto& n = net.Add(gp);
  EXPECT_THROW(n.R->Publish(kTopic, std::string(11, 'x')), Error);
}

TEST(Router, RefusesBadParameters) {
  sim::Net net;
  GossipSubParams gp;
  gp.Dlo = 8;  // above D
  EXPECT_THROW(net.Add(gp), Error);
  auto sp = TestScoreParams();
  sp.Topics[kTopic].InvalidMessageDeliveriesDecay = 1.5;
  EXPECT_THROW(net.Add({}, sp), Error);
}

}  // namespace
}  // namespace libp2p::pubsub
