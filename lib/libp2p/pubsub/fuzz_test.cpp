// Malformed and hostile RPCs fed straight into the router: nothing may crash, hang or make the
// router keep unbounded state.
#include <gtest/gtest.h>

#include <random>

#include "lib/libp2p/pubsub/router.h"
#include "lib/libp2p/pubsub/sim_net.h"

namespace libp2p::pubsub {
namespace {

const std::string kFuzzTopic = "/fuzz";

std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

// A length-delimited protobuf field.
std::string Field(int num, const std::string& body) {
  return Varint(static_cast<uint64_t>(num) << 3 | 2) + Varint(body.size()) + body;
}

std::string ValidRPC(const PrivateKey& key, char seqno = '\1') {
  pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(true);
  s->set_topicid(kFuzzTopic);
  auto* m = rpc.add_publish();
  m->set_from(key.ID().Bytes());
  m->set_data("payload");
  m->set_seqno(std::string(8, seqno));
  m->set_topic(kFuzzTopic);
  SignMessage(key, *m);
  auto* ih = rpc.mutable_control()->add_ihave();
  ih->set_topicid(kFuzzTopic);
  ih->add_messageids("abc");
  rpc.mutable_control()->add_graft()->set_topicid(kFuzzTopic);
  return rpc.SerializeAsString();
}

TEST(RouterFuzz, MalformedBytesAreRefusedWithoutHarm) {
  sim::Net net;
  auto& n = net.Add();
  n.R->Subscribe(kFuzzTopic);
  auto raw = PrivateKey::GenerateEd25519();
  n.R->AddPeer(raw.ID(), kGossipSubID11, false, {});
  std::string valid = ValidRPC(raw);

  // refused: bytes that are not an RPC must be refused; the rest are garbage that protobuf's
  // leniency (unknown fields) may take, and must merely do no harm.
  struct Case {
    const char* name;
    std::string bytes;
    bool refused;
  };
  std::vector<Case> cases = {
      {"empty", "", false},
      {"one byte", "\x0a", true},
      {"length beyond end", "\x0a\xff\xff\xff\xff\x0f", true},
      {"ten-byte varint", std::string(10, '\xff'), true},
      {"bad wire type", "\x0f\x01", true},
      {"field zero", "\x02\x00", true},
      {"group start", "\x0b", true},
      {"publish not a message", Field(2, "\xff\xff\xff"), true},
      {"control garbage", Field(3, std::string(50, '\x99')), true},
      {"nested length beyond end", Field(3, Field(1, "\x0a\x7f")), true},
      {"random text", "hello, this is not protobuf at all", false},
  };
  for (const auto& c : cases) {
    bool taken = n.R->HandleRPCBytes(raw.ID(), c.bytes);
    if (c.refused) EXPECT_FALSE(taken) << c.name;
  }
  for (size_t cut = 1; cut < valid.size(); cut += 7)
    n.R->HandleRPCBytes(raw.ID(), valid.substr(0, cut));
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; i++) {
    std::string b = valid;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < flips; k++) b[rng() % b.size()] = static_cast<char>(rng());
    n.R->HandleRPCBytes(raw.ID(), b);
    std::string g(rng() % 200, '\0');
    for (auto& ch : g) ch = static_cast<char>(rng());
    n.R->HandleRPCBytes(raw.ID(), g);
  }
  n.R->Heartbeat();
  // After all that, a valid RPC from the same peer is still taken and its message delivered.
  n.Got.clear();
  EXPECT_TRUE(n.R->HandleRPCBytes(raw.ID(), ValidRPC(raw, '\2')));
  ASSERT_EQ(n.Got.size(), 1u);
  EXPECT_EQ(n.Got[0].Data, "payload");
}

TEST(RouterFuzz, HostileVolumesStayBounded) {
  sim::Net net;
  GossipSubParams gp;
  auto& n = net.Add(gp);
  n.R->Subscribe(kFuzzTopic);
  auto raw = PrivateKey::GenerateEd25519();
  n.R->AddPeer(raw.ID(), kGossipSubID11, false, {});

  // Subscriptions to a flood of unknown topics are capped per peer.
  for (int r = 0; r < 10; r++) {
    pb::RPC rpc;
    for (int i = 0; i < 5000; i++) {
      auto* s = rpc.add_subscriptions();
      s->set_subscribe(true);
      s->set_topicid("/unknown/" + std::to_string(r) + "/" + std::to_string(i));
    }
    n.R->HandleRPC(raw.ID(), rpc);
  }
  size_t known = 0;
  for (int r = 0; r < 10; r++)
    for (int i = 0; i < 5000; i += 50)
      known += n.R->TopicPeers("/unknown/" + std::to_string(r) + "/" + std::to_string(i)).size();
  EXPECT_LE(known * 50, gp.MaxTopicsPerPeer + 50);

  // Messages, GRAFTs and PRUNEs for unknown topics leave no state behind.
  pb::RPC junk;
  for (int i = 0; i < 2000; i++) {
    auto* m = junk.add_publish();
    m->set_topic("/nope/" + std::to_string(i));
    m->set_data("x");
    junk.mutable_control()->add_graft()->set_topicid("/nope/" + std::to_string(i));
    junk.mutable_control()->add_prune()->set_topicid("/nope/" + std::to_string(i));
  }
  net.InFlight.clear();
  n.R->HandleRPC(raw.ID(), junk);
  EXPECT_EQ(n.R->Stats().MessagesUnknownTopic, 2000u);
  EXPECT_TRUE(n.R->MeshPeers("/nope/1").empty());
  // The answer (PRUNEs for the unknown GRAFTs) is bounded too.
  for (const auto& w : net.InFlight) {
    pb::RPC rpc;
    ASSERT_TRUE(rpc.ParseFromString(w.Bytes));
    EXPECT_LE(rpc.control().prune_size(), gp.MaxIHaveMessages);
  }

  // IWANT for a huge number of ids answers at most the cached ones.
  pb::RPC iwant;
  auto* iw = iwant.mutable_control()->add_iwant();
  for (int i = 0; i < 100000; i++) iw->add_messageids(std::to_string(i));
  net.InFlight.clear();
  n.R->HandleRPC(raw.ID(), iwant);
  EXPECT_TRUE(net.InFlight.empty());

  // Oversized message data is dropped.
  pb::RPC big;
  auto* m = big.add_publish();
  m->set_topic(kFuzzTopic);
  m->set_data(std::string(gp.MaxMessageSize + 1, 'x'));
  n.R->HandleRPC(raw.ID(), big);
  EXPECT_EQ(n.R->Stats().MessagesTooLarge, 1u);
  EXPECT_TRUE(n.Got.empty());

  // The flood left the router working: a valid message is still delivered.
  EXPECT_TRUE(n.R->HandleRPCBytes(raw.ID(), ValidRPC(raw)));
  EXPECT_EQ(n.Got.size(), 1u);
}

TEST(RouterFuzz, MessageCacheIsBounded) {
  sim::Net net;
  GossipSubParams gp;
  gp.MaxCacheEntries = 10;
  auto& n = net.Add(gp);
  n.R->Subscribe(kFuzzTopic);
  auto raw = PrivateKey::GenerateEd25519();
  n.R->AddPeer(raw.ID(), kGossipSubID11, false, {});
  pb::RPC iwant;
  auto* iw = iwant.mutable_control()->add_iwant();
  for (int i = 0; i < 50; i++) iw->add_messageids(n.R->Publish(kFuzzTopic, std::to_string(i)));
  EXPECT_EQ(n.Got.size(), 50u);  // every message is still delivered
  net.InFlight.clear();
  n.R->HandleRPC(raw.ID(), iwant);
  size_t answered = 0;
  for (const auto& w : net.InFlight) {
    pb::RPC rpc;
    ASSERT_TRUE(rpc.ParseFromString(w.Bytes));
    answered += rpc.publish_size();
  }
  EXPECT_EQ(answered, 10u);

  // The peer's own valid message is still delivered.
  EXPECT_TRUE(n.R->HandleRPCBytes(raw.ID(), ValidRPC(raw)));
  EXPECT_EQ(n.Got.size(), 51u);
}

}  // namespace
}  // namespace libp2p::pubsub
