// Abandonment, reopening, the rejection time-out, expiry, auto-acceptance, the lease reaper and
// the timers over one store, with rows back-dated where a deadline must have passed: the amounts
// of each move, the attempts rule, and refusals that change nothing.
#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"
#include "internal/tasks/test_util.h"
#include "internal/tasks/timers.h"

namespace velk::tasks {
namespace {

using namespace std::chrono_literals;

using namespace testing;

TEST(TaskLifecycle, AbandonmentForfeitsTheDepositAndCountsAttempts) {
  struct Case {
    std::string name;
    int64_t max_attempts;
    bool deposit;
    std::vector<std::string> next;  // the state after each claim and abandonment
  };
  for (const auto& c :
       std::vector<Case>{{"three attempts", 3, true, {"created", "created", "expired"}},
                         {"no limit", 0, false, {"created", "created", "created", "created"}},
                         {"one attempt", 1, false, {"expired"}}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Task t = f.publish(1000, c.deposit);
    f.db.st->DB().Exec("UPDATE tasks SET max_attempts = ? WHERE id = ?", c.max_attempts, t.ID);
    f.db.st->DB().Exec("UPDATE peers SET shell_balance = 5000 WHERE did = ?", kWorker);
    int64_t forfeited = 0;
    for (size_t i = 0; i < c.next.size(); ++i) {
      Task claimed = f.tasks.ClaimTask(t.ID, kWorker);
      auto done = f.tasks.abandonTaskLocked(t.ID, kWorker);
      forfeited += claimed.DepositAmount;
      EXPECT_EQ(done.run_id, claimed.CurrentRunID);
      EXPECT_EQ(done.task.State, c.next[i]);
      Task row = f.tasks.GetTask(t.ID);
      EXPECT_EQ(row.State, c.next[i]);
      EXPECT_EQ(row.Claimant, "");
      EXPECT_EQ(row.DepositAmount, 0);
      EXPECT_EQ(row.ClaimLock, "");
      EXPECT_EQ(row.ClaimExpires, 0);
      EXPECT_EQ(row.CurrentRunID, 0);
      EXPECT_EQ(row.LamportClock, done.task.LamportClock + 1);
      auto runs = f.tasks.ListRuns(t.ID);
      EXPECT_EQ(runs.front().Status, "abandoned");
      EXPECT_EQ(runs.front().Summary, "claimant abandoned");
      auto events = f.tasks.ListEvents(t.ID, 100);
      EXPECT_EQ(events.back().Kind, "abandoned");
      EXPECT_EQ(events.back().Payload, R"({"next_state":")" + c.next[i] + R"("})");
    }
    // The deposit leaves the locked amount and goes to nobody: the balance stays.
    EXPECT_EQ(f.money(kWorker), std::make_pair(int64_t{5000} - forfeited, int64_t{0}));
    const bool ended = c.next.back() == "expired";
    // A task that ends by abandonment gives its whole escrow back.
    EXPECT_EQ(f.money(kPub), ended ? std::make_pair(int64_t{10000}, int64_t{0})
                                   : std::make_pair(int64_t{8950}, int64_t{1050}));
    int64_t slashes = 0;
    for (const auto& [type, amount, reason] : f.creditEvents(t.ID)) {
      if (type == "slash.escrow") {
        ++slashes;
        EXPECT_EQ(amount, 300);
        EXPECT_EQ(reason, "Deposit forfeited on task abandonment for task " + t.ID);
      } else {
        EXPECT_EQ(amount, 1050);
        EXPECT_EQ(reason, "Task expired after abandonment, escrow returned for task " + t.ID);
      }
    }
    EXPECT_EQ(slashes, c.deposit ? static_cast<int64_t>(c.next.size()) : 0);
  }
}

TEST(TaskLifecycle, RefusalsChangeNothing) {
  Fixture f;
  Task open = f.publish(500);
  Task claimed = f.publish(500);
  f.tasks.ClaimTask(claimed.ID, kWorker);
  Task rejected = f.submitted(500, true);
  f.tasks.RejectTask(rejected.ID, kPub, "no");
  Task review = f.submitted(500, false);
  struct Case {
    std::string name;
    std::function<void()> move;
    std::string want;
  };
  const std::string none = "00000000-0000-4000-8000-000000000000";
  for (const auto& c : std::vector<Case>{
           {"abandon by other", [&] { f.tasks.AbandonTask(claimed.ID, kOther); },
            "only claimant can perform this action"},
           {"abandon by publisher", [&] { f.tasks.AbandonTask(claimed.ID, kPub); },
            "only claimant can perform this action"},
           {"abandon open", [&] { f.tasks.AbandonTask(open.ID, kWorker); },
            "invalid state transition"},
           {"abandon unknown", [&] { f.tasks.AbandonTask(none, kWorker); }, "task not found"},
           {"reopen by claimant", [&] { f.tasks.ReopenTask(rejected.ID, kWorker); },
            "only publisher can perform this action"},
           {"reopen claimed", [&] { f.tasks.ReopenTask(claimed.ID, kPub); },
            "invalid state transition"},
           {"rejection timeout early", [&] { f.tasks.RejectionTimeout(rejected.ID); },
            "dispute timeout not yet elapsed"},
           {"rejection timeout of open", [&] { f.tasks.RejectionTimeout(open.ID); },
            "invalid state transition"},
           {"expire early", [&] { f.tasks.ExpireTask(open.ID); }, "claim timeout not yet elapsed"},
           {"expire claimed", [&] { f.tasks.ExpireTaskForce(claimed.ID); },
            "invalid state transition"},
           {"auto-accept early", [&] { f.tasks.AutoAcceptTask(review.ID); },
            "review timeout not yet elapsed"},
           {"auto-accept open", [&] { f.tasks.AutoAcceptTask(open.ID); },
            "invalid state transition"},
       }) {
    const int64_t events = f.count("SELECT COUNT(*) FROM credit_events");
    const int64_t clocks = f.count("SELECT SUM(lamport_clock) FROM tasks");
    const int64_t money = f.count("SELECT SUM(shell_balance * 7 + locked_shell) FROM peers");
    EXPECT_EQ(errorOf(c.move), c.want) << c.name;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM credit_events"), events) << c.name;
    EXPECT_EQ(f.count("SELECT SUM(lamport_clock) FROM tasks"), clocks) << c.name;
    EXPECT_EQ(f.count("SELECT SUM(shell_balance * 7 + locked_shell) FROM peers"), money) << c.name;
  }
  // A rejection time-out one second before the window closes still waits.
  f.backdate(rejected.ID, "rejected_at", rejected.TimeoutDispute - 1);
  EXPECT_EQ(errorOf([&] { f.tasks.RejectionTimeout(rejected.ID); }),
            "dispute timeout not yet elapsed");
}

TEST(TaskLifecycle, ExpiryReturnsTheEscrowLessTwoPercent) {
  struct Case {
    int64_t reward, escrow, refund, burn;
    bool forced;
  };
  for (const auto& c : std::vector<Case>{{1000, 1050, 1030, 20, false},
                                         {149, 156, 154, 2, false},
                                         {1000, 1050, 1030, 20, true},
                                         {0, 0, 0, 0, false}}) {
    SCOPED_TRACE(c.reward);
    Fixture f;
    Task t = f.publish(c.reward);
    EXPECT_EQ(t.EscrowAmount, c.escrow);
    Task done;
    if (c.forced) {
      done = f.tasks.ExpireTaskForce(t.ID);
    } else {
      f.backdate(t.ID, "created_at", t.TimeoutClaim);
      done = f.tasks.ExpireTask(t.ID);
    }
    EXPECT_EQ(done.State, "expired");
    EXPECT_FALSE(done.SettledAt.empty());
    EXPECT_EQ(f.tasks.GetTask(t.ID).State, "expired");
    EXPECT_EQ(f.money(kPub), std::make_pair(10000 - c.escrow + c.refund, int64_t{0}));
    std::vector<std::tuple<std::string, int64_t, std::string>> want;
    if (c.refund > 0) {
      want.emplace_back("release.escrow", c.refund,
                        c.forced
                            ? "Task expired (forced), escrow returned minus 2% for task " + t.ID
                            : "Task expired, escrow returned minus 2% expiry fee for task " + t.ID);
    }
    if (c.burn > 0)
      want.emplace_back("slash.escrow", c.burn, "2% expiry fee burned for task " + t.ID);
    EXPECT_EQ(f.creditEvents(t.ID), want);
    if (c.burn > 0) {
      // The burn's before and after follow the refund: locked L - escrow + burn -> L - escrow.
      auto r = f.db.st->DB().QueryRow(
          "SELECT shell_before, shell_after, locked_before, locked_after FROM credit_events "
          "WHERE ref_id = ? AND type = 'slash.escrow'",
          t.ID);
      EXPECT_EQ(r->Int(0), 10000 - c.escrow + c.refund);
      EXPECT_EQ(r->Int(1), 10000 - c.escrow + c.refund);
      EXPECT_EQ(r->Int(2), c.burn);
      EXPECT_EQ(r->Int(3), 0);
    }
  }
}

TEST(TaskLifecycle, RejectionEndsReturnTheDepositOnce) {
  struct Case {
    std::string name;
    bool deposit, by_timeout;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"timeout with deposit", true, true, "Deposit returned on rejection timeout for task "},
           {"timeout without deposit", false, true, ""},
           {"reopen with deposit", true, false, "Deposit returned on task reopening for task "}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Task t = f.submitted(1000, c.deposit);
    f.tasks.RejectTask(t.ID, kPub, "not it");
    EXPECT_EQ(f.money(kWorker).second, c.deposit ? 300 : 0);
    Task done;
    if (c.by_timeout) {
      f.backdate(t.ID, "rejected_at", t.TimeoutDispute);
      done = f.tasks.RejectionTimeout(t.ID);
    } else {
      done = f.tasks.ReopenTask(t.ID, kPub);
    }
    EXPECT_EQ(done.State, "created");
    Task row = f.tasks.GetTask(t.ID);
    EXPECT_EQ(row.State, "created");
    EXPECT_EQ(row.Claimant, "");
    EXPECT_EQ(row.DepositAmount, 0);
    EXPECT_EQ(f.money(kWorker), std::make_pair(int64_t{1000}, int64_t{0}));
    EXPECT_EQ(f.money(kPub), std::make_pair(int64_t{8950}, int64_t{1050}));  // escrow kept
    std::vector<std::tuple<std::string, int64_t, std::string>> want;
    if (c.deposit) want.emplace_back("release.escrow", 300, c.reason + t.ID);
    EXPECT_EQ(f.creditEvents(t.ID), want);
    // Claimed again and abandoned: the new claim's deposit only.
    f.tasks.ClaimTask(t.ID, kWorker);
    f.tasks.AbandonTask(t.ID, kWorker);
    EXPECT_EQ(f.money(kWorker).first, c.deposit ? 700 : 1000);
  }
}

TEST(TaskLifecycle, AutoAcceptancePaysAfterTheReviewWindow) {
  Fixture f;
  Task t = f.submitted(1000, true);
  f.backdate(t.ID, "submitted_at", t.TimeoutReview);
  Task done = f.tasks.AutoAcceptTask(t.ID);
  EXPECT_EQ(done.State, "accepted");
  EXPECT_EQ(f.money(kWorker), std::make_pair(int64_t{2000}, int64_t{0}));
  EXPECT_EQ(f.money(kPub), std::make_pair(int64_t{8950}, int64_t{0}));
}

TEST(TaskLifecycle, LeaseReaperReleasesOnlyEndedLeases) {
  struct Case {
    std::string name;
    int64_t expires_offset;  // claim_expires relative to the sweep's second; 0 stores 0
    int64_t attempts, max_attempts;
    bool deposit;
    std::string want;
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& c : std::vector<Case>{{"ended", -1, 1, 3, true, "created"},
                                         {"ends this second", 0, 1, 3, true, "claimed"},
                                         {"no lease", -1000000, 1, 3, false, "claimed"},
                                         {"attempts used", -5, 3, 3, false, "expired"},
                                         {"no limit", -5, 9, 0, true, "created"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Task t = f.publish(1000, c.deposit);
    Task claimed = f.tasks.ClaimTask(t.ID, kWorker);
    const int64_t expires = c.expires_offset == -1000000 ? 0 : now + c.expires_offset;
    f.db.st->DB().Exec(
        "UPDATE tasks SET claim_expires = ?, attempt_count = ?, max_attempts = ? WHERE id = ?",
        expires, c.attempts, c.max_attempts, t.ID);
    const int64_t events = f.count("SELECT COUNT(*) FROM credit_events");
    auto reaped = f.tasks.ReleaseStaleClaims(now);
    const bool released = c.want != "claimed";
    EXPECT_EQ(reaped.size(), released ? 1u : 0u);
    Task row = f.tasks.GetTask(t.ID);
    EXPECT_EQ(row.State, c.want);
    // Every credit the sweep moves has its event: the deposit back to the claimant and, for a
    // task that ends, the escrow back to the publisher.
    const int64_t moves = released ? (c.deposit ? 1 : 0) + (c.want == "expired" ? 1 : 0) : 0;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM credit_events"), events + moves);
    EXPECT_TRUE(f.replays(kWorker));
    EXPECT_TRUE(f.replays(kPub));
    if (!released) continue;
    std::vector<std::tuple<std::string, int64_t, std::string>> want;
    if (c.deposit) {
      want.emplace_back("release.escrow", claimed.DepositAmount,
                        "Deposit returned on lease expiry for task " + t.ID);
    }
    if (c.want == "expired") {
      want.emplace_back("release.escrow", 1050,
                        "Task expired after abandonment, escrow returned for task " + t.ID);
    }
    EXPECT_EQ(f.creditEvents(t.ID), want);
    EXPECT_EQ(f.money(kPub), c.want == "expired" ? std::make_pair(int64_t{10000}, int64_t{0})
                                                 : std::make_pair(int64_t{8950}, int64_t{1050}));
    EXPECT_EQ(row.Claimant, "");
    EXPECT_EQ(row.ClaimExpires, 0);
    EXPECT_EQ(row.AttemptCount, c.attempts);
    EXPECT_EQ(f.money(kWorker), std::make_pair(int64_t{1000}, int64_t{0}));  // deposit back
    auto runs = f.tasks.ListRuns(t.ID);
    EXPECT_EQ(runs.front().Status, "timed_out");
    EXPECT_EQ(runs.front().Summary, "lease expired");
    auto ev = f.tasks.ListEvents(t.ID, 100).back();
    EXPECT_EQ(ev.Kind, "lease_expired");
    EXPECT_EQ(ev.RunID, claimed.CurrentRunID);
    EXPECT_EQ(ev.ActorDID, "system");
    EXPECT_EQ(nlohmann::json::parse(ev.Payload),
              (nlohmann::json{{"reason", "claim lease elapsed"}, {"next_state", c.want}}));
    // A second sweep finds nothing.
    EXPECT_TRUE(f.tasks.ReleaseStaleClaims(now).empty());
  }
}

TEST(TaskTimers, EnforcementActsOnOverdueTasksOfThisNode) {
  Fixture f;
  Task stale = f.publish(1000);
  Task fresh = f.publish(1000);
  Task review = f.submitted(500, false);
  Task rejected = f.submitted(500, true);
  f.tasks.RejectTask(rejected.ID, kPub, "no");
  for (const auto& [id, column, secs] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {stale.ID, "created_at", stale.TimeoutClaim},
           {stale.ID, "state_entered_at", stale.TimeoutClaim},
           {review.ID, "submitted_at", review.TimeoutReview},
           {review.ID, "state_entered_at", review.TimeoutReview},
           {rejected.ID, "rejected_at", rejected.TimeoutDispute},
           {rejected.ID, "state_entered_at", rejected.TimeoutDispute}}) {
    f.backdate(id, column, secs);
  }
  std::vector<std::pair<std::string, std::string>> announced;
  auto announce = [&](const std::string& action, const Task& t) {
    announced.emplace_back(action, t.ID);
  };
  // A node that is no party of these tasks leaves them alone.
  TaskTimers stranger(f.tasks, kOther, announce);
  stranger.enforceTaskTimeouts();
  EXPECT_TRUE(announced.empty());

  TaskTimers timers(f.tasks, kPub, announce);
  timers.enforceTaskTimeouts();
  EXPECT_EQ(announced,
            (std::vector<std::pair<std::string, std::string>>{
                {"expired", stale.ID}, {"accepted", review.ID}, {"re-opened", rejected.ID}}));
  EXPECT_EQ(f.tasks.GetTask(stale.ID).State, "expired");
  EXPECT_EQ(f.tasks.GetTask(fresh.ID).State, "created");
  EXPECT_EQ(f.tasks.GetTask(review.ID).State, "accepted");
  EXPECT_EQ(f.tasks.GetTask(rejected.ID).State, "created");

  // The work time-out belongs to the claimant's node.
  Task work = f.publish(1000, true);
  f.tasks.ClaimTask(work.ID, kWorker);
  f.backdate(work.ID, "state_entered_at", work.TimeoutWork);
  announced.clear();
  timers.enforceTaskTimeouts();
  EXPECT_TRUE(announced.empty());
  TaskTimers worker(f.tasks, kWorker, announce);
  worker.enforceTaskTimeouts();
  EXPECT_EQ(announced, (std::vector<std::pair<std::string, std::string>>{{"abandoned", work.ID}}));
  EXPECT_EQ(f.tasks.GetTask(work.ID).State, "created");
}

TEST(TaskTimers, AFailingTaskIsRetriedWithBackOff) {
  Fixture f;
  Task t = f.publish(1000);
  f.backdate(t.ID, "created_at", t.TimeoutClaim);
  f.backdate(t.ID, "state_entered_at", t.TimeoutClaim);
  // The escrow is not where the row says: the refund fails by the accounts' constraint.
  f.db.st->DB().Exec("UPDATE peers SET locked_shell = 0 WHERE did = ?", kPub);
  int announced = 0;
  TaskTimers timers(
      f.tasks, kPub, [&](const std::string&, const Task&) { ++announced; }, 60s);
  auto now = std::chrono::system_clock::now();
  timers.enforceTaskTimeouts(now);
  EXPECT_EQ(f.tasks.GetTask(t.ID).State, "created");
  EXPECT_TRUE(timers.isBrokenTask(t.ID, now + 59s));
  EXPECT_FALSE(timers.isBrokenTask(t.ID, now + 60s));
  // A second failure doubles the wait.
  timers.enforceTaskTimeouts(now + 60s);
  EXPECT_TRUE(timers.isBrokenTask(t.ID, now + 60s + 119s));
  // The cause removed, the next due pass succeeds.
  f.db.st->DB().Exec("UPDATE peers SET locked_shell = 1050 WHERE did = ?", kPub);
  timers.enforceTaskTimeouts(now + 61s);
  EXPECT_EQ(f.tasks.GetTask(t.ID).State, "created");
  timers.enforceTaskTimeouts(now + 180s);
  EXPECT_EQ(f.tasks.GetTask(t.ID).State, "expired");
  EXPECT_EQ(announced, 1);
  EXPECT_FALSE(timers.isBrokenTask(t.ID, now + 180s));
}

}  // namespace
}  // namespace velk::tasks
