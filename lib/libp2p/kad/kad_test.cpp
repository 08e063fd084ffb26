#include <gtest/gtest.h>

#include <random>

#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/kad/handler.h"
#include "lib/libp2p/kad/routing_table.h"
#include "lib/libp2p/kad/validator.h"

namespace libp2p::kad {
namespace {

PeerId NewPeer() { return PrivateKey::GenerateEd25519().ID(); }

// "/test/..." values must start with "ok"; the lexically greatest wins.
std::shared_ptr<NamespacedValidator> TestValidator() {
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

TEST(NamespacedValidator, RoutesByNamespace) {
  auto v = TestValidator();
  struct Case {
    std::string key, value;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"/test/a", "ok1", true},
                                         {"/test/a", "bad", false},
                                         {"/other/a", "ok1", false},
                                         {"test/a", "ok1", false},
                                         {"/test", "ok1", false},
                                         {"//a", "ok1", false},
                                         {"", "ok1", false}}) {
    if (c.ok)
      EXPECT_NO_THROW(v->Validate(c.key, c.value)) << c.key;
    else
      EXPECT_ANY_THROW(v->Validate(c.key, c.value)) << c.key << " " << c.value;
  }
  EXPECT_EQ(v->Select("/test/a", {"ok1", "ok3", "ok2"}), 1u);
  EXPECT_EQ(NamespacedValidator::Namespace("/velk-ans/bob"), "velk-ans");
}

TEST(RoutingTable, NearestIsOrderedAndBucketsAreBounded) {
  PeerId self = NewPeer();
  RoutingTable rt(self, 2);
  std::vector<PeerId> peers;
  for (int i = 0; i < 60; i++) peers.push_back(NewPeer());
  size_t added = 0;
  for (const auto& p : peers) added += rt.Add(p);
  EXPECT_EQ(rt.Size(), added);
  EXPECT_LT(added, peers.size());  // half of all keys share no prefix with ours: bucket 0 fills
  EXPECT_FALSE(rt.Add(self));
  Key target = KeyOf("some key");
  auto near = rt.Nearest(target, 5);
  ASSERT_EQ(near.size(), 5u);
  for (size_t i = 1; i < near.size(); i++)
    EXPECT_TRUE(CloserTo(target, KeyOfPeer(near[i - 1]), KeyOfPeer(near[i])));
  rt.Remove(near[0]);
  EXPECT_FALSE(rt.Contains(near[0]));
  EXPECT_EQ(CommonPrefixLen(target, target), 256);
}

struct HandlerFixture {
  PeerId self = NewPeer();
  RoutingTable rt{self, 20};
  Peerstore ps;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::shared_ptr<NamespacedValidator> v = TestValidator();
  Handler h{self,
            rt,
            v,
            ps,
            [] { return std::vector<Multiaddr>{Multiaddr::Parse("/ip4/127.0.0.1/tcp/1")}; },
            20,
            StoreLimits{},
            [this] { return now; }};

  pb::Message Put(const std::string& key, const std::string& value) {
    pb::Message m;
    m.set_type(pb::Message::PUT_VALUE);
    m.set_key(key);
    m.mutable_record()->set_key(key);
    m.mutable_record()->set_value(value);
    return m;
  }
  pb::Message Get(const std::string& key, pb::Message::MessageType t = pb::Message::GET_VALUE) {
    pb::Message m;
    m.set_type(t);
    m.set_key(key);
    return m;
  }
};

TEST(Handler, PutGetWithValidationAndSelection) {
  HandlerFixture f;
  PeerId from = NewPeer();
  EXPECT_TRUE(f.h.Handle(from, f.Put("/test/k", "ok5")).has_value());
  auto got = f.h.Handle(from, f.Get("/test/k"));
  ASSERT_TRUE(got && got->has_record());
  EXPECT_EQ(got->record().value(), "ok5");
  EXPECT_FALSE(got->record().timereceived().empty());

  struct Case {
    const char* name;
    pb::Message req;
  };
  pb::Message mismatch = f.Put("/test/k", "ok9");
  mismatch.mutable_record()->set_key("/test/other");
  pb::Message norecord = f.Get("/test/k", pb::Message::PUT_VALUE);
  std::vector<Case> refused = {
      {"refused by validator", f.Put("/test/k", "bad")},
      {"unknown namespace", f.Put("/nope/k", "ok9")},
      {"worse than stored", f.Put("/test/k", "ok1")},
      {"record key mismatch", mismatch},
      {"no record", norecord},
      {"empty key", f.Put("", "ok9")},
      {"huge key", f.Put("/test/" + std::string(5000, 'k'), "ok9")},
  };
  for (const auto& c : refused) EXPECT_THROW(f.h.Handle(from, c.req), Error) << c.name;
  EXPECT_EQ(f.h.GetLocal("/test/k"), "ok5");
  EXPECT_EQ(f.h.RecordCount(), 1u);

  f.h.Handle(from, f.Put("/test/k", "ok7"));  // a better one replaces
  EXPECT_EQ(f.h.GetLocal("/test/k"), "ok7");
  f.now += std::chrono::hours(37);  // past the record lifetime
  EXPECT_FALSE(f.h.GetLocal("/test/k"));
  f.h.Expire();
  EXPECT_EQ(f.h.RecordCount(), 0u);
}

TEST(Handler, ProvidersOnlyForTheSenderAndExpire) {
  HandlerFixture f;
  PeerId from = NewPeer(), other = NewPeer();
  pb::Message add = f.Get("cid-key", pb::Message::ADD_PROVIDER);
  for (const auto& p : {from, other}) {
    auto* e = add.add_providerpeers();
    e->set_id(p.Bytes());
    e->add_addrs(Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001").Bytes());
  }
  add.add_providerpeers()->set_id("garbage");
  EXPECT_FALSE(f.h.Handle(from, add).has_value());
  auto got = f.h.Handle(NewPeer(), f.Get("cid-key", pb::Message::GET_PROVIDERS));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->providerpeers_size(), 1);
  EXPECT_EQ(got->providerpeers(0).id(), from.Bytes());
  EXPECT_EQ(got->providerpeers(0).addrs_size(), 1);
  f.now += std::chrono::hours(49);
  EXPECT_TRUE(f.h.Providers("cid-key").empty());
}

TEST(Handler, FindNodeAnswersClosestKnownPeersWithAddresses) {
  HandlerFixture f;
  std::vector<PeerId> peers;
  for (int i = 0; i < 30; i++) {
    peers.push_back(NewPeer());
    f.rt.Add(peers.back());
    if (i % 2 == 0)
      f.ps.AddAddr(peers.back(), Multiaddr::Parse("/ip4/127.0.0.1/tcp/9"), kAddressTTL);
  }
  auto got = f.h.Handle(peers[0], f.Get("target", pb::Message::FIND_NODE));
  ASSERT_TRUE(got);
  EXPECT_GT(got->closerpeers_size(), 0);
  EXPECT_LE(got->closerpeers_size(), 20);
  for (const auto& p : got->closerpeers()) {
    EXPECT_NE(p.id(), peers[0].Bytes());  // never the asker
    EXPECT_GT(p.addrs_size(), 0);
  }
}

TEST(Handler, GarbageRequestsNeverCrash) {
  HandlerFixture f;
  PeerId from = NewPeer();
  std::mt19937 rng(7);
  std::string valid = f.Put("/test/k", "ok1").SerializeAsString();
  int parsed = 0;
  for (int i = 0; i < 5000; i++) {
    std::string b = i % 2 ? valid : std::string(rng() % 64, '\0');
    for (int k = 0; k < 4; k++)
      if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
    pb::Message m;
    if (!m.ParseFromString(b)) continue;
    parsed++;
    try {
      f.h.Handle(from, m);
    } catch (const Error&) {
    }
  }
  EXPECT_GT(parsed, 0);
  EXPECT_LE(f.h.RecordCount(), 5000u);
}

}  // namespace
}  // namespace libp2p::kad
