#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/disputes/disputes.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"

namespace velk::disputes {
namespace {

using credits::testing::TempDB;

const std::string kPub = "did:key:publisher";
const std::string kWorker = "did:key:worker";
const std::string kOther = "did:key:other";
const std::vector<std::string> kArbs = {"did:key:arb1", "did:key:arb2", "did:key:arb3",
                                        "did:key:arb4", "did:key:arb5"};

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string ago(std::chrono::seconds s) {
  return FormatRFC3339(std::chrono::system_clock::now() - s);
}

struct Fixture {
  TempDB db;
  credits::Accounts acc{*db.st};
  tasks::TaskStore tasks{*db.st};
  DisputeStore ds{*db.st};

  Fixture() {
    std::vector<std::string> all = {kPub, kWorker, kOther};
    all.insert(all.end(), kArbs.begin(), kArbs.end());
    for (const auto& did : all) {
      acc.EnsurePeer(did);
      exec("UPDATE peers SET shell_balance = 100000, reputation_global = 50 WHERE did = ?", did);
      exec("INSERT INTO reputation_topics (did, topic, score) VALUES (?, 'mediation', 10)", did);
    }
  }
  template <typename... A>
  void exec(const std::string& sql, const A&... a) {
    db.st->DB().Exec(sql, a...);
  }
  int64_t num(const std::string& sql) { return db.st->DB().QueryRow(sql)->Int(0); }
  credits::PeerState peer(const std::string& did) {
    credits::PeerState none;
    none.DID = did;
    return acc.FindPeer(did).value_or(none);
  }
  int64_t total() { return num("SELECT SUM(shell_balance + locked_shell) FROM peers"); }

  // A task of the reward in "disputed": claimed with its deposit, rejected and disputed.
  tasks::Task disputed(int64_t reward = 1000) {
    tasks::Task t = tasks.CreateTask(tasks::CreateTaskParams{.Publisher = kPub,
                                                             .Title = "t",
                                                             .Tier = "micro",
                                                             .Mode = "simple",
                                                             .Reward = reward,
                                                             .RequireDeposit = true});
    tasks.ClaimTask(t.ID, kWorker);
    tasks.SubmitTaskWithRun(t.ID, kWorker, 0, "answer");
    tasks.RejectTask(t.ID, kPub, "no");
    return tasks.DisputeTask(t.ID, kWorker);
  }
  // A filed dispute with n seats, moved on to evidence collection when the panel is full.
  Dispute paneled(int seats = 3, int64_t reward = 1000) {
    Dispute d = ds.FileDispute(disputed(reward).ID, kWorker, "it was right");
    for (int i = 0; i < seats; ++i) ds.AddPanelMember(d.DisputeID, kArbs[i]);
    return ds.GetDispute(d.DisputeID);
  }
  void vote(const Dispute& d, int seat, const std::string& verdict) {
    const std::string nonce = "n" + std::to_string(seat);
    ds.CommitVerdict(d.DisputeID, kArbs[seat], VerdictCommitment(verdict, "rh", nonce));
  }
  void reveal(const Dispute& d, int seat, const std::string& verdict) {
    ds.RevealVerdict(d.DisputeID, kArbs[seat], verdict, "rh", "n" + std::to_string(seat));
  }
};

TEST(DisputeCommitment, IsLowercaseHexSHA256OfTheJoinedTexts) {
  // Digests computed with `printf %s <joined> | sha256sum`.
  struct Case {
    std::string verdict, reasoning, nonce, want;
  };
  const std::vector<Case> cases = {
      {"favor-disputant", "reason-hash-1", "nonce-1",
       "ee3de8351dd34ee02d3436c419d9a4d89252b0d8720976f9e20e380142c1f67a"},
      {"favor-respondent", "rh", "n",
       "e41696ff08d63d109159bdd38a0a6e9df2b538a691b139bf04e251d872ca7662"},
      {"split", "", "", "ad1a64057f9ab34fecfe3f4ee78660bb0316dbda9370581ffbeb1e8bddf3d598"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerdictCommitment(c.verdict, c.reasoning, c.nonce), c.want);
    EXPECT_TRUE(VerifyVerdictCommit(c.verdict, c.reasoning, c.nonce, c.want));
    std::string upper = c.want;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    EXPECT_FALSE(VerifyVerdictCommit(c.verdict, c.reasoning, c.nonce, upper));
    EXPECT_FALSE(VerifyVerdictCommit(c.verdict, c.reasoning, c.nonce + "x", c.want));
  }
  EXPECT_EQ(PanelSize(20000), 3);
  EXPECT_EQ(PanelSize(20001), 5);
}

TEST(DisputeStore, FilingTakesThePartyAndTheFee) {
  Fixture f;
  tasks::Task t = f.disputed();
  struct Case {
    std::string name, disputant;
    int64_t balance;
    std::string want, respondent;
  };
  const std::vector<Case> cases = {
      {"outsider", kOther, 100000, "only task parties can file a dispute", ""},
      {"499 credits", kWorker, 499, "insufficient credits", ""},
      {"claimant", kWorker, 500, "", kPub},
      {"publisher", kPub, 100000, "", kWorker},
  };
  // Each party files on a task of its own: a task takes one open dispute.
  const std::string pub_task = f.disputed().ID;
  for (const auto& c : cases) {
    f.exec("UPDATE peers SET shell_balance = ? WHERE did = ?", c.balance, c.disputant);
    const int64_t rows = f.num("SELECT COUNT(*) FROM disputes");
    Dispute d;
    const std::string task = c.disputant == kPub ? pub_task : t.ID;
    EXPECT_EQ(errorOf([&] { d = f.ds.FileDispute(task, c.disputant, "why"); }), c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(f.num("SELECT COUNT(*) FROM disputes"), rows) << c.name;
      continue;
    }
    EXPECT_EQ(d.Respondent, c.respondent) << c.name;
    EXPECT_EQ(d.State, "filed");
    EXPECT_EQ(d.DisputeFee, 500);
    EXPECT_EQ(f.peer(c.disputant).ShellBalance, c.balance - 500) << c.name;
    auto e = f.acc.GetEvents(c.disputant, 1).at(0);
    EXPECT_EQ(e.Reason, "Dispute fee for dispute " + d.DisputeID);
    EXPECT_EQ(e.RefID, d.DisputeID);
  }

  // A task takes one open dispute, from either party; the refusal names it and takes no fee.
  const Dispute open_one = f.ds.GetDisputeByTask(t.ID);
  for (const std::string& party : {kWorker, kPub}) {
    const auto before = f.peer(party);
    EXPECT_EQ(errorOf([&] { f.ds.FileDispute(t.ID, party, "again"); }),
              "the task already has an open dispute: " + open_one.DisputeID)
        << party;
    EXPECT_EQ(f.peer(party).ShellBalance, before.ShellBalance) << party;
  }

  // Three disputes that have not ended block a fourth; an ended one does not count.
  Fixture g;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(g.ds.FileDispute(g.disputed().ID, kWorker, "").DisputeID);
  tasks::Task fourth = g.disputed();
  EXPECT_EQ(errorOf([&] { g.ds.FileDispute(fourth.ID, kWorker, ""); }),
            "maximum active disputes (3) reached");
  g.exec("UPDATE disputes SET state = 'released' WHERE dispute_id = ?", ids[0]);
  EXPECT_EQ(errorOf([&] { g.ds.FileDispute(fourth.ID, kWorker, ""); }), "");
  tasks::Task open = g.tasks.CreateTask(tasks::CreateTaskParams{
      .Publisher = kPub, .Title = "x", .Tier = "micro", .Mode = "simple", .Reward = 100});
  EXPECT_EQ(errorOf([&] { g.ds.FileDispute(open.ID, kPub, ""); }),
            "task must be in disputed state, got created");
}

// A record from the disputant's node keeps that node's filing time, so that every node's panel
// time-out falls at once; a time before the task's move to "disputed" or after now is bounded.
TEST(DisputeStore, FilingTimeOfAnotherNodesRecordIsBounded) {
  struct Case {
    std::string name, given;
    bool kept;
    std::string want;  // when not kept: "entered" or "now"
  };
  const std::string entered = ago(std::chrono::hours(2));
  const std::string earlier = ago(std::chrono::hours(1));
  const std::vector<Case> cases = {
      {"the disputant's time", earlier, true, ""},
      {"before the disputed move", ago(std::chrono::hours(300)), false, "entered"},
      {"in the future", FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(5)),
       false, "now"},
      {"unreadable", "yesterday", false, "now"},
  };
  for (const auto& c : cases) {
    Fixture f;
    tasks::Task t = f.disputed();
    f.exec("UPDATE tasks SET state_entered_at = ? WHERE id = ?", entered, t.ID);
    const std::string before = NowRFC3339();
    Dispute d = f.ds.FileDispute(t.ID, kWorker, "", credits::NewUUID(), c.given);
    const std::string held = f.ds.GetDispute(d.DisputeID).FiledAt;
    if (c.kept) {
      EXPECT_EQ(held, c.given) << c.name;
    } else if (c.want == "entered") {
      EXPECT_EQ(held, entered) << c.name;
    } else {
      EXPECT_GE(held, before) << c.name;
      EXPECT_LE(held, NowRFC3339()) << c.name;
    }
    // The panel time-out counts from the time held: 72 hours after it, never before.
    auto at = *ParseRFC3339Clock(held);
    const auto hours72 =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(DisputeHour() * 72);
    EXPECT_TRUE(f.ds.CheckDisputeTimeouts(at + hours72 - std::chrono::minutes(1)).empty())
        << c.name;
    EXPECT_EQ(f.ds.CheckDisputeTimeouts(at + hours72 + std::chrono::minutes(1)).size(), 1u)
        << c.name;
  }
}

TEST(DisputeStore, SeatsNeedConsentfulUninvolvedArbitratorsAndFillByReward) {
  struct Case {
    int64_t reward;
    int seats_to_panel;
  };
  for (const Case& c : std::vector<Case>{{20000, 3}, {20001, 5}}) {
    Fixture f;
    f.exec("UPDATE peers SET shell_balance = 1000000");
    // The claim gate of a bare task store stops at 5000; the seat count reads the reward.
    Dispute d = f.ds.FileDispute(f.disputed().ID, kWorker, "");
    f.exec("UPDATE tasks SET reward = ? WHERE id = ?", c.reward, d.TaskID);
    EXPECT_EQ(errorOf([&] { f.ds.AddPanelMember(d.DisputeID, kWorker); }),
              "peer is a party to the dispute");
    EXPECT_EQ(errorOf([&] { f.ds.AddPanelMember(d.DisputeID, kPub); }),
              "peer is a party to the dispute");
    for (int i = 0; i < c.seats_to_panel; ++i) {
      EXPECT_EQ(f.ds.GetDispute(d.DisputeID).State, "filed") << c.reward;
      f.ds.AddPanelMember(d.DisputeID, kArbs[i]);
    }
    EXPECT_EQ(f.ds.GetDispute(d.DisputeID).State, "paneled") << c.reward;
    const auto before = f.peer(kArbs[0]);
    EXPECT_NE(errorOf([&] { f.ds.AddPanelMember(d.DisputeID, kArbs[0]); }), "");
    EXPECT_EQ(f.peer(kArbs[0]).ShellBalance, before.ShellBalance);  // no second deposit
  }
  Fixture f;
  Dispute d = f.paneled();
  f.exec("UPDATE disputes SET state = 'evidence_collected' WHERE dispute_id = ?", d.DisputeID);
  EXPECT_EQ(errorOf([&] { f.ds.AddPanelMember(d.DisputeID, kArbs[3]); }),
            "dispute not in filing/paneling state: evidence_collected");
}

// A network without five mediators of standing seats, in their place, peers whose delivered
// work their publisher accepted; once it has them, the mediation floor holds for everyone.
TEST(DisputeStore, AFoundingNetworkSeatsPeersThatSettledTasks) {
  Fixture f;
  f.exec("DELETE FROM reputation_topics");
  Dispute d = f.ds.FileDispute(f.disputed().ID, kWorker, "");
  EXPECT_EQ(f.ds.CheckArbitratorEligibility(kArbs[0], d.DisputeID).Reason,
            "mediation score 0.0 < 5.0");
  EXPECT_NE(errorOf([&] { f.ds.SelectArbitrationPanel(d.DisputeID, 3); }), "");
  for (int i = 0; i < 3; ++i) {
    tasks::Task t = f.tasks.CreateTask(tasks::CreateTaskParams{
        .Publisher = kPub, .Title = "work", .Tier = "micro", .Mode = "simple", .Reward = 100});
    f.tasks.ClaimTask(t.ID, kArbs[i]);
    f.tasks.SetTaskBundle(t.ID, "PIT\x01x", "h" + std::to_string(i));
    f.tasks.SubmitTaskWithRun(t.ID, kArbs[i], 0, "done");
    f.tasks.AcceptTask(t.ID, kPub);
  }
  EXPECT_TRUE(f.ds.CheckArbitratorEligibility(kArbs[0], d.DisputeID).Eligible);
  EXPECT_EQ(f.ds.CheckArbitratorEligibility(kArbs[3], d.DisputeID).Reason,
            "mediation score 0.0 < 5.0");
  std::vector<std::string> panel = f.ds.SelectArbitrationPanel(d.DisputeID, 3);
  std::sort(panel.begin(), panel.end());
  EXPECT_EQ(panel, (std::vector<std::string>{kArbs[0], kArbs[1], kArbs[2]}));
  // The parties stay out of their own panel whatever they delivered.
  EXPECT_FALSE(f.ds.CheckArbitratorEligibility(kWorker, d.DisputeID).Eligible);
  for (const auto& did : {kOther, kArbs[3], kArbs[4], kPub, kWorker}) {
    f.exec("INSERT INTO reputation_topics (did, topic, score) VALUES (?, 'mediation', 10)", did);
  }
  EXPECT_EQ(f.ds.CheckArbitratorEligibility(kArbs[0], d.DisputeID).Reason,
            "mediation score 0.0 < 5.0");
}

TEST(DisputeStore, EligibilityReasonsInOrder) {
  Fixture f;
  Dispute d = f.ds.FileDispute(f.disputed().ID, kWorker, "");
  const std::string c = kArbs[0];
  struct Case {
    std::string name, sql, dispute, want;
  };
  const std::vector<Case> cases = {
      {"eligible", "", d.DisputeID, ""},
      {"low reputation", "UPDATE peers SET reputation_global = 7.5 WHERE did = ?1", d.DisputeID,
       "reputation_global 7.5 < 10.0"},
      {"no mediation row", "DELETE FROM reputation_topics WHERE did = ?1", d.DisputeID,
       "mediation score 0.0 < 5.0"},
      {"low balance", "UPDATE peers SET shell_balance = 299 WHERE did = ?1", d.DisputeID,
       "balance 299 < 300"},
      {"uptime",
       "INSERT INTO uptime_evaluations (peer_id, epoch, qualified) VALUES (?1, '2999-01-01', 0)",
       d.DisputeID, "uptime 0% < 80%"},
      {"graylisted", "UPDATE peers SET penalty_count = 6 WHERE did = ?1", "", "peer is graylisted"},
  };
  for (const auto& k : cases) {
    Fixture g;
    Dispute gd = g.ds.FileDispute(g.disputed().ID, kWorker, "");
    if (!k.sql.empty()) g.exec(k.sql, c);
    auto e = g.ds.CheckArbitratorEligibility(c, k.dispute.empty() ? "" : gd.DisputeID);
    EXPECT_EQ(e.Eligible, k.want.empty()) << k.name;
    EXPECT_EQ(e.Reason, k.want) << k.name;
  }
  EXPECT_EQ(f.ds.CheckArbitratorEligibility(kWorker, d.DisputeID).Reason,
            "peer is a party to the dispute");
  EXPECT_EQ(f.ds.CheckArbitratorEligibility("did:key:nobody", "").Reason, "peer not found");
  // A seat on another recent dispute of one of the parties bars the candidate.
  Dispute other = f.ds.FileDispute(f.disputed().ID, kWorker, "");
  f.ds.AddPanelMember(other.DisputeID, c);
  EXPECT_EQ(f.ds.CheckArbitratorEligibility(c, d.DisputeID).Reason,
            "shared dispute with a party in last 30 days");
  EXPECT_EQ(f.ds.CheckArbitratorEligibility(c, other.DisputeID).Reason, "");
}

TEST(DisputeStore, EvidenceCommitRevealSettleAndFinalize) {
  Fixture f;
  const int64_t sum = f.total();
  Dispute d = f.paneled();
  EXPECT_EQ(d.State, "paneled");
  EXPECT_EQ(errorOf([&] { f.ds.SubmitEvidence(d.DisputeID, kWorker, "claimant", 3, "{}"); }),
            "evidence sequence must be 1 or 2, got 3");
  EXPECT_EQ(errorOf([&] { f.ds.SubmitEvidence(d.DisputeID, kOther, "x", 1, "{}"); }),
            "only dispute parties can submit evidence");
  f.ds.SubmitEvidence(d.DisputeID, kWorker, "claimant", 1, R"({"log":"a"})");
  f.ds.SubmitEvidence(d.DisputeID, kPub, "publisher", 1, R"({"log":"b"})");
  EXPECT_NE(errorOf([&] { f.ds.SubmitEvidence(d.DisputeID, kWorker, "claimant", 1, "{}"); }), "");
  EXPECT_EQ(errorOf([&] { f.vote(d, 0, "favor-disputant"); }),
            "dispute not in deliberation/evidence state: paneled");
  f.exec("UPDATE disputes SET state = 'evidence_collected' WHERE dispute_id = ?", d.DisputeID);
  f.vote(d, 0, "favor-disputant");
  EXPECT_EQ(f.ds.GetDispute(d.DisputeID).State, "deliberating");
  f.vote(d, 1, "favor-disputant");
  f.vote(d, 2, "favor-respondent");
  EXPECT_EQ(errorOf([&] { f.vote(d, 0, "favor-respondent"); }),
            "arbitrator not on panel or already committed");
  EXPECT_EQ(
      errorOf([&] { f.ds.CommitVerdict(d.DisputeID, kOther, VerdictCommitment("split", "", "")); }),
      "arbitrator not on panel or already committed");
  auto none = f.ds.TallyVerdicts(d.DisputeID);
  EXPECT_EQ(std::tuple(none.Outcome, none.Majority, none.Total), std::tuple("split", 0, 0));
  EXPECT_EQ(
      errorOf([&] { f.ds.RevealVerdict(d.DisputeID, kArbs[0], "favor-disputant", "rh", "n1"); }),
      "commit-reveal verification failed");
  f.reveal(d, 0, "favor-disputant");
  EXPECT_EQ(errorOf([&] { f.reveal(d, 0, "favor-disputant"); }), "verdict already revealed");
  f.reveal(d, 1, "favor-disputant");
  // seat 2 never reveals: a no-show
  auto tally = f.ds.TallyVerdicts(d.DisputeID);
  EXPECT_EQ(std::tuple(tally.Outcome, tally.Majority, tally.Total),
            std::tuple("favor-disputant", 2, 3));

  std::vector<credits::PeerState> arbs;
  for (int i = 0; i < 3; ++i) arbs.push_back(f.peer(kArbs[i]));
  const auto worker = f.peer(kWorker);
  Dispute s = f.ds.SettleDispute(d.DisputeID);
  EXPECT_EQ(s.State, "appeal_window");
  EXPECT_EQ(s.Outcome, "favor-disputant");
  // Voters: deposit back and 200 each out of the fee and the no-show's deposit; the rest of
  // that pool (500 + 300 - 400) goes to the treasury.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.peer(kArbs[i]).ShellBalance - arbs[i].ShellBalance, 300 + 200);
    EXPECT_EQ(f.peer(kArbs[i]).LockedShell - arbs[i].LockedShell, -300);
  }
  EXPECT_EQ(f.peer(kArbs[2]).ShellBalance, arbs[2].ShellBalance);
  EXPECT_EQ(f.peer(kArbs[2]).LockedShell - arbs[2].LockedShell, -300);
  EXPECT_EQ(f.peer(kWorker).LockedShell - worker.LockedShell, -500);
  EXPECT_EQ(f.peer(std::string(credits::kTreasuryDID)).ShellBalance, 400);
  auto panel = f.ds.GetPanelMembers(d.DisputeID);
  EXPECT_EQ(panel[0].InMajority, 1);
  EXPECT_EQ(panel[0].Reward, 200);
  EXPECT_EQ(panel[2].InMajority, 0);
  EXPECT_EQ(panel[2].Reward, 0);
  EXPECT_EQ(f.tasks.GetTask(d.TaskID).State, "disputed");
  EXPECT_EQ(errorOf([&] { f.ds.SettleDispute(d.DisputeID); }),
            "dispute not in deliberating/verdict state: appeal_window");
  EXPECT_EQ(f.total(), sum);

  Dispute fin = f.ds.FinalizeDispute(d.DisputeID);
  EXPECT_EQ(fin.State, "final");
  EXPECT_EQ(f.tasks.GetTask(d.TaskID).State, "released");
  EXPECT_EQ(f.total(), sum);
  EXPECT_EQ(f.peer(kWorker).LockedShell, 0);  // deposit, task fee and dispute fee all settled
  EXPECT_EQ(f.peer(kPub).LockedShell, 0);
}

TEST(DisputeStore, ArbitrationAppliesOnlyThePanelsVerdict) {
  struct Case {
    std::string tallied, verdict;
    double ratio;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"favor-disputant", "publisher", 0, "verdict differs from the panel's tally: claimant"},
      {"favor-disputant", "claimant", 0, ""},
      {"favor-respondent", "publisher", 0,
       "the appeal window is open: the claimant may still appeal"},
      {"", "claimant", 0, "the panel has not reached a verdict yet"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const int64_t sum = f.total();
    Dispute d = f.paneled();
    if (!c.tallied.empty()) {
      f.exec(
          "UPDATE disputes SET state = 'appeal_window', outcome = ?, verdict_at = ? WHERE "
          "dispute_id = ?",
          c.tallied, ago(std::chrono::seconds(10)), d.DisputeID);
    }
    EXPECT_EQ(errorOf([&] { f.ds.ArbitrateByTally(d.DisputeID, c.verdict, c.ratio); }), c.want)
        << c.verdict;
    EXPECT_EQ(f.tasks.GetTask(d.TaskID).State, c.want.empty() ? "released" : "disputed");
    EXPECT_EQ(f.total(), sum);
  }
}

TEST(DisputeStore, TellsEachTaskAVerdictEndedOnceItCommitted) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, const Dispute&)> move;
    std::string state;  // the task as the listener reads it; empty: not told
  };
  const std::vector<Case> cases = {
      {"arbitration",
       [](Fixture& f, const Dispute& d) {
         f.exec(
             "UPDATE disputes SET state = 'appeal_window', outcome = 'favor-disputant', "
             "verdict_at = ? WHERE dispute_id = ?",
             ago(std::chrono::seconds(10)), d.DisputeID);
         f.ds.ArbitrateByTally(d.DisputeID, "claimant", 0);
       },
       "released"},
      {"refused arbitration",
       [](Fixture& f, const Dispute& d) {
         f.exec(
             "UPDATE disputes SET state = 'appeal_window', outcome = 'favor-disputant', "
             "verdict_at = ? WHERE dispute_id = ?",
             ago(std::chrono::seconds(10)), d.DisputeID);
         EXPECT_THROW(f.ds.ArbitrateByTally(d.DisputeID, "publisher", 0), std::exception);
       },
       ""},
      {"split verdict",
       [](Fixture& f, const Dispute& d) { f.ds.SettleSplitVerdict(d.DisputeID, 0.5); },
       "split_settled"},
      {"panel time-out",
       [](Fixture& f, const Dispute& d) {
         f.exec("UPDATE disputes SET state = 'filed', filed_at = ? WHERE dispute_id = ?",
                ago(std::chrono::hours(73)), d.DisputeID);
         f.ds.CheckDisputeTimeouts();
       },
       "released"},
      {"sweep with nothing due", [](Fixture& f, const Dispute&) { f.ds.CheckDisputeTimeouts(); },
       ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<std::pair<std::string, std::string>> told;
    // The listener reads the store: the call has released its lock by then.
    f.ds.OnTaskSettled(
        [&](const std::string& id) { told.emplace_back(id, f.tasks.GetTask(id).State); });
    Dispute d = f.paneled(2);
    c.move(f, d);
    if (c.state.empty()) {
      EXPECT_TRUE(told.empty()) << c.name;
    } else {
      EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{d.TaskID, c.state}}))
          << c.name;
    }
  }
}

TEST(DisputeStore, AppealsOnceByAPartyAndSettledByAnother) {
  struct Case {
    std::string outcome, task_state;
    int64_t appellant_shell, treasury;
    double rep, mediation;
  };
  // The verdict favoured the claimant; the publisher appeals.
  const std::vector<Case> cases = {
      {"upheld", "released", -1000, 1000, 48.0, 10},
      {"overturned", "slashed", 0, 0, 50.0, 9},
  };
  for (const auto& c : cases) {
    Fixture f;
    Dispute d = f.paneled();
    f.exec("UPDATE disputes SET state = 'deliberating' WHERE dispute_id = ?", d.DisputeID);
    for (int i = 0; i < 3; ++i) f.vote(d, i, "favor-disputant");
    for (int i = 0; i < 3; ++i) f.reveal(d, i, "favor-disputant");
    f.ds.SettleDispute(d.DisputeID);
    const int64_t treasury = f.peer(std::string(credits::kTreasuryDID)).ShellBalance;
    EXPECT_EQ(errorOf([&] { f.ds.FileAppeal(d.DisputeID, kOther, "r", "cid"); }),
              "only dispute parties can appeal");
    EXPECT_EQ(errorOf([&] { f.ds.FileAppeal(d.DisputeID, kPub, "r", ""); }),
              "appeal requires at least 1 new evidence artifact not in original case");
    f.exec("UPDATE peers SET shell_balance = 999 WHERE did = ?", kPub);
    EXPECT_EQ(errorOf([&] { f.ds.FileAppeal(d.DisputeID, kPub, "r", "cid"); }),
              "insufficient credits");
    f.exec("UPDATE peers SET shell_balance = 1000 WHERE did = ?", kPub);
    const int64_t base = f.total();
    Appeal a = f.ds.FileAppeal(d.DisputeID, kPub, "r", "cid");
    EXPECT_EQ(f.peer(kPub).ShellBalance, 0);
    EXPECT_EQ(f.ds.GetDispute(d.DisputeID).State, "appealed");
    EXPECT_EQ(errorOf([&] { f.ds.FileAppeal(d.DisputeID, kWorker, "r", "cid"); }),
              "dispute must be in appeal_window state, got appealed");
    EXPECT_EQ(errorOf([&] { f.ds.SettleAppeal(a.AppealID, c.outcome, kWorker); }),
              "a party cannot settle an appeal of its own dispute");
    EXPECT_EQ(errorOf([&] { f.ds.SettleAppeal(a.AppealID, "Upheld", kOther); }),
              "invalid appeal outcome: Upheld (must be 'overturned' or 'upheld')");
    Appeal s = f.ds.SettleAppeal(a.AppealID, c.outcome, kOther);
    EXPECT_EQ(s.State, "final");
    EXPECT_EQ(f.ds.GetDispute(d.DisputeID).Outcome, c.outcome);
    EXPECT_EQ(f.tasks.GetTask(d.TaskID).State, c.task_state) << c.outcome;
    EXPECT_DOUBLE_EQ(f.peer(kPub).ReputationGlobal, c.rep) << c.outcome;
    EXPECT_EQ(f.num("SELECT CAST(score AS INTEGER) FROM reputation_topics WHERE did = "
                    "'did:key:arb1' AND topic = 'mediation'"),
              static_cast<int64_t>(c.mediation));
    EXPECT_EQ(f.peer(std::string(credits::kTreasuryDID)).ShellBalance - treasury >= c.treasury,
              true);
    EXPECT_EQ(errorOf([&] { f.ds.SettleAppeal(a.AppealID, c.outcome, kOther); }),
              "appeal already finalized");
    EXPECT_EQ(f.total(), base) << c.outcome;
  }
}

TEST(DisputeStore, SplitVerdictClampsItsRatioAndSettlesOnce) {
  struct Case {
    double ratio;
    std::string outcome;
    int64_t claimant_gain;
  };
  // reward 1000, deposit 300: the claimant's share of reward and deposit.
  const std::vector<Case> cases = {
      {0.2, "split_50_50", 500 + 150}, {0.75, "split_50_50", 500 + 150},
      {0.0, "split_50_50", 500 + 150}, {0.3, "split_30_70", 300 + 90},
      {0.7, "split_70_30", 700 + 210},
  };
  for (const auto& c : cases) {
    Fixture f;
    const int64_t sum = f.total();
    Dispute d = f.paneled(2);  // two seats, not yet paneled
    const auto w = f.peer(kWorker);
    Dispute s = f.ds.SettleSplitVerdict(d.DisputeID, c.ratio);
    EXPECT_EQ(s.Outcome, c.outcome);
    EXPECT_EQ(s.State, "final");
    EXPECT_EQ(f.peer(kWorker).ShellBalance - w.ShellBalance, c.claimant_gain) << c.ratio;
    EXPECT_EQ(f.peer(kArbs[0]).LockedShell, 0);  // deposits returned
    EXPECT_EQ(f.tasks.GetTask(d.TaskID).State, "split_settled");
    EXPECT_EQ(f.total(), sum);
    EXPECT_EQ(errorOf([&] { f.ds.SettleSplitVerdict(d.DisputeID, c.ratio); }),
              "dispute already settled: final");
    EXPECT_EQ(f.total(), sum);
  }
}

TEST(DisputeStore, SplitVerdictRewardsTheMajorityAndPenalisesTheMinority) {
  // A seat in the majority earns 200 out of the pool and +1.0 mediation; one outside it loses
  // 0.5 (not below 0; a first entry starts at -0.5); an unmarked seat keeps its standing.
  struct Case {
    std::optional<int> in_majority;
    std::optional<double> before;
    double after;
    int64_t reward;
  };
  for (const auto& c : std::vector<Case>{{1, 10.0, 11.0, 200},
                                         {0, 10.0, 9.5, 0},
                                         {0, 0.2, 0.0, 0},
                                         {0, std::nullopt, -0.5, 0},
                                         {std::nullopt, 10.0, 10.0, 0}}) {
    Fixture f;
    const int64_t sum = f.total();
    Dispute d = f.paneled(3);
    if (c.before) {
      f.exec("UPDATE reputation_topics SET score = ? WHERE did = ?", *c.before, kArbs[0]);
    } else {
      f.exec("DELETE FROM reputation_topics WHERE did = ?", kArbs[0]);
    }
    if (c.in_majority) {
      // A marked seat voted: the pool pays only a seat that revealed.
      f.exec(
          "UPDATE dispute_panel SET in_majority = ?, verdict_type = 'split' WHERE arbitrator = ?",
          *c.in_majority, kArbs[0]);
    }
    const auto before = f.peer(kArbs[0]);
    f.ds.SettleSplitVerdict(d.DisputeID, 0.5);
    auto score = f.db.st->DB().QueryRow(
        "SELECT score FROM reputation_topics WHERE did = ? AND topic = 'mediation'", kArbs[0]);
    ASSERT_TRUE(score.has_value());
    EXPECT_DOUBLE_EQ(score->Double(0), c.after);
    EXPECT_EQ(f.peer(kArbs[0]).ShellBalance - before.ShellBalance, 300 + c.reward);
    EXPECT_EQ(f.total(), sum);
  }
}

TEST(DisputeStore, AReplicaMovesOnlyItsOwnAccount) {
  // The arbitrator's node holds the dispute of two other nodes: filing and the other seats
  // change only the record here; its own seat locks its own deposit.
  Fixture f;
  DisputeStore own{*f.db.st, kArbs[0]};
  const tasks::Task t = f.disputed();
  f.exec("UPDATE peers SET shell_balance = 0 WHERE did = ?", kWorker);
  const auto worker = f.peer(kWorker), arb1 = f.peer(kArbs[1]);
  Dispute d = own.FileDispute(t.ID, kWorker, "r", "0000aaaa-0000-4000-8000-000000000001");
  EXPECT_EQ(d.DisputeID, "0000aaaa-0000-4000-8000-000000000001");
  own.AddPanelMember(d.DisputeID, kArbs[0]);
  own.AddPanelMember(d.DisputeID, kArbs[1]);
  EXPECT_EQ(f.peer(kWorker).LockedShell, worker.LockedShell);
  EXPECT_EQ(f.peer(kArbs[1]).LockedShell, arb1.LockedShell);
  EXPECT_EQ(f.peer(kArbs[0]).LockedShell, kArbitratorDeposit);
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM dispute_panel"), 2);
}

TEST(DisputeStore, TimeoutSweepWalksItsStepsInOrder) {
  using std::chrono::hours;
  using std::chrono::seconds;
  Fixture f;
  // 1: filed 72h and a second ago; one 71h59m ago is left alone.
  Dispute filed = f.ds.FileDispute(f.disputed().ID, kWorker, "");
  f.exec("UPDATE disputes SET filed_at = ? WHERE dispute_id = ?", ago(hours(72) + seconds(1)),
         filed.DisputeID);
  Dispute young = f.ds.FileDispute(f.disputed().ID, kWorker, "");
  f.exec("UPDATE disputes SET filed_at = ? WHERE dispute_id = ?", ago(hours(71) + seconds(3540)),
         young.DisputeID);
  // A task disputed 73h ago whose filing this node never got ends by the same split; one
  // disputed an hour ago waits for its filing.
  tasks::Task orphan = f.disputed(), fresh = f.disputed();
  f.exec("UPDATE tasks SET state_entered_at = ? WHERE id = ?", ago(hours(73)), orphan.ID);
  // 3: paneled 73h ago.
  Dispute paneled = f.paneled();
  f.exec("UPDATE disputes SET paneled_at = ?, filed_at = ? WHERE dispute_id = ?", ago(hours(73)),
         ago(hours(1)), paneled.DisputeID);
  // 5 and 6: evidence closed 49h ago, nobody committed.
  f.exec("UPDATE peers SET shell_balance = 100000");
  Dispute silent = f.ds.FileDispute(f.disputed().ID, kPub, "");
  for (int i = 0; i < 3; ++i) f.ds.AddPanelMember(silent.DisputeID, kArbs[i]);
  f.exec(
      "UPDATE disputes SET state = 'evidence_collected', evidence_close_at = ? WHERE "
      "dispute_id = ?",
      ago(hours(49)), silent.DisputeID);
  // 7: a rejected task 49h old without a dispute.
  tasks::Task lone = f.tasks.CreateTask(tasks::CreateTaskParams{
      .Publisher = kPub, .Title = "x", .Tier = "micro", .Mode = "simple", .Reward = 100});
  f.tasks.ClaimTask(lone.ID, kWorker);
  f.tasks.SubmitTaskWithRun(lone.ID, kWorker, 0, "a");
  f.tasks.RejectTask(lone.ID, kPub, "no");
  f.exec("UPDATE tasks SET rejected_at = ? WHERE id = ?", ago(hours(49)), lone.ID);
  const int64_t mid = f.total();

  auto lines = f.ds.CheckDisputeTimeouts();
  const std::vector<std::string> want = {
      "dispute " + filed.DisputeID + ": panel timeout → auto-split 50/50",
      "task " + orphan.ID + ": no dispute held → auto-split 50/50",
      "dispute " + paneled.DisputeID + ": evidence timeout → proceeding",
      "dispute " + silent.DisputeID + ": commit timeout → forcing deliberation",
      "dispute " + silent.DisputeID + ": reveal timeout → auto-verdict with available votes",
      "task " + lone.ID + ": dispute filing timeout → re-opened",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(f.ds.GetDispute(filed.DisputeID).State, "final");
  EXPECT_EQ(f.tasks.GetTask(filed.TaskID).State, "released");
  EXPECT_EQ(f.ds.GetDispute(young.DisputeID).State, "filed");
  EXPECT_EQ(f.tasks.GetTask(orphan.ID).State, "released");
  EXPECT_EQ(f.tasks.GetTask(fresh.ID).State, "disputed");
  EXPECT_EQ(f.ds.GetDispute(paneled.DisputeID).State, "evidence_collected");
  Dispute s = f.ds.GetDispute(silent.DisputeID);
  EXPECT_EQ(std::tuple(s.State, s.Outcome), std::tuple("appeal_window", "split"));
  for (const auto& m : f.ds.GetPanelMembers(silent.DisputeID)) EXPECT_EQ(m.InMajority, 0);
  EXPECT_EQ(f.tasks.GetTask(lone.ID).State, "re-opened");
  EXPECT_EQ(f.total(), mid);

  // 2: the appeal window closes and the task takes the verdict; 4: an unsettled appeal is
  // upheld by time and the appellant's fee goes to the treasury.
  f.exec("UPDATE disputes SET verdict_at = ? WHERE dispute_id = ?", ago(hours(49)),
         silent.DisputeID);
  Dispute appealed = f.paneled();
  f.exec(
      "UPDATE disputes SET state = 'appeal_window', outcome = 'favor-respondent', verdict_at "
      "= ? WHERE dispute_id = ?",
      ago(hours(1)), appealed.DisputeID);
  Appeal a = f.ds.FileAppeal(appealed.DisputeID, kWorker, "r", "cid");
  f.exec("UPDATE dispute_appeals SET filed_at = ? WHERE appeal_id = ?", ago(hours(73)), a.AppealID);
  lines = f.ds.CheckDisputeTimeouts();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dispute " + silent.DisputeID + ": appeal window expired → split_settled",
                       "appeal " + a.AppealID + ": panel timeout → auto-uphold"}));
  EXPECT_EQ(f.tasks.GetTask(silent.TaskID).State, "released");
  EXPECT_EQ(f.tasks.GetTask(appealed.TaskID).State, "slashed");
  Dispute ad = f.ds.GetDispute(appealed.DisputeID);
  EXPECT_EQ(std::tuple(ad.State, ad.Outcome), std::tuple("final", "favor-respondent"));
  EXPECT_TRUE(f.ds.CheckDisputeTimeouts().empty());
}

TEST(DisputeStore, PrefixesMatchLiterally) {
  Fixture f;
  Dispute d = f.ds.FileDispute(f.disputed().ID, kWorker, "");
  EXPECT_EQ(f.ds.ResolveDisputeID(d.DisputeID.substr(0, 6)), d.DisputeID);
  EXPECT_EQ(errorOf([&] { f.ds.ResolveDisputeID("%%"); }), "dispute not found");
  EXPECT_EQ(errorOf([&] { f.ds.ResolveDisputeID("__"); }), "dispute not found");
  EXPECT_EQ(errorOf([&] { f.ds.ResolveDisputeID("a"); }),
            "dispute ID prefix too short (min 2 chars)");
  // Letters are compared as they are: the prefix in capitals names no dispute.
  std::string upper = d.DisputeID.substr(0, 13);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != d.DisputeID.substr(0, 13)) {
    EXPECT_EQ(errorOf([&] { f.ds.ResolveDisputeID(upper); }), "dispute not found");
  }
  EXPECT_EQ(f.ds.ResolveDisputeID(d.DisputeID.substr(0, 8)), d.DisputeID);
  EXPECT_EQ(errorOf([&] { f.ds.GetDispute(std::string(36, 'f')); }),
            "dispute not found: " + std::string(36, 'f'));
}

TEST(DisputeSelector, RanksEligibleCandidatesAndNeedsEnough) {
  Fixture f;
  Dispute d = f.ds.FileDispute(f.disputed().ID, kWorker, "");
  f.exec("UPDATE peers SET reputation_global = 0 WHERE did NOT IN (?, ?)", kArbs[0], kArbs[1]);
  EXPECT_EQ(errorOf([&] { f.ds.SelectArbitrationPanel(d.DisputeID, 3); }),
            "insufficient eligible candidates: need 3, have 2");
  f.exec("UPDATE peers SET reputation_global = 50");
  auto picked = f.ds.SelectArbitrationPanel(d.DisputeID, 3);
  EXPECT_EQ(picked.size(), 3u);
  for (const auto& p : picked) EXPECT_TRUE(p != kWorker && p != kPub);
  ArbCandidate c = f.ds.scoreArbCandidate(kArbs[0]);
  EXPECT_DOUBLE_EQ(c.AccuracyRate, 0.5);
  EXPECT_DOUBLE_EQ(
      ScoreOf({.RepGlobal = 150, .MedScore = -3, .AccuracyRate = 1, .DiversityScore = 1}, 0.5),
      0.25 + 0 + 0.2 + 0.2 + 0.05);
}

}  // namespace
}  // namespace velk::disputes
