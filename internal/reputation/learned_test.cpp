#include "internal/reputation/learned.h"

#include <gtest/gtest.h>

#include "internal/credits/testutil.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

using credits::testing::TempDB;

TEST(LearnedReward, SignalsAndScores) {
  RewardInputs full{.TaskState = "accepted",
                    .CiteCount = 20,
                    .ShareBPS = 10000,
                    .LatencyMs = 500,
                    .MedianLatencyMs = 500,
                    .DistinctVerifiers = 3};
  RewardSignals s = ComputeRewardSignals(full);
  EXPECT_EQ(std::tuple(s.Accept, s.Cite, s.Payout, s.Latency, s.Verifier),
            std::tuple(1.0, 1.0, 1.0, 0.0, 1.0));
  EXPECT_NEAR(ComputeRewardScore(s, {}, full), 0.85, 1e-12);
  RewardInputs penalised = full;
  penalised.RejectedAsEvidenceFailed = true;
  penalised.RecentPenaltyRows = 2;
  EXPECT_NEAR(ComputeRewardScore(s, {}, penalised), 0.15, 1e-12);
  RewardInputs rejected{.TaskState = "rejected", .RecentPenaltyRows = 9};
  EXPECT_EQ(ComputeRewardScore(ComputeRewardSignals(rejected), {}, rejected), 0);
  EXPECT_DOUBLE_EQ(
      ComputeRewardSignals({.TaskState = "open", .LatencyMs = 250, .MedianLatencyMs = 1000})
          .Latency,
      0.75);
  EXPECT_DOUBLE_EQ(ComputeRewardSignals({.TaskState = "open"}).Accept, 0.5);

  TempDB db;
  Learned l(*db.st);
  EXPECT_EQ(l.UpsertNLAgentReward("did:a", "t1", "", "", full, {}).WeightsVersion, 1);
  NLWeights v2{2, 1, 0, 0, 0, 0};
  EXPECT_EQ(l.UpsertNLAgentReward("did:a", "t1", "cid", "worker", full, v2).WeightsVersion, 2);
  auto got = l.GetNLAgentReward("did:a", "t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->WeightsVersion, 2);
  EXPECT_DOUBLE_EQ(got->RewardScore, 1.0);
  EXPECT_EQ(got->Role, "worker");
  EXPECT_EQ(
      got->SignalsJSON,
      R"({"cite_count":20,"distinct_verifiers":3,"latency_ms":500,"median_latency_ms":500,"recent_penalty_rows":0,"rejected_evidence_fail":false,"share_bps":10000})");
  EXPECT_FALSE(l.GetNLAgentReward("did:a", "t2"));
  EXPECT_EQ(l.WindowedRewardAvg("did:a", std::chrono::hours(1)),
            (std::pair<double, int64_t>{1.0, 1}));
  EXPECT_EQ(l.WindowedRewardAvg("did:b", std::chrono::hours(1)),
            (std::pair<double, int64_t>{0, 0}));
  EXPECT_ANY_THROW(l.UpsertNLAgentReward("", "t1", "", "", full, {}));
}

TEST(LearnedReputation, SmoothedMeanPerDomain) {
  TempDB db;
  Learned l(*db.st);
  EXPECT_NEAR(l.UpdateNLReputation("did:a", "coding", 1.7).Score, 6.0 / 11, 1e-12);
  EXPECT_NEAR(l.UpdateNLReputation("did:b", "coding", -0.2).Score, 5.0 / 11, 1e-12);
  NLReputation r = l.UpdateNLReputation("did:a", "coding", 0.5);
  EXPECT_EQ(r.Count, 2);
  EXPECT_NEAR(r.Score, 6.5 / 12, 1e-12);
  l.UpdateNLReputation("did:a", "writing", 0);
  auto list = l.ListNLReputationsByDID("did:a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Domain, "coding");
  EXPECT_FALSE(l.GetNLReputation("did:a", "none"));
  EXPECT_ANY_THROW(l.UpdateNLReputation("did:a", "", 1));
}

TEST(LearnedUplift, ScoresIdsAndDeduplication) {
  EXPECT_EQ(upliftEventID("p", "c", "t", "x").size(), 32u);
  EXPECT_EQ(upliftEventID("p", "c", "t", "x"), upliftEventID("p", "c", "t", "x"));
  EXPECT_NE(upliftEventID("p", "c", "t", "x"), upliftEventID("p", "c", "t", "y"));
  TempDB db;
  Learned l(*db.st);
  struct Case {
    double ratio;
    double want;
  };
  for (const auto& c : std::vector<Case>{{0.5, 0.85}, {0, 0.7}, {-1, 0.7}, {2, 0.7}}) {
    auto e =
        l.RecordUpliftEvent({"did:p", "did:c", "t", std::to_string(c.ratio), true, c.ratio, true});
    ASSERT_TRUE(e);
    EXPECT_NEAR(e->UpliftScore, c.want, 1e-12) << c.ratio;
  }
  EXPECT_FALSE(l.RecordUpliftEvent({"did:p", "did:p", "t", "x", true, 0, false}));
  l.RecordUpliftEvent({"did:p", "did:c", "t", "0.500000", false, 0, false});  // a repeat
  l.RecordUpliftEvent({"did:p", "did:d", "t", "z", false, 0, false});
  auto list = l.ListUpliftEventsByProvider("did:p", 0);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(l.CountDistinctConsumersForProvider("did:p"), 2);
  EXPECT_ANY_THROW(l.RecordUpliftEvent({"did:p", "", "t", "x", true, 0, false}));
}

}  // namespace
}  // namespace velk::reputation
