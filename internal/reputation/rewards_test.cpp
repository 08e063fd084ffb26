#include "internal/reputation/rewards.h"

#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/reputation/testutil.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

using credits::testing::TempDB;
using std::chrono::hours;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

struct RewardsFixture {
  TempDB db;
  Clock::time_point now = ParseRFC3339Clock("2026-06-02T12:00:00Z").value();
  Rewards rw{*db.st, [this] { return now; }};
  credits::Accounts acc{*db.st};

  RelayReceipt relay(const std::string& origin, const std::string& hash,
                     const std::string& type = "direct", int64_t priority = 1) {
    return RelayReceipt{.RelayType = type,
                        .Beneficiary = "did:b",
                        .Origin = origin,
                        .Recipient = "did:r",
                        .MessageHash = hash,
                        .Priority = priority,
                        .Hops = 1};
  }
  int64_t pendingTotal(const std::string& did) { return rw.GetPendingRewards(did).TotalPending; }
};

using testing::errorOf;

TEST(RelayReward, AmountsByTypePriorityAndDiversity) {
  struct Case {
    std::string type;
    int64_t priority, hops;
    double diversity;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{"direct", 1, 1, 1, 20},
                                         {"direct", 2, 1, 1, 30},
                                         {"direct", 3, 1, 1, 40},
                                         {"gossip", 2, 1, 1, 15},
                                         {"", 3, 1, 1, 20},
                                         {"multihop", 2, 7, 1, 180},
                                         {"multihop", 3, 6, 1, 240},
                                         {"multihop", 1, 0, 1, 0},
                                         {"critical", 3, 1, 1, 100},
                                         {"critical", 1, 1, 9, 400},
                                         {"multihop", 3, 4, 2, 400},
                                         {"direct", 1, 1, 0.5, 10}}) {
    EXPECT_EQ(CalculateRelayReward(c.type, c.priority, c.hops, c.diversity), c.want)
        << c.type << " " << c.priority;
  }
}

TEST(RelayReceipts, DiversitySelfDealingDuplicatesAndShares) {
  RewardsFixture f;
  std::vector<int64_t> got;
  for (int i = 0; i < 5; i++) {
    RelayReceipt r = f.relay("did:o", "h" + std::to_string(i));
    f.rw.RecordRelayReceipt(r);
    got.push_back(r.Effective);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{20, 20, 10, 7, 6}));
  EXPECT_EQ(f.pendingTotal("did:b"), 63);
  struct Case {
    RelayReceipt r;
    std::string want;
  };
  RelayReceipt to_self = f.relay("did:o", "x1");
  to_self.Recipient = "did:b";
  for (auto c : std::vector<Case>{
           {f.relay("did:b", "x0"), "relay: self-relay rejected (origin/recipient = beneficiary)"},
           {to_self, "relay: self-relay rejected (origin/recipient = beneficiary)"},
           {f.relay("did:p", "h1"), "relay: duplicate message hash"}}) {
    EXPECT_EQ(errorOf([&] { f.rw.RecordRelayReceipt(c.r); }), c.want);
  }
  RelayReceipt other = f.relay("did:o", "h1");
  other.Beneficiary = "did:c";
  EXPECT_EQ(errorOf([&] { f.rw.RecordRelayReceipt(other); }), "");
  EXPECT_EQ(f.pendingTotal("did:b"), 63);

  RewardsFixture g;  // ten from one origin, an eleventh accepted, a twelfth refused
  for (int i = 0; i < 11; i++) {
    RelayReceipt r = g.relay("did:o", "s" + std::to_string(i));
    ASSERT_EQ(errorOf([&] { g.rw.RecordRelayReceipt(r); }), "") << i;
    if (i == 10) EXPECT_DOUBLE_EQ(r.DiversityFact, 1 / (std::log2(10.0) + 1));
  }
  RelayReceipt twelfth = g.relay("did:o", "s11");
  EXPECT_EQ(errorOf([&] { g.rw.RecordRelayReceipt(twelfth); }),
            "relay: same-pair ratio 100% exceeds 80% threshold");

  RewardsFixture h;  // the hourly limit
  for (int i = 0; i < 100; i++) {
    RelayReceipt r = h.relay("did:o" + std::to_string(i), "r" + std::to_string(i));
    ASSERT_EQ(errorOf([&] { h.rw.RecordRelayReceipt(r); }), "") << i;
  }
  RelayReceipt over = h.relay("did:new", "r100");
  EXPECT_EQ(errorOf([&] { h.rw.RecordRelayReceipt(over); }), "relay: rate limit exceeded (100/hr)");
  h.now += hours(2);
  EXPECT_EQ(errorOf([&] { h.rw.RecordRelayReceipt(over); }), "");
  EXPECT_EQ(h.rw.GetRelayStats("did:b")["total_relays"], 101);
  EXPECT_EQ(h.rw.GetRelayStats("did:b")["relay_types"], (nlohmann::json{{"direct", 101}}));
}

TEST(KnowledgeReceipts, DiversityNeedsThreeRequesters) {
  RewardsFixture f;
  auto rec = [&](const std::string& requester, const std::string& q) {
    KnowledgeReceipt r{.Host = "did:h", .Requester = requester, .KnowledgeID = "k", .QueryHash = q};
    f.rw.RecordKnowledgeReceipt(r);
    return r.Effective;
  };
  EXPECT_EQ(rec("did:1", "q1"), 25);
  EXPECT_EQ(rec("did:1", "q2"), 25);
  EXPECT_EQ(errorOf([&] { rec("did:1", "q1"); }), "knowledge: duplicate query within dedup window");
  EXPECT_EQ(rec("did:2", "q1"), 25);
  EXPECT_EQ(rec("did:3", "q1"), 25);
  EXPECT_EQ(rec("did:4", "q1"), 50);  // three distinct requesters before: factor from the pair
  EXPECT_EQ(rec("did:1", "q3"), 25);  // n = 2
  EXPECT_EQ(rec("did:1", "q4"), 19);  // n = 3
  EXPECT_EQ(rec("did:h", "q5"), 50);  // a host may serve itself
}

TEST(Heartbeats, SlotsWitnessesAndTheCurrentHour) {
  RewardsFixture f;
  struct Case {
    std::string epoch;
    int64_t seq, witnesses;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-06-02", 24, 2, "heartbeat: invalid seq 24 (must be 0-23)"},
           {"2026-06-02", -1, 2, "heartbeat: invalid seq -1 (must be 0-23)"},
           {"2026-06-02", 12, 1, "heartbeat: insufficient witnesses (1 < 2)"},
           {"2026-06-02", 12, 0, "heartbeat: insufficient witnesses (0 < 2)"},
           {"2026-6-2", 12, 2, "heartbeat: invalid epoch \"2026-6-2\" (want YYYY-MM-DD)"},
           {"2026-02-30", 12, 2, "heartbeat: invalid epoch \"2026-02-30\" (want YYYY-MM-DD)"},
           {"2026-06-01", 12, 2, "heartbeat: slot 12 of 2026-06-01 is not the current hour"},
           {"2026-06-02", 11, 2, "heartbeat: slot 11 of 2026-06-02 is not the current hour"},
           {"2026-06-02", 12, 2, ""},
           {"2026-06-02", 12, 3, "heartbeat: duplicate seq 12 for epoch 2026-06-02"}}) {
    EXPECT_EQ(errorOf([&] { f.rw.RecordHeartbeat("did:p", c.epoch, c.seq, "t", c.witnesses); }),
              c.want)
        << c.epoch << " " << c.seq;
  }
}

TEST(Uptime, EvaluatedOnceAfterTheDay) {
  struct Case {
    int beats;             // slots 0.. of the day
    std::string relay_at;  // a relay receipt's time, or none
    int64_t uptime, cold;
  };
  for (const auto& c : std::vector<Case>{{19, "", 0, 0},
                                         {20, "2026-06-01T05:59:59Z", 50, 100},
                                         {20, "2026-06-01T06:00:00Z", 50, 0}}) {
    RewardsFixture f;
    const auto day = ParseRFC3339Clock("2026-06-01T00:00:00Z").value();
    for (int s = 0; s < c.beats; s++) {
      f.now = day + hours(s) + seconds(30);
      f.rw.RecordHeartbeat("did:b", "2026-06-01", s, FormatRFC3339(f.now), 2);
    }
    if (!c.relay_at.empty()) {
      RelayReceipt r = f.relay("did:o", "h");
      r.Timestamp = c.relay_at;
      f.rw.RecordRelayReceipt(r);
    }
    f.now = day + hours(20);
    EXPECT_EQ(errorOf([&] { f.rw.EvaluateUptime("did:b", "2026-06-01"); }),
              "uptime: epoch 2026-06-01 has not ended");
    f.now = day + hours(25);
    const int64_t before = f.pendingTotal("did:b");
    UptimeEvaluation e = f.rw.EvaluateUptime("did:b", "2026-06-01");
    EXPECT_EQ(e.HeartbeatCnt, c.beats);
    EXPECT_EQ(e.UptimeReward, c.uptime) << c.beats << c.relay_at;
    EXPECT_EQ(e.ColdReward, c.cold) << c.beats << c.relay_at;
    EXPECT_EQ(f.pendingTotal("did:b") - before, c.uptime + c.cold);
    UptimeEvaluation again = f.rw.EvaluateUptime("did:b", "2026-06-01");
    EXPECT_EQ(again.UptimeReward, c.uptime);
    EXPECT_EQ(f.pendingTotal("did:b") - before, c.uptime + c.cold) << "paid twice";
    EXPECT_EQ(f.db.st->DB().QueryRow("SELECT COUNT(*) FROM uptime_evaluations")->Int(0),
              c.uptime > 0 ? 1 : 0);
  }
}

TEST(Settlement, OneTransactionWithItsCredit) {
  RewardsFixture f;
  f.acc.EnsurePeer("did:b");
  EXPECT_EQ(f.rw.SettlePendingRewards("did:none"), 0);
  for (int i = 0; i < 3; i++) {
    RelayReceipt r = f.relay("did:o" + std::to_string(i), "h" + std::to_string(i), "critical");
    f.rw.RecordRelayReceipt(r);
  }
  f.db.st->DB().Exec("UPDATE pending_rewards SET relay_pending = 99 WHERE did = 'did:b'");
  EXPECT_EQ(errorOf([&] { f.rw.SettlePendingRewards("did:b"); }),
            "pending 99🔐 below settlement threshold 100");
  f.db.st->DB().Exec(
      "UPDATE pending_rewards SET relay_pending = 100, knowledge_pending = 50 WHERE did = 'did:b'");
  // A credit the soft cap refuses leaves the pending amounts and receipts as they were.
  f.db.st->DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = 'did:b'",
                     credits::kSoftCap - 50);
  EXPECT_EQ(errorOf([&] { f.rw.SettlePendingRewards("did:b"); }), "balance exceeds soft cap");
  EXPECT_EQ(f.pendingTotal("did:b"), 150);
  EXPECT_EQ(f.db.st->DB().QueryRow("SELECT SUM(settled) FROM relay_receipts")->Int(0), 0);
  f.db.st->DB().Exec("UPDATE peers SET shell_balance = 1000 WHERE did = 'did:b'");
  EXPECT_EQ(f.rw.SettlePendingRewards("did:b"), 150);
  EXPECT_EQ(f.pendingTotal("did:b"), 0);
  EXPECT_EQ(f.acc.Balance("did:b"), 1150);
  EXPECT_EQ(f.db.st->DB().QueryRow("SELECT SUM(settled) FROM relay_receipts")->Int(0), 3);
  auto ev = f.acc.GetEvents("did:b", 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "reward.relay_settlement");
  EXPECT_EQ(ev[0].Amount, 150);
  EXPECT_EQ(ev[0].Reason, "Settlement: relay=100 knowledge=50 uptime=0 cold=0");
  EXPECT_EQ(ev[0].ShellBefore, 1000);
  EXPECT_EQ(ev[0].ShellAfter, 1150);
}

TEST(RelayScore, FromLivenessRoutingReciprocityAndProof) {
  RewardsFixture f;
  EXPECT_DOUBLE_EQ(f.rw.RelayScore("did:none"), 0.4);  // reciprocity defaults to 0.5
  f.acc.EnsurePeer("did:p");
  f.db.st->DB().Exec("UPDATE peers SET liveness_score = 0.5 WHERE did = 'did:p'");
  f.db.st->DB().Exec(
      "INSERT INTO reputation_topics (did, topic, score) VALUES ('did:p', 'routing', 2)");
  f.db.st->DB().Exec(
      "INSERT INTO reciprocity_events (id, from_peer, to_peer, event_type, value, "
      "timestamp) VALUES ('e1', 'did:x', 'did:p', 'help', 1.0, 't')");
  f.db.st->DB().Exec(
      "INSERT INTO capabilities (did, domain, poi_passed) VALUES ('did:p', 'routing', 1)");
  EXPECT_DOUBLE_EQ(f.rw.RelayScore("did:p"), 1.5 + (0.25 + 2) + 0.8);
}

}  // namespace
}  // namespace velk::reputation
