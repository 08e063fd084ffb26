#include "internal/ans/card.h"

#include <gtest/gtest.h>

#include "internal/identity/identity.h"

namespace velk::ans {
namespace {

AgentCard signedCard(const identity::Identity& id, std::string card_id, uint64_t seq) {
  AgentCard c;
  c.ID = std::move(card_id);
  c.Name = "translator";
  c.Skills = {"translate"};
  c.DID = id.DID;
  c.Seq = seq;
  SignCard(c, id.PrivateKey);
  return c;
}

std::string failure(CardCache& cache, const std::string& msg) {
  try {
    cache.HandleGossipMessage(msg);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(AgentCard, ValidationLimits) {
  AgentCard ok{.ID = "agent://x", .Name = std::string(128, 'n')};
  ok.Description = std::string(4096, 'd');
  ok.Skills = std::vector<std::string>(50, "s");
  EXPECT_NO_THROW(ValidateCard(ok));
  struct Case {
    std::function<void(AgentCard&)> edit;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {[](AgentCard& x) { x.ID = ""; }, "adp: id is required"},
           {[](AgentCard& x) { x.ID = "http://x"; }, "adp: id must start with agent://"},
           {[](AgentCard& x) { x.Name = ""; }, "adp: name is required"},
           {[](AgentCard& x) { x.Name += "n"; }, "adp: name exceeds 128 bytes"},
           {[](AgentCard& x) { x.Description += "d"; }, "adp: description exceeds 4096 bytes"},
           {[](AgentCard& x) { x.Skills.push_back("s"); }, "adp: skills exceed 50 elements"},
           {[](AgentCard& x) { x.Tools = json::array({json::object()}); },
            "adp: tool name is required"},
           {[](AgentCard& x) {
              x.Endpoints = json::array({{{"uri", "u"}}});
            },
            "adp: endpoint protocol is required"},
           {[](AgentCard& x) {
              x.Endpoints = json::array({{{"protocol", "p"}}});
            },
            "adp: endpoint uri is required"},
       }) {
    AgentCard x = ok;
    c.edit(x);
    try {
      ValidateCard(x);
      ADD_FAILURE() << c.want;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(AgentCard, GossipAcceptsOnlyOwnerSignedCardsAndRevocations) {
  auto a = identity::Generate(), evil = identity::Generate();
  CardCache cache;
  const std::string id = "agent://" + a.DID;
  AgentCard c3 = signedCard(a, id, 3);
  std::optional<AgentCard> changed;
  EXPECT_EQ(cache.HandleGossipMessage(MarshalGossipPublish(c3), &changed), "publish");
  EXPECT_EQ(cache.Get(id)->Seq, 3u);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->ID, id);

  AgentCard unsigned_card = signedCard(a, id, 4);
  unsigned_card.Signature.clear();
  AgentCard forged = signedCard(evil, id, 9);  // a card for a's DID from another DID
  forged.DID = evil.DID;
  SignCard(forged, evil.PrivateKey);
  AgentCard long_name = signedCard(a, id, 5);
  long_name.Name = std::string(129, 'x');
  SignCard(long_name, a.PrivateKey);
  AgentCard takeover = signedCard(evil, "agent://shared-name", 1);
  cache.HandleGossipMessage(MarshalGossipPublish(signedCard(a, "agent://shared-name", 1)));
  takeover.Seq = 7;
  SignCard(takeover, evil.PrivateKey);
  for (auto [msg, want] : std::vector<std::pair<std::string, std::string>>{
           {MarshalGossipPublish(unsigned_card), "adp: card signature does not verify"},
           {MarshalGossipPublish(forged), "adp: card id names another DID"},
           {MarshalGossipPublish(long_name), "adp: invalid card: adp: name exceeds 128 bytes"},
           {MarshalGossipPublish(takeover), "adp: card id is held by another DID"},
           {MarshalGossipRevoke(id, 3, ""), "adp: revocation not signed by the card's owner"},
           {MarshalGossipRevoke(id, 3, SignText(RevokeText(id, 3), evil.PrivateKey)),
            "adp: revocation not signed by the card's owner"},
           {R"({"action":"update"})", "adp: unknown gossip action \"update\""},
           {R"({"action":"revoke"})", "adp: revoke message missing agent_id"},
           {R"({"action":"publish"})", "adp: publish message missing card"},
           {"nope", "adp: unmarshal gossip: not a JSON object"},
       }) {
    EXPECT_EQ(failure(cache, msg), want) << msg;
  }
  EXPECT_EQ(cache.Get(id)->Seq, 3u);
  EXPECT_EQ(cache.Get(id)->Name, "translator");
  // An equal seq is dropped without error; a lower-seq revocation leaves the card. Neither
  // changed anything.
  changed.reset();
  EXPECT_EQ(cache.HandleGossipMessage(MarshalGossipPublish(c3), &changed), "publish");
  EXPECT_EQ(cache.HandleGossipMessage(
                MarshalGossipRevoke(id, 2, SignText(RevokeText(id, 2), a.PrivateKey)), &changed),
            "revoke");
  EXPECT_TRUE(cache.Get(id));
  EXPECT_FALSE(changed);
  EXPECT_EQ(cache.HandleGossipMessage(
                MarshalGossipRevoke(id, 3, SignText(RevokeText(id, 3), a.PrivateKey)), &changed),
            "revoke");
  EXPECT_FALSE(cache.Get(id));
  ASSERT_TRUE(changed);  // the card the revocation took down
  EXPECT_EQ(changed->Seq, 3u);
  EXPECT_EQ(cache.HandleGossipMessage(MarshalGossipRevoke("agent://unknown", 1, "")), "revoke");
}

TEST(AgentCard, JSONOmitsEmptyAndRoundTrips) {
  AgentCard c{.ID = "agent://x", .Name = "x"};
  EXPECT_EQ(ToJSON(c), (json{{"id", "agent://x"}, {"name", "x"}}));
  c.Extensions = json{{"motto", "m"}};
  c.Seq = 2;
  EXPECT_EQ(ToJSON(CardFromJSON(ToJSON(c))), ToJSON(c));
  for (const char* bad : {R"({"seq":-1})", R"({"skills":[1]})", R"({"tools":{}})", "[]"}) {
    EXPECT_THROW(CardFromJSON(json::parse(bad)), std::exception) << bad;
  }
}

// A full cache lets the earliest stored card of another DID go; the node's own card stays.
TEST(AgentCard, CacheStaysAtItsLimitAndKeepsItsOwnCard) {
  auto own = identity::Generate();
  CardCache cache(DIDKeyLookup(), 3);
  cache.SetOwner(own.DID);
  ASSERT_TRUE(cache.Put(signedCard(own, "agent://" + own.DID, 1)));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) {
    auto id = identity::Generate();
    ids.push_back("agent://" + id.DID);
    EXPECT_TRUE(cache.Put(signedCard(id, ids.back(), 1)));
    EXPECT_LE(cache.Count(), 3u);
  }
  EXPECT_TRUE(cache.Get("agent://" + own.DID));
  EXPECT_FALSE(cache.Get(ids[2]));
  EXPECT_TRUE(cache.Get(ids[3]));
  EXPECT_TRUE(cache.Get(ids[4]));
  // A newer seq of a held card needs no room.
  auto again = cache.Get(ids[3]);
  again->Seq = 2;
  EXPECT_TRUE(cache.Put(*again));
  EXPECT_TRUE(cache.Get(ids[4]));
}

}  // namespace
}  // namespace velk::ans
