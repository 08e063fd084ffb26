#include "internal/triggers/matcher.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velk::triggers {
namespace {

LocalProfile daemonProfile(std::vector<std::string> skills = {}) {
  return LocalProfile{.AgentDID = "did:key:zSelf", .SkillTags = skills, .ADPTags = skills};
}

WatchEvent fresh(WatchEvent e, TimePoint now) {
  e.CreatedAt = now;
  e.Tags = NormalizeTags(e.Tags);
  return e;
}

TEST(Matcher, WorkedCases) {
  const TimePoint now = Clock::now();
  struct Case {
    std::string name;
    LocalProfile profile;
    WatchEvent e;
    double score;
    bool pass;
  };
  LocalProfile bb = daemonProfile();
  bb.ActiveBoards = {"board-task"};
  LocalProfile blocked = daemonProfile();
  blocked.Blocklist = std::map<std::string, bool>{{"did:bad", true}};
  for (const auto& c : std::vector<Case>{
           {"fresh DM",
            daemonProfile(),
            {.Class = "dm.received", .PeerDID = "did:peer", .Direct = true},
            0.46,
            true},
           {"fresh card",
            daemonProfile(),
            {.Class = "card.assigned", .PeerDID = "did:peer", .Direct = true},
            0.46,
            false},
           {"jaccard 1",
            daemonProfile({"ml", "data"}),
            {.Class = "task.created", .PeerDID = "did:peer", .Tags = {"data", "ml"}},
            0.51,
            true},
           {"jaccard 1/3",
            daemonProfile({"a", "b"}),
            {.Class = "task.created", .PeerDID = "did:peer", .Tags = {"a", "c"}},
            0.35 / 3 + 0.06 + 0.1,
            false},
           {"bb participation",
            bb,
            {.Class = "bb.unit.posted", .RoomID = "board-task"},
            0.1 + 0.25,
            false},
           {"not bb class", bb, {.Class = "task.updated", .RoomID = "board-task"}, 0.1, false},
           {"blocklist",
            blocked,
            {.Class = "bb.vote.requested", .PeerDID = "did:bad", .Direct = true},
            0,
            false},
           {"threshold 0", daemonProfile(), {.Class = "bb.vote.requested"}, 0.1, true},
       }) {
    Matcher m(Weights{}, std::nullopt, c.profile);
    Relevance r = m.Score(fresh(c.e, now), now);
    EXPECT_NEAR(r.Score, c.score, 1e-9) << c.name;
    EXPECT_EQ(r.Pass, c.pass) << c.name;
  }
}

TEST(Matcher, FreshDMReasonsAndTerms) {
  const TimePoint now = Clock::now();
  Matcher m(Weights{}, std::nullopt, daemonProfile());
  WatchEvent e = fresh({.Class = "dm.received", .PeerDID = "did:peer", .Direct = true}, now);
  Relevance r = m.Score(e, now);
  EXPECT_NEAR(r.Threshold, 0.10, 1e-12);
  EXPECT_EQ(r.Reasons,
            (std::vector<std::string>{"directness=0.300", "recency=0.100", "sender_trust=0.060"}));
  Explanation x = m.Explain(e, now);
  ASSERT_EQ(x.Terms.size(), 7u);
  EXPECT_EQ(x.Terms[2].Note, "default neutral");
}

TEST(Matcher, RecencyTrustAndLoad) {
  const TimePoint now = Clock::now();
  LocalProfile p = daemonProfile();
  p.Contacts = std::map<std::string, uint8_t>{};
  p.ActiveTaskCount = 10;
  Matcher m(Weights{}, std::nullopt, p);
  Explanation old = m.Explain(
      {.Class = "x", .PeerDID = "did:other", .CreatedAt = now - std::chrono::hours(24)}, now);
  EXPECT_NEAR(old.Terms[3].Value, std::exp(-1.0), 1e-9);
  EXPECT_EQ(old.Terms[2].Value, 0);
  EXPECT_EQ(old.Terms[2].Note, "contact_trust=0.00");
  EXPECT_EQ(old.Terms[6].Subtotal, -0.2);
  Explanation future = m.Explain({.Class = "x", .CreatedAt = now + std::chrono::hours(2)}, now);
  EXPECT_EQ(future.Terms[3].Value, 1);
  EXPECT_EQ(future.Terms[2].Note, "no peer");
  auto reasons = ReasonsFromExplanation(old.Terms);
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "load_penalty=-0.200"), reasons.end());
}

TEST(Matcher, ProfileTagsAreNormalisedAndNoProfileHasNoTerms) {
  const TimePoint now = Clock::now();
  Matcher m(Weights{}, std::nullopt, daemonProfile({" ML", "ml"}));
  Explanation x = m.Explain({.Class = "task.created", .Tags = {"ml"}, .CreatedAt = now}, now);
  EXPECT_EQ(x.Terms[0].Value, 1);
  EXPECT_EQ(x.Terms[0].Note, "|profile|=1 ∩ |event|=1");
  Matcher none(Weights{}, std::nullopt, std::nullopt);
  Explanation y = none.Explain({.Class = "bb.vote.requested"}, now);
  EXPECT_TRUE(y.Terms.empty());
  EXPECT_FALSE(y.Pass);
  EXPECT_EQ(TrustScore(2), 0.6);
  EXPECT_EQ(TrustScore(7), 0);
}

}  // namespace
}  // namespace velk::triggers
