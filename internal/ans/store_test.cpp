#include <gtest/gtest.h>

#include "internal/ans/store.h"
#include "internal/ans/testutil.h"

namespace velk::ans {
namespace {

using namespace std::chrono_literals;
using testing::Signed;

NameRecord plain(std::string name, int64_t seq, std::vector<std::string> skills = {},
                 std::string sig = "s") {
  NameRecord r;
  r.Name = std::move(name);
  r.Seq = seq;
  r.Skills = std::move(skills);
  r.Signature = std::move(sig);
  r.TTL = 3600;
  r.RegisteredAt = testing::at(-10s);
  r.ExpiresAt = testing::at(24h);
  r.OwnerID = "did:key:owner";
  r.Namespace = ExtractNamespace(r.Name);
  return r;
}

TEST(NameStore, PutVersionRules) {
  Store s;
  ASSERT_TRUE(s.Put(plain("agent://alpha", 5)));
  EXPECT_EQ(s.Get("agent://alpha")->State, "registered");
  struct Case {
    int64_t seq;
    std::string sig;
    bool stored;
  };
  for (const auto& c : std::vector<Case>{{4, "z", false},
                                         {1006, "s", false},
                                         {5, "s", false},
                                         {5, "a", false},
                                         {5, "t", true},
                                         {1005, "s", true}}) {
    EXPECT_EQ(s.Put(plain("agent://alpha", c.seq, {}, c.sig)), c.stored) << c.seq << c.sig;
  }
  EXPECT_EQ(s.Get("agent://alpha")->Seq, 1005);
  // A replacing record keeps its own (empty) label.
  EXPECT_EQ(s.Get("agent://alpha")->State, "");
  EXPECT_FALSE(s.Delete("agent://nobody"));
  EXPECT_TRUE(s.Delete("agent://alpha"));
}

TEST(NameStore, ExpiredEntryHiddenButBlocksLowerSeq) {
  Store s;
  NameRecord r = plain("agent://gone-bot", 3);
  r.ExpiresAt = testing::at(-1s);
  s.Put(r);
  EXPECT_FALSE(s.Get("agent://gone-bot"));
  EXPECT_TRUE(s.GetIncludingExpired("agent://gone-bot"));
  EXPECT_FALSE(s.Put(plain("agent://gone-bot", 2)));
  EXPECT_EQ(s.ActiveCount(), 0);
}

TEST(NameStore, ResolveByMode) {
  Store s;
  s.Put(plain("agent://acme", 1));
  s.Put(plain("agent://acme/translator", 1));
  s.Put(plain("agent://acme/translator/eu", 1));
  s.Put(plain("agent://acmex", 1));
  s.Put(plain("agent://Bob", 1));  // stored as given: not found by canonical resolve
  auto any = s.Resolve("agent://ACME");
  EXPECT_EQ(any.Mode, "anycast");
  EXPECT_EQ(any.Records.size(), 3u);
  EXPECT_EQ(any.Source, "local");
  auto uni = s.Resolve("agent://acme/translator/eu/x");
  EXPECT_EQ(uni.Mode, "unicast");
  ASSERT_EQ(uni.Records.size(), 1u);
  EXPECT_EQ(uni.Records[0].Name, "agent://acme/translator/eu");
  auto ch = s.Resolve("agent://acme/chat/");
  EXPECT_EQ(ch.Mode, "channel");
  EXPECT_EQ(*ch.Topic, "/velk/channel/acme/chat");
  EXPECT_EQ(ch.Source, "computed");
  EXPECT_TRUE(ToJSON(ch)["records"].is_null());
  EXPECT_TRUE(s.Resolve("agent://bob").Records.empty());
  EXPECT_THROW(s.Resolve("agent://a.b"), std::exception);
}

TEST(NameStore, LookupSearchAndLimits) {
  Store s;
  s.Put(plain("agent://writer", 1, {"writing", "writing/legal"}));
  s.Put(plain("agent://xwriter", 1, {"writingx"}));
  s.Put(plain("agent://translator", 1, {"translate"}));
  auto res = s.Lookup({.Tags = {"Writing"}});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].MatchedTags, (std::vector<std::string>{"writing", "writing/legal"}));
  EXPECT_TRUE(Store().Lookup({.Tags = {"a"}}).empty());
  auto found = s.Search({.Query = "trans"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_DOUBLE_EQ(found[0].Score, 1.3);
  Store many;
  for (int i = 0; i < 15; i++) many.Put(plain(fmt::format("agent://name-{}", i), 1, {"t"}));
  for (int limit : {0, -1}) {
    EXPECT_EQ(many.Lookup({.Tags = {"t"}, .Limit = limit}).size(), 10u);
    EXPECT_EQ(many.Search({.Query = "", .Limit = limit}).size(), 10u);
  }
  EXPECT_EQ(many.Lookup({.Tags = {"t"}, .Limit = 3}).size(), 3u);
  EXPECT_TRUE(many.Lookup({.Tags = {"t"}, .Namespace = "acme"}).empty());
}

TEST(NameStore, SimilarNamesNearestFirst) {
  Store s;
  s.Put(plain("agent://alpha", 1));
  s.Put(plain("agent://alpah", 1));
  s.Put(plain("agent://alphb", 1));
  s.Put(plain("agent://zzzzzzz", 1));
  auto sim = s.SimilarNames("agent://alpha", 3);
  ASSERT_EQ(sim.size(), 2u);
  EXPECT_EQ(sim[0].Name, "agent://alphb");
  EXPECT_EQ(sim[0].Distance, 1);
  EXPECT_EQ(sim[1].Name, "agent://alpah");
  EXPECT_EQ(sim[1].Distance, 2);
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3);
}

TEST(NameStore, GCWalksLifecycle) {
  auto now = std::chrono::system_clock::now();
  Store s([&] { return now; });
  NameRecord old = plain("agent://old-name", 1);
  old.RegisteredAt = FormatRFC3339(now - std::chrono::hours(24 * 41));
  old.ExpiresAt = FormatRFC3339(now - std::chrono::hours(24 * 40));
  s.Put(old);
  NameRecord stale = plain("agent://stale-name", 1);
  stale.RegisteredAt = FormatRFC3339(now - 2h);
  s.Put(stale);
  EXPECT_EQ(s.GC(), 2);
  EXPECT_EQ(s.GetIncludingExpired("agent://old-name")->State, "expired");
  EXPECT_EQ(s.Get("agent://stale-name")->State, "stale");
  for (std::string want : {"grace", "auction", "released"}) {
    s.GC();
    EXPECT_EQ(s.GetIncludingExpired("agent://old-name")->State, want);
  }
  EXPECT_EQ(s.GC(), 1);
  EXPECT_FALSE(s.GetIncludingExpired("agent://old-name"));
  EXPECT_TRUE(s.Get("agent://stale-name"));
  // A grace record waits until 30 days past expiry before its auction.
  Store fresh([&] { return now; });
  NameRecord recent = plain("agent://recent-name", 1);
  recent.RegisteredAt = FormatRFC3339(now - 48h);
  recent.ExpiresAt = FormatRFC3339(now - 24h);
  fresh.Put(recent);
  fresh.GC();
  fresh.GC();
  EXPECT_EQ(fresh.GC(), 0);
  EXPECT_EQ(fresh.GetIncludingExpired("agent://recent-name")->State, "grace");
}

// An unregistration holds off the owner's older records until the record it ended would have
// expired, and never another owner's registration of the freed name.
TEST(NameStore, UnregistrationLastsUntilTheRecordWouldHaveExpired) {
  auto now = std::chrono::system_clock::now();
  Store s([&] { return now; });
  NameRecord gone = plain("agent://gone-name", 4);
  ASSERT_TRUE(s.Put(plain("agent://gone-name", 2)));
  EXPECT_TRUE(s.PutUnregistration({gone, FormatRFC3339(now + 1h)}));
  EXPECT_FALSE(s.Get("agent://gone-name"));
  EXPECT_FALSE(s.PutUnregistration({gone, FormatRFC3339(now + 1h)}));
  NameRecord older = gone;
  older.Seq = 3;
  EXPECT_TRUE(s.Superseded(older));
  EXPECT_FALSE(s.Put(older));
  NameRecord stranger = plain("agent://gone-name", 1);
  stranger.OwnerID = "did:key:other";
  EXPECT_FALSE(s.Superseded(stranger));
  s.GC();
  EXPECT_TRUE(s.UnregistrationOf("agent://gone-name"));
  now += 2h;
  s.GC();
  EXPECT_FALSE(s.UnregistrationOf("agent://gone-name"));
  EXPECT_TRUE(s.Put(older));
}

// A full store lets a record of another owner go, an expired one first, else the one registered
// longest ago; the node's own records are never dropped.
TEST(NameStore, StaysAtItsLimitAndKeepsTheOwnersRecords) {
  Store s({}, 3);
  s.SetOwner("did:key:self");
  NameRecord own = plain("agent://own-name", 1);
  own.OwnerID = "did:key:self";
  own.RegisteredAt = testing::at(-100h);
  ASSERT_TRUE(s.Put(own));
  NameRecord old = plain("agent://old-name", 1);
  old.RegisteredAt = testing::at(-50h);
  NameRecord fresh = plain("agent://fresh-name", 1);
  NameRecord expired = plain("agent://expired-name", 1);
  expired.RegisteredAt = testing::at(-2h);
  expired.ExpiresAt = testing::at(-1h);
  ASSERT_TRUE(s.Put(old));
  ASSERT_TRUE(s.Put(expired));
  EXPECT_TRUE(s.Put(fresh));  // the expired record goes first
  EXPECT_FALSE(s.GetIncludingExpired("agent://expired-name"));
  EXPECT_TRUE(s.Put(plain("agent://next-name", 1)));  // then the oldest registration
  EXPECT_FALSE(s.Get("agent://old-name"));
  EXPECT_TRUE(s.Get("agent://own-name"));
  EXPECT_EQ(s.AllIncludingExpired().size(), 3u);
  // A store holding only the owner's records takes no stranger.
  Store mine({}, 1);
  mine.SetOwner("did:key:self");
  ASSERT_TRUE(mine.Put(own));
  EXPECT_FALSE(mine.Put(plain("agent://other-name", 1)));
  EXPECT_TRUE(mine.Get("agent://own-name"));
}

}  // namespace
}  // namespace velk::ans
