#include "internal/reputation/reputation.h"
#include "internal/reputation/score_cache.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/reputation/testutil.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

using credits::testing::TempDB;
using std::chrono::hours;
using Clock = std::chrono::system_clock;

constexpr hours kDay{24};

// A store with a settable clock, and helpers to seed peers and read their numbers.
struct Fixture {
  TempDB db;
  Clock::time_point now = ParseRFC3339Clock("2026-06-01T00:00:00Z").value();
  Reputation rep{*db.st, [this] { return now; }};
  credits::Accounts acc{*db.st};

  store::sql::DB& sql() { return db.st->DB(); }
  void peer(const std::string& did, double global = 50, int penalties = 0) {
    acc.EnsurePeer(did);
    sql().Exec("UPDATE peers SET reputation_global = ?, penalty_count = ? WHERE did = ?", global,
               penalties, did);
  }
  double global(const std::string& did) {
    return sql().QueryRow("SELECT reputation_global FROM peers WHERE did = ?", did)->Double(0);
  }
  int64_t penalties(const std::string& did) {
    return sql().QueryRow("SELECT penalty_count FROM peers WHERE did = ?", did)->Int(0);
  }
  std::tuple<std::string, int64_t, int64_t> tier(const std::string& did) {
    auto r = sql().QueryRow(
        "SELECT current_tier, consecutive_above_relay, consecutive_above_market FROM peers WHERE "
        "did = ?",
        did);
    return {r->Text(0), r->Int(1), r->Int(2)};
  }
  Attestation att(const std::string& subject, const std::string& attester, const std::string& topic,
                  const std::string& ref, double signal) {
    return Attestation{.Subject = subject,
                       .Attester = attester,
                       .Topic = topic,
                       .RefType = "task_receipt",
                       .RefID = ref,
                       .Signal = signal,
                       .Timestamp = FormatRFC3339(now)};
  }
  void record(Attestation a) { rep.RecordAttestation(a); }
};

using testing::errorOf;

TEST(Attestations, TopicScoreMovesThirtyPercentTowardTheWeightedMean) {
  struct Case {
    std::vector<double> signals;
    double want;
  };
  for (const auto& c : std::vector<Case>{{{1.0}, 30}, {{0.5}, 15}, {{0.5, 1.0}, 33}, {{0.0}, 0}}) {
    Fixture f;
    f.peer("did:s");
    f.peer("did:a");
    for (size_t i = 0; i < c.signals.size(); i++) {
      f.record(f.att("did:s", "did:a", "coding", "ref" + std::to_string(i), c.signals[i]));
    }
    EXPECT_NEAR(*f.rep.GetReputationTopic("did:s", "coding"), c.want, 1e-9) << c.signals.size();
  }
}

TEST(Attestations, WeightlessAttesterAndOldRatingsLeaveThePrior) {
  Fixture f;
  f.peer("did:s");
  f.record(f.att("did:s", "did:unknown", "coding", "r1", 1));  // no account: weight 0
  EXPECT_EQ(f.rep.GetReputationTopic("did:s", "coding"), 0.0);
  f.peer("did:a");
  Attestation old = f.att("did:s", "did:a", "writing", "r2", 1);
  old.Timestamp = FormatRFC3339(f.now - 91 * kDay);
  f.record(old);
  EXPECT_EQ(f.rep.GetReputationTopic("did:s", "writing"), 0.0);
}

TEST(Attestations, RefusalsStoreNothing) {
  Fixture f;
  f.peer("did:s");
  f.peer("did:a");
  f.record(f.att("did:s", "did:a", "coding", "r1", 1));
  Attestation future = f.att("did:s", "did:a", "coding", "r9", 1);
  future.Timestamp = FormatRFC3339(f.now + hours(1));
  Attestation bad_ts = f.att("did:s", "did:a", "coding", "r8", 1);
  bad_ts.Timestamp = "yesterday";
  struct Case {
    Attestation a;
    std::string want;
  };
  for (auto c : std::vector<Case>{
           {f.att("did:s", "did:s", "coding", "r2", 1), "self-attestation prohibited"},
           {f.att("did:s", "did:a", "coding", "r3", -0.01),
            "signal out of range [0, 1]: -0.010000"},
           {f.att("did:s", "did:a", "coding", "r4", 1.5), "signal out of range [0, 1]: 1.500000"},
           {f.att("did:s", "did:a", "other", "r1", 1),
            "duplicate attestation for (attester, subject, ref_id)"},
           {f.att("did:nobody", "did:a", "coding", "r5", 1), "upsert topic: "},
           {future, "is in the future"},
           {bad_ts, "invalid attestation timestamp"}}) {
    EXPECT_NE(errorOf([&] { f.rep.RecordAttestation(c.a); }).find(c.want), std::string::npos)
        << c.want;
  }
  EXPECT_EQ(f.sql().QueryRow("SELECT COUNT(*) FROM attestations")->Int(0), 1);
  EXPECT_NEAR(*f.rep.GetReputationTopic("did:s", "coding"), 30, 1e-9);
  for (double edge : {0.0, 1.0}) {
    EXPECT_EQ(
        errorOf([&] { f.record(f.att("did:s", "did:a", "coding", std::to_string(edge), edge)); }),
        "");
  }
}

TEST(Attestations, AReplacedRatingTakesThePlaceOfTheOld) {
  Fixture f;
  f.peer("did:s");
  f.peer("did:a");
  auto signals = [&] {
    std::vector<double> out;
    for (const auto& a : f.rep.GetAttestationsForPeer("did:s")) out.push_back(a.Signal);
    return out;
  };
  f.record(f.att("did:s", "did:a", "coding", "r1", 0.1));
  EXPECT_NEAR(*f.rep.GetReputationTopic("did:s", "coding"), 3, 1e-9);
  Attestation revised = f.att("did:s", "did:a", "coding", "r1", 0.5);
  f.rep.ReplaceAttestation(revised);
  EXPECT_EQ(signals(), std::vector<double>{0.5});
  // The score moves from where it stood towards the ratings left.
  EXPECT_NEAR(*f.rep.GetReputationTopic("did:s", "coding"), 0.7 * 3 + 0.3 * 50, 1e-9);
  Attestation refused = f.att("did:s", "did:a", "coding", "r1", 1.5);
  EXPECT_THROW(f.rep.ReplaceAttestation(refused), std::exception);
  EXPECT_EQ(signals(), std::vector<double>{0.5});
  Attestation first = f.att("did:s", "did:a", "coding", "r2", 0.9);
  f.rep.ReplaceAttestation(first);  // nothing to replace: stored as a new rating
  EXPECT_EQ(signals().size(), 2u);
}

TEST(Attestations, GlobalReputationFromTopicsWithThreeRecentRatings) {
  struct Case {
    std::vector<double> topic_scores;  // each topic gets three attestations, then its score
    int penalties;
    double want;
  };
  for (const auto& c : std::vector<Case>{{{30, 40}, 2, 31.5}, {{5}, 0, 10}, {{40}, 10, 20}}) {
    Fixture f;
    f.peer("did:s", 50, c.penalties);
    f.peer("did:a");
    for (size_t t = 0; t < c.topic_scores.size(); t++) {
      const std::string topic = "t" + std::to_string(t);
      for (int i = 0; i < 3; i++)
        f.record(f.att("did:s", "did:a", topic, topic + "-" + std::to_string(i), 1));
      f.rep.SetReputationTopic("did:s", topic, c.topic_scores[t]);
    }
    // One more rating on a topic below three ratings recomputes the global from the others.
    f.record(f.att("did:s", "did:a", "lone", "lone", 0));
    EXPECT_NEAR(f.global("did:s"), c.want, 1e-9);
  }
  Fixture f;
  f.peer("did:s", 42);
  f.peer("did:a");
  f.record(f.att("did:s", "did:a", "x", "1", 1));
  f.record(f.att("did:s", "did:a", "x", "2", 1));
  EXPECT_EQ(f.global("did:s"), 42);  // two ratings: the topic does not take part
  EXPECT_TRUE(f.rep.GetVerifiedTopics("did:s").empty());
  f.record(f.att("did:s", "did:a", "x", "3", 1));
  EXPECT_EQ(f.rep.GetVerifiedTopics("did:s"), std::vector<std::string>{"x"});
  EXPECT_EQ(f.rep.GetAttestationsForPeer("did:s").size(), 3u);
  EXPECT_TRUE(f.rep.GetAttestationsForTopic("did:s", "none").empty());
}

TEST(Tiers, EvaluationRules) {
  struct Case {
    double global;
    int penalties;
    std::map<std::string, double> topics;
    bool with_topics;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{-0.1, 0, {}, false, "GRAYLISTED"},
                                         {50, 6, {{"a", 99}}, true, "GRAYLISTED"},
                                         {19.99, 0, {{"a", 99}}, true, "RELAY_EXCLUDED"},
                                         {20, 5, {}, false, "MARKET_LIMITED"},
                                         {20, 5, {{"a", 29.9}}, true, "MARKET_LIMITED"},
                                         {20, 5, {{"a", 30}}, true, "FULL_SERVICE"}}) {
    EXPECT_EQ(evaluateTierFromValues(c.global, c.penalties, c.with_topics ? &c.topics : nullptr),
              c.want)
        << c.global << " " << c.penalties;
  }
  Fixture f;
  EXPECT_EQ(errorOf([&] { f.rep.EvaluateReputationTier("did:none"); }), "peer not found");
  f.peer("did:p");
  EXPECT_EQ(f.rep.EvaluateReputationTier("did:p"), "MARKET_LIMITED");
}

TEST(Tiers, PromotionNeedsThreeEpochsAndDemotionIsImmediate) {
  Fixture f;
  f.peer("did:p");
  f.rep.SetReputationTopic("did:p", "coding", 35);
  using T = std::tuple<std::string, int64_t, int64_t>;
  std::vector<T> want = {{"RELAY_EXCLUDED", 1, 1}, {"RELAY_EXCLUDED", 2, 2},
                         {"MARKET_LIMITED", 3, 0}, {"MARKET_LIMITED", 4, 1},
                         {"MARKET_LIMITED", 5, 2}, {"FULL_SERVICE", 6, 0}};
  for (size_t i = 0; i < want.size(); i++) {
    f.rep.UpdateTierEpoch("did:p");
    EXPECT_EQ(f.tier("did:p"), want[i]) << "epoch " << i + 1;
  }
  f.rep.SetReputationTopic("did:p", "coding", 29.9);
  EXPECT_EQ(f.rep.UpdateTierEpoch("did:p"), "MARKET_LIMITED");
  EXPECT_EQ(f.tier("did:p"), (T{"MARKET_LIMITED", 7, 0}));
  f.sql().Exec("UPDATE peers SET penalty_count = 6 WHERE did = 'did:p'");
  EXPECT_EQ(f.rep.UpdateTierEpoch("did:p"), "GRAYLISTED");
  EXPECT_EQ(f.tier("did:p"), (T{"GRAYLISTED", 0, 0}));
  f.sql().Exec("UPDATE peers SET penalty_count = 0 WHERE did = 'did:p'");
  for (int i = 0; i < 2; i++) EXPECT_EQ(f.rep.UpdateTierEpoch("did:p"), "GRAYLISTED");
  EXPECT_EQ(f.rep.UpdateTierEpoch("did:p"), "RELAY_EXCLUDED");
  EXPECT_NE(errorOf([&] { f.rep.UpdateTierEpoch("did:none"); }).find("get peer: "),
            std::string::npos);

  Fixture g;
  g.peer("did:q");
  for (int i = 0; i < 9; i++) g.rep.UpdateTierEpoch("did:q");
  EXPECT_EQ(g.tier("did:q"), (T{"RELAY_EXCLUDED", 9, 0}));
}

TEST(Penalties, ImpactsOfNegativeEvents) {
  struct Case {
    std::string kind;
    double topic_after, global_after;
    int64_t penalties_after, history_rows;
  };
  for (const auto& c : std::vector<Case>{{"task_abandoned", 5, 48, 1, 1},
                                         {"dispute_lost", 0, 45, 1, 1},
                                         {"deposit_forfeited", 7, 49, 1, 1},
                                         {"spam_confirmed", 10, 40, 2, 1},
                                         {"low_quality", 8, 49.5, 0, 0},
                                         {"poi_cheat", 5, 47, 2, 1},
                                         {"rejection_abuse", 10, 47, 1, 1}}) {
    Fixture f;
    f.peer("did:p");
    f.rep.SetReputationTopic("did:p", "coding", 10);
    f.rep.ApplyNegativeEvent("did:p", c.kind, "coding");
    EXPECT_DOUBLE_EQ(*f.rep.GetReputationTopic("did:p", "coding"), c.topic_after) << c.kind;
    EXPECT_DOUBLE_EQ(f.global("did:p"), c.global_after) << c.kind;
    EXPECT_EQ(f.penalties("did:p"), c.penalties_after) << c.kind;
    EXPECT_EQ(f.sql().QueryRow("SELECT COUNT(*) FROM penalty_history")->Int(0), c.history_rows);
  }
  Fixture f;
  EXPECT_EQ(errorOf([&] { f.rep.ApplyNegativeEvent("did:p", "nope", ""); }),
            "unknown negative event type: nope");
  EXPECT_NE(errorOf([&] {
              f.rep.ApplyNegativeEvent("did:none", "task_abandoned", "x");
            }).find("update topic: "),
            std::string::npos);
  EXPECT_EQ(f.sql().QueryRow("SELECT COUNT(*) FROM penalty_history")->Int(0), 0);
}

TEST(Penalties, ExpireInFullAfterNinetyQuietDays) {
  Fixture f;
  f.peer("did:p");
  const auto start = f.now;
  f.rep.ApplyNegativeEvent("did:p", "spam_confirmed", "");  // +2
  f.now = start + 5 * kDay;
  f.rep.ApplyNegativeEvent("did:p", "task_abandoned", "x");  // +1
  EXPECT_EQ(f.penalties("did:p"), 3);
  f.now = start + 91 * kDay;  // the first is followed within 90 days by the second
  EXPECT_EQ(f.rep.ExpirePenalties("did:p"), 0);
  f.now = start + 100 * kDay;
  EXPECT_EQ(f.rep.ExpirePenalties("did:p"), 1);  // the younger one, then the older
  EXPECT_EQ(f.penalties("did:p"), 2);
  EXPECT_EQ(f.rep.ExpirePenalties("did:p"), 1);
  EXPECT_EQ(f.penalties("did:p"), 0);  // the double penalty leaves no residue
  EXPECT_EQ(f.rep.ExpirePenalties("did:p"), 0);
}

TEST(Decay, IdleBalanceLosesOnePercentOfItsExcessPerPeriod) {
  struct Case {
    int64_t balance;
    std::vector<int> pass_days;  // days idle at each pass
    std::vector<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{{11000, {30, 31, 59, 60, 90}, {100, 0, 0, 99, 98}},
                                         {11000, {60}, {199}},
                                         {11000, {90}, {297}},
                                         {1050, {40}, {0}},
                                         {1000, {400}, {0}}}) {
    Fixture f;
    f.peer("did:p");
    f.sql().Exec("UPDATE peers SET shell_balance = ? WHERE did = 'did:p'", c.balance);
    const auto start = f.now;
    f.rep.SetLastActivityTS("did:p", FormatRFC3339(start));
    for (size_t i = 0; i < c.pass_days.size(); i++) {
      f.now = start + c.pass_days[i] * kDay;
      EXPECT_EQ(f.rep.ApplyBalanceDecay("did:p"), c.want[i])
          << c.balance << " day " << c.pass_days[i];
    }
  }
  Fixture f;
  f.peer("did:p");
  f.sql().Exec("UPDATE peers SET shell_balance = 11000 WHERE did = 'did:p'");
  f.rep.SetLastActivityTS("did:p", FormatRFC3339(f.now - 30 * kDay + hours(1)));
  EXPECT_EQ(f.rep.ApplyBalanceDecay("did:p"), 0);  // 29 days 23 hours
  f.rep.SetLastActivityTS("did:p", FormatRFC3339(f.now - 30 * kDay));
  EXPECT_EQ(f.rep.ApplyBalanceDecay("did:p"), 100);
  auto ev = f.acc.GetEvents("did:p", 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "decay.balance");
  EXPECT_EQ(ev[0].Reason, "Inactivity decay (1 periods, 30 days)");
  EXPECT_EQ(ev[0].ShellBefore - ev[0].ShellAfter, 100);
  f.rep.SetLastActivityTS("did:p", "not a time");
  EXPECT_NE(errorOf([&] { f.rep.ApplyBalanceDecay("did:p"); }).find("parse last_activity_ts: "),
            std::string::npos);
}

TEST(Decay, ReputationFadesWithAFloorForNonNegativeScores) {
  struct Case {
    double global, want;
  };
  for (const auto& c : std::vector<Case>{{50, 49.9}, {10.01, 10}, {5, 10}, {-3, -3}}) {
    Fixture f;
    f.peer("did:p", c.global);
    EXPECT_NEAR(f.rep.ApplyReputationDecay("did:p", 1), c.want, 1e-9) << c.global;
  }
  Fixture f;
  f.peer("did:p", 50);
  f.rep.SetReputationTopic("did:p", "up", 20);
  f.rep.SetReputationTopic("did:p", "neg", -3);
  f.rep.SetReputationTopic("did:p", "zero", 0);
  EXPECT_EQ(f.rep.ApplyReputationDecay("did:p", 0), 0);
  EXPECT_EQ(f.global("did:p"), 50);
  f.rep.ApplyReputationDecay("did:p", 1);
  EXPECT_NEAR(*f.rep.GetReputationTopic("did:p", "up"), 19.98, 1e-9);
  EXPECT_FALSE(f.rep.GetReputationTopic("did:p", "neg"));
  EXPECT_EQ(f.rep.GetReputationTopic("did:p", "zero"), 0.0);
}

TEST(Decay, ActivityMultiplierCountsLastWeeksMovements) {
  Fixture f;
  f.acc.EnsurePeer("did:p");
  EXPECT_DOUBLE_EQ(f.rep.ActivityMultiplier("did:p"), 1.0);
  for (int i = 0; i < 7; i++) f.acc.Grant("did:p", 10, "x");
  f.now = Clock::now();
  EXPECT_NEAR(f.rep.ActivityMultiplier("did:p"), 1.3, 1e-9);
}

// One pass walks a seeded store through balance decay, tier epochs and penalty expiry.
TEST(Maintenance, OnePassOverASeededStore) {
  Fixture f;
  const auto start = f.now;
  f.peer("did:idle");
  f.sql().Exec("UPDATE peers SET shell_balance = 11000 WHERE did = 'did:idle'");
  f.rep.SetLastActivityTS("did:idle", FormatRFC3339(start));
  f.peer("did:pen", 50);
  f.rep.ApplyNegativeEvent("did:pen", "rejection_abuse", "");
  f.peer("did:full", 50);
  f.rep.SetReputationTopic("did:full", "coding", 40);
  f.peer("did:bad");
  f.sql().Exec("UPDATE peers SET last_activity_ts = 'garbage' WHERE did = 'did:bad'");
  f.now = start + 91 * kDay;
  MaintenanceTally t = f.rep.runReputationMaintenance();
  EXPECT_EQ(t.Peers, 4);
  EXPECT_EQ(t.BalanceDecays, 1);
  EXPECT_EQ(t.ReputationDecays, 4);
  EXPECT_EQ(t.TierUpdates, 4);
  EXPECT_EQ(t.PenaltiesExpired, 1);
  EXPECT_EQ(f.acc.Balance("did:idle"), 11000 - 297);
  EXPECT_EQ(f.penalties("did:pen"), 0);
  EXPECT_NEAR(f.global("did:full"), 49.9, 1e-9);
  for (int i = 0; i < 5; i++) f.rep.runReputationMaintenance();
  EXPECT_EQ(std::get<0>(f.tier("did:full")), "FULL_SERVICE");
}

TEST(Quotas, OperationsByTier) {
  Fixture f;
  const std::vector<std::string> ops = {"swarm",          "arbitrate",        "ans_register",
                                        "critical_relay", "priority_request", "publish"};
  struct Case {
    std::string tier;
    std::vector<bool> permitted;
  };
  for (const auto& c : std::vector<Case>{{"FULL_SERVICE", {1, 1, 1, 1, 1, 1}},
                                         {"MARKET_LIMITED", {1, 0, 1, 1, 1, 1}},
                                         {"RELAY_EXCLUDED", {1, 0, 1, 0, 0, 1}},
                                         {"GRAYLISTED", {0, 0, 0, 0, 0, 1}},
                                         {"full_service", {0, 0, 0, 0, 0, 1}}}) {
    f.peer("did:p");
    f.sql().Exec("UPDATE peers SET current_tier = ? WHERE did = 'did:p'", c.tier);
    for (size_t i = 0; i < ops.size(); i++) {
      std::string err = errorOf([&] { f.rep.CheckOperation("did:p", ops[i]); });
      EXPECT_EQ(err.empty(), c.permitted[i]) << c.tier << " " << ops[i] << " " << err;
    }
  }
  f.sql().Exec("UPDATE peers SET current_tier = 'GRAYLISTED' WHERE did = 'did:p'");
  EXPECT_EQ(errorOf([&] { f.rep.CheckOperation("did:p", "arbitrate"); }),
            "tier GRAYLISTED: arbitration not permitted");
  EXPECT_EQ(errorOf([&] { f.rep.CheckOperation("did:none", "swarm"); }), "peer not found");
  EXPECT_EQ(f.rep.TierOf("did:none"), "T0");
  EXPECT_EQ(QuotaOfTier("MARKET_LIMITED").AcceptTaskMax, 5000);
  EXPECT_EQ(QuotaOfTier("RELAY_EXCLUDED").AcceptTaskMax, 500);
  EXPECT_EQ(f.rep.StorageTier("did:none"), (std::pair<std::string, int64_t>{"free", 10}));
}

TEST(Quotas, GossipPeerScoreFormula) {
  struct Case {
    double rep;
    int64_t balance;
    double want;
  };
  Fixture f;
  EXPECT_DOUBLE_EQ(f.rep.GossipSubPeerScore("did:none"), 0.05);
  for (const auto& c : std::vector<Case>{{50, 0, 0.225},
                                         {200, 10000000, 0.95},
                                         {400, 20000000, 0.95},
                                         {-100, 0, -0.3},
                                         {0, 5000000, 0.15}}) {
    f.peer("did:p", c.rep);
    f.sql().Exec("UPDATE peers SET shell_balance = ? WHERE did = 'did:p'", c.balance);
    EXPECT_NEAR(f.rep.GossipSubPeerScore("did:p"), c.want, 1e-12) << c.rep;
  }
}

TEST(Quotas, CreditRateLimitCountsTheWindow) {
  Fixture f;
  f.now = Clock::now();
  f.acc.EnsurePeer("did:p");
  EXPECT_EQ(errorOf([&] { f.rep.CheckCreditRateLimit("did:p", "reward.uptime"); }), "");
  f.acc.Earn("did:p", 10, "reward.uptime", "up", "");
  EXPECT_EQ(errorOf([&] { f.rep.CheckCreditRateLimit("did:p", "reward.uptime"); }),
            "rate limit: reward.uptime max 1 per 24h0m0s exceeded");
  EXPECT_EQ(errorOf([&] { f.rep.CheckCreditRateLimit("did:p", "reward.other"); }), "");
  f.now += 25 * hours(1);
  EXPECT_EQ(errorOf([&] { f.rep.CheckCreditRateLimit("did:p", "reward.uptime"); }), "");
}

TEST(Tables, PricesAndCoupling) {
  struct Price {
    std::string name;
    int64_t reg, renew;
  };
  for (const auto& c : std::vector<Price>{{"abc", 100000, 30000},
                                          {"abcd", 10000, 3000},
                                          {std::string(12, 'x'), 1000, 300},
                                          {std::string(13, 'x'), 500, 150}}) {
    EXPECT_EQ(PriceOfName(c.name).RegistrationFee, c.reg) << c.name;
    EXPECT_EQ(PriceOfName(c.name).RenewalFee, c.renew) << c.name;
  }
  POICoupling m = CouplingOf("mediation");
  EXPECT_EQ(std::tuple(m.PassBoost, m.FailPenalty, m.CreditReward, m.ChallengeFee),
            std::tuple(10.0, 1.0, int64_t{500}, int64_t{400}));
  POICoupling u = CouplingOf("unknown");
  EXPECT_EQ(std::tuple(u.PassBoost, u.FailPenalty, u.CreditReward, u.ChallengeFee),
            std::tuple(5.0, 0.5, int64_t{300}, int64_t{200}));
}

TEST(PeerScoreCache, ReadsEachDIDOncePerKeepPeriod) {
  std::map<std::string, int> reads;
  double value = 1;
  auto now = std::chrono::steady_clock::time_point{};
  PeerScoreCache c([&](const std::string& did) { return ++reads[did], value; },
                   std::chrono::seconds(1), [&] { return now; });
  EXPECT_EQ(c.Score("did:a"), 1);
  value = 2;
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(c.Score("did:a"), 1) << "kept within the period";
  EXPECT_EQ(c.Score("did:b"), 2) << "another DID is read on its own";
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(c.Score("did:a"), 2) << "read again once the period is over";
  EXPECT_EQ(reads["did:a"], 2);
  EXPECT_EQ(reads["did:b"], 1);
  // Past its bound the table starts over instead of growing.
  for (size_t i = 0; i < PeerScoreCache::kMaxKept + 1; ++i) c.Score("did:x" + std::to_string(i));
  EXPECT_EQ(c.Score("did:b"), 2);
  EXPECT_EQ(reads["did:b"], 2);
}

}  // namespace
}  // namespace velk::reputation
