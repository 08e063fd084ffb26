#include <gtest/gtest.h>

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks {
namespace {

using credits::testing::TempDB;
using testing::errorOf;

using testing::kOther;
using testing::kPub;
using testing::kWorker;

struct DisputeFixture {
  TempDB db;
  credits::Accounts acc{*db.st};
  TaskStore tasks{*db.st};

  explicit DisputeFixture(int64_t worker_balance = 1000) {
    for (const auto& [did, bal] : std::vector<std::pair<std::string, int64_t>>{
             {kPub, 10000}, {kWorker, worker_balance}, {kOther, 1000}}) {
      acc.EnsurePeer(did);
      db.st->DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = ?", bal, did);
    }
  }
  // A task of the reward, claimed with a deposit, submitted and rejected.
  Task rejected(int64_t reward) {
    Task t = tasks.CreateTask(CreateTaskParams{.Publisher = kPub,
                                               .Title = "t",
                                               .Tier = "micro",
                                               .Mode = "simple",
                                               .Reward = reward,
                                               .RequireDeposit = true});
    tasks.ClaimTask(t.ID, kWorker);
    tasks.SubmitTaskWithRun(t.ID, kWorker, 0, "answer");
    return tasks.RejectTask(t.ID, kPub, "no");
  }
  credits::PeerState peer(const std::string& did) {
    credits::PeerState none;
    none.DID = did;
    return acc.FindPeer(did).value_or(none);
  }
  int64_t total() {
    return db.st->DB().QueryRow("SELECT SUM(shell_balance + locked_shell) FROM peers")->Int(0);
  }
};

TEST(TaskDispute, ClaimantDisputesWithinTheWindowAgainstTheFee) {
  struct Case {
    std::string name;
    int64_t balance_after_claim;
    std::string caller;
    std::string rejected_at;  // "" keeps the move's time; "none" clears it; else back-dates
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fee covered exactly", 500, kWorker, "", ""},
      {"one credit short", 499, kWorker, "", "insufficient credits"},
      {"not the claimant", 1000, kOther, "", "only claimant can perform this action"},
      {"publisher", 1000, kPub, "", "only claimant can perform this action"},
      {"window passed", 1000, kWorker, "2000-01-01T00:00:00Z", "dispute window has closed"},
      {"no rejection time", 1000, kWorker, "none", ""},
  };
  for (const auto& c : cases) {
    DisputeFixture f(2000);
    Task t = f.rejected(1000);
    f.db.st->DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = ?", c.balance_after_claim,
                       kWorker);
    if (c.rejected_at == "none") {
      f.db.st->DB().Exec("UPDATE tasks SET rejected_at = NULL WHERE id = ?", t.ID);
    } else if (!c.rejected_at.empty()) {
      f.db.st->DB().Exec("UPDATE tasks SET rejected_at = ? WHERE id = ?", c.rejected_at, t.ID);
    }
    const auto before = f.peer(kWorker);
    EXPECT_EQ(errorOf([&] { f.tasks.DisputeTask(t.ID, c.caller); }), c.want) << c.name;
    const auto after = f.peer(kWorker);
    const bool ok = c.want.empty();
    EXPECT_EQ(after.ShellBalance, before.ShellBalance - (ok ? 500 : 0)) << c.name;
    EXPECT_EQ(after.LockedShell, before.LockedShell + (ok ? 500 : 0)) << c.name;
    EXPECT_EQ(f.tasks.GetTask(t.ID).State, ok ? "disputed" : "rejected") << c.name;
    if (ok) {
      auto e = f.acc.GetEvents(kWorker, 1).at(0);
      EXPECT_EQ(e.Type, "lock.escrow");
      EXPECT_EQ(e.Reason, "Dispute fee for task " + t.ID);
      EXPECT_EQ(e.ShellAfter, e.ShellBefore - 500);
    }
  }
  DisputeFixture f;
  Task t = f.rejected(1000);
  f.tasks.DisputeTask(t.ID, kWorker);
  EXPECT_EQ(errorOf([&] { f.tasks.DisputeTask(t.ID, kWorker); }), "invalid state transition");
}

TEST(TaskDispute, VerdictsSettleEscrowDepositAndFeeAndConserveCredits) {
  struct Case {
    std::string verdict;
    double ratio;
    int64_t reward, deposit;
    int64_t pub_shell, pub_locked, cl_shell, cl_locked, treasury;
    std::string state;
  };
  // reward 1000: escrow 1050, fee 50, deposit 300; the claimant also holds the 500 fee.
  const std::vector<Case> cases = {
      {"claimant", 0, 1000, 300, 0, -1050, 1800, -800, 50, "released"},
      {"publisher", 0, 1000, 300, 1000, -1050, 0, -800, 50 + 300 + 500, "slashed"},
      {"split", 0.5, 1000, 300, 500, -1050, 650, -800, 50 + 150 + 500, "released"},
      {"split", 0.5, 1001, 301, 501, -1051, 650, -801, 50 + 151 + 500, "released"},
      {"split", 0.0, 1000, 300, 1000, -1050, 0, -800, 50 + 300 + 500, "released"},
      {"split", 1.0, 1000, 300, 0, -1050, 1300, -800, 50 + 500, "released"},
  };
  for (const auto& c : cases) {
    const std::string name =
        c.verdict + " " + std::to_string(c.ratio) + " " + std::to_string(c.reward);
    DisputeFixture f;
    Task t = f.rejected(c.reward);
    if (c.deposit != t.DepositAmount) {
      f.db.st->DB().Exec("UPDATE tasks SET deposit_amount = ? WHERE id = ?", c.deposit, t.ID);
      f.db.st->DB().Exec("UPDATE peers SET locked_shell = locked_shell + ? WHERE did = ?",
                         c.deposit - t.DepositAmount, kWorker);
    }
    f.tasks.DisputeTask(t.ID, kWorker);
    const auto pub = f.peer(kPub), cl = f.peer(kWorker);
    const int64_t sum = f.total();
    Task out = f.tasks.ArbitrateTask(t.ID, c.verdict, c.ratio);
    EXPECT_EQ(out.State, c.state) << name;
    EXPECT_EQ(f.peer(kPub).ShellBalance - pub.ShellBalance, c.pub_shell) << name;
    EXPECT_EQ(f.peer(kPub).LockedShell - pub.LockedShell, c.pub_locked) << name;
    EXPECT_EQ(f.peer(kWorker).ShellBalance - cl.ShellBalance, c.cl_shell) << name;
    EXPECT_EQ(f.peer(kWorker).LockedShell - cl.LockedShell, c.cl_locked) << name;
    EXPECT_EQ(f.peer(std::string(credits::kTreasuryDID)).ShellBalance, c.treasury) << name;
    EXPECT_EQ(f.total(), sum) << name;
    // Every move leaves its event: each party's newest event ends where its account stands.
    for (const std::string& did : {std::string(kPub), std::string(kWorker)}) {
      const auto e = f.acc.GetEvents(did, 1).at(0);
      EXPECT_EQ(e.ShellAfter, f.peer(did).ShellBalance) << name << " " << did << " " << e.Type;
      EXPECT_EQ(e.LockedAfter, f.peer(did).LockedShell) << name << " " << did << " " << e.Type;
    }
    EXPECT_EQ(f.tasks.GetTask(t.ID).LamportClock, out.LamportClock + 1) << name;
    EXPECT_EQ(errorOf([&] { f.tasks.ArbitrateTask(t.ID, c.verdict, c.ratio); }),
              "invalid state transition")
        << name;
  }
}

TEST(TaskDispute, RefusedArbitrationChangesNothing) {
  DisputeFixture f;
  Task t = f.rejected(1000);
  EXPECT_EQ(errorOf([&] { f.tasks.ArbitrateTask(t.ID, "claimant", 0); }),
            "invalid state transition");
  f.tasks.DisputeTask(t.ID, kWorker);
  const int64_t events = f.db.st->DB().QueryRow("SELECT COUNT(*) FROM credit_events")->Int(0);
  const auto pub = f.peer(kPub);
  EXPECT_EQ(errorOf([&] { f.tasks.ArbitrateTask(t.ID, "maybe", 0); }), "unknown verdict: maybe");
  EXPECT_EQ(errorOf([&] { f.tasks.ArbitrateTask(t.ID, "split", 1.5); }),
            "split_ratio must be between 0.0 and 1.0");
  // The publisher's copy of the claimant's account does not hold the fee: the release fails
  // whole.
  f.db.st->DB().Exec("UPDATE peers SET locked_shell = 0 WHERE did = ?", kWorker);
  EXPECT_NE(errorOf([&] { f.tasks.ArbitrateTask(t.ID, "publisher", 0); }), "");
  EXPECT_EQ(f.db.st->DB().QueryRow("SELECT COUNT(*) FROM credit_events")->Int(0), events);
  EXPECT_EQ(f.peer(kPub).LockedShell, pub.LockedShell);
  EXPECT_EQ(f.tasks.GetTask(t.ID).State, "disputed");
}

}  // namespace
}  // namespace velk::tasks
