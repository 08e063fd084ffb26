#include "internal/ans/net.h"

#include <gtest/gtest.h>

#include "internal/ans/test_pair.h"
#include "internal/ans/testutil.h"
#include "lib/libp2p/kad/validator.h"

namespace velk::ans {
namespace {

using testing::Signed;

TEST(NameDHT, KeyNameAndLimitClamp) {
  EXPECT_EQ(ansDHTKeyName("agent://Alice.Bot"), "alice.bot");
  EXPECT_EQ(ansDHTKeyName("Alice"), "alice");
  for (auto [in, want] : std::vector<std::pair<int, int>>{{0, 50}, {-3, 50}, {80, 50}, {7, 7}}) {
    EXPECT_EQ(clampBulkLimit(in), want) << in;
  }
}

TEST(NameDHT, ValidatorChecksSignatureNameAndSelectsBySeq) {
  auto id = identity::Generate();
  auto v = NewDHTValidator(DIDKeyLookup());
  NameRecord r1 = Signed(id, "agent://alpha-bot", 1), r3 = Signed(id, "agent://alpha-bot", 3);
  const std::string key = "/velk-ans/alpha-bot";
  EXPECT_NO_THROW(v->Validate(key, ToJSON(r1).dump()));
  NameRecord tampered = r1;
  tampered.PeerID = "12D3KooWEvil";
  for (auto [k, val] :
       std::vector<std::pair<std::string, std::string>>{{key, "not json"},
                                                        {key, ToJSON(tampered).dump()},
                                                        {"/velk-ans/other-bot", ToJSON(r1).dump()},
                                                        {key, R"({"name":"agent://alpha-bot"})"}}) {
    EXPECT_THROW(v->Validate(k, val), std::exception) << k << " " << val;
  }
  EXPECT_EQ(v->Select(key, {ToJSON(r1).dump(), "junk", ToJSON(r3).dump(), ToJSON(tampered).dump()}),
            2u);
}

TEST(NameRPC, ServersAnswerAndRefuse) {
  auto id = identity::Generate();
  Store s;
  s.Put(Signed(id, "agent://alpha-bot", 1, {"writing"}));
  for (int i = 0; i < 60; i++) s.Put(Signed(id, fmt::format("agent://bulk-{}", i), 1, {"bulk"}));
  auto found = json::parse(*serveRPC(s, R"({"name":"agent://alpha-bot"})"));
  EXPECT_TRUE(found["found"]);
  EXPECT_EQ(found["record"]["name"], "agent://alpha-bot");
  auto missing = json::parse(*serveRPC(s, R"({"name":"agent://nobody"})"));
  EXPECT_FALSE(missing["found"]);
  EXPECT_FALSE(missing.contains("record"));
  for (const char* bad : {"", "{", "[]", R"({"name":1})"}) {
    EXPECT_FALSE(serveRPC(s, bad)) << bad;
  }
  for (auto [body, want] :
       std::vector<std::pair<std::string, size_t>>{{R"({"tags":["bulk"],"limit":0})", 50},
                                                   {R"({"tags":["bulk"],"limit":80})", 50},
                                                   {R"({"tags":["bulk"],"limit":7})", 7},
                                                   {R"({"tags":["writing"]})", 1}}) {
    EXPECT_EQ(json::parse(*serveBulk(s, body))["records"].size(), want) << body;
  }
  for (const char* bad : {"x", R"({"tags":"bulk"})", R"({"limit":"x"})"}) {
    EXPECT_FALSE(serveBulk(s, bad)) << bad;
  }
}

// The owner's node meets its own unregistration from the moment it answers, however late the
// network put runs: here it never runs, since its io_context is never started.
TEST(NameDHT, PublishedRecordsAreSeenHereAtOnce) {
  testing::NodePair p;
  boost::asio::io_context idle;
  auto id = identity::Generate();
  NameRecord old = Signed(id, "agent://alpha-bot", 1);
  NetDeps deps{&p.asked, DIDKeyLookup(), [](const NameRecord&) {}};
  auto get = [&](std::optional<NameRecord>* gone) {
    return testsupport::Await(p.ioc, ansDHTGet(p.a, deps, "agent://alpha-bot", gone));
  };
  ansDHTPublish(idle, p.a, old);
  auto found = get(nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Seq, 1);
  ansDHTPublish(idle, p.a, Tombstone(old, id.PrivateKey));
  std::optional<NameRecord> gone;
  EXPECT_FALSE(get(&gone));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Seq, 2);
}

// A peer that has not yet heard of the owner's unregistration still serves the old record; once
// the DHT has shown the owner's tombstone, that record is not taken, while a newer one is.
TEST(NameRPC, APeersRecordOlderThanTheOwnersTombstoneIsNotTaken) {
  testing::NodePair p;
  auto id = identity::Generate();
  NameRecord old = Signed(id, "agent://alpha-bot", 1);
  p.served.Put(old);
  NetDeps deps{&p.asked, DIDKeyLookup(), [](const NameRecord&) {}};
  NameRecord gone = Tombstone(old, id.PrivateKey);
  auto ask = [&](std::optional<NameRecord> t) {
    return testsupport::Await(p.ioc, ansL4PeerQuery(p.b, deps, "agent://alpha-bot", &t));
  };
  EXPECT_FALSE(ask(gone));
  EXPECT_FALSE(p.asked.Get("agent://alpha-bot"));
  NameRecord other = gone;
  other.OwnerID = "did:key:z6MkSomeoneElse";  // a tombstone of another owner says nothing here
  EXPECT_TRUE(ask(other));
  p.served.Put(Signed(id, "agent://alpha-bot", 3));
  auto newer = ask(gone);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->Seq, 3);
}

// A peer that holds the owner's unregistration answers it over the name RPC; the asker takes it
// as the reason the name is gone, and a peer's older record after it is not taken.
TEST(NameRPC, TheRPCAnswersTheOwnersUnregistration) {
  testing::NodePair p;
  auto id = identity::Generate();
  NameRecord old = Signed(id, "agent://alpha-bot", 1);
  NameRecord gone = Tombstone(old, id.PrivateKey);
  p.served.Put(old);
  ASSERT_TRUE(p.served.PutUnregistration({gone, old.ExpiresAt}));
  json reply = json::parse(*serveRPC(p.served, R"({"name":"agent://alpha-bot"})"));
  EXPECT_EQ(reply["found"], false);
  EXPECT_EQ(reply["unregistered"], true);
  EXPECT_EQ(reply["tombstone"]["seq"], 2);
  NetDeps deps{&p.asked, DIDKeyLookup(), [](const NameRecord&) {}};
  std::optional<NameRecord> learned;
  EXPECT_FALSE(testsupport::Await(p.ioc, ansL4PeerQuery(p.b, deps, "agent://alpha-bot", &learned)));
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->Seq, 2);
  EXPECT_EQ(learned->Signature, gone.Signature);
}

}  // namespace
}  // namespace velk::ans
