// Links and readiness, reclaim and reassign, agent sessions and permission memory over one
// store.
#include <gtest/gtest.h>

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks {
namespace {

using namespace testing;

TEST(TaskLinks, RefuseCyclesAndSelfLoops) {
  Fixture f;
  f.tasks.LinkTasks("a", "b");
  f.tasks.LinkTasks("b", "c");
  f.tasks.LinkTasks("a", "b");  // again: one row
  struct Case {
    std::string parent, child, want;
  };
  for (const auto& c : std::vector<Case>{{"c", "a", "LinkTasks: would create cycle c → ... → a"},
                                         {"b", "a", "LinkTasks: would create cycle b → ... → a"},
                                         {"a", "a", "LinkTasks: self-loop rejected"},
                                         {"", "a", "LinkTasks: parent_id and child_id required"},
                                         {"a", "", "LinkTasks: parent_id and child_id required"},
                                         {"a", "c", ""},
                                         {"c", "not-stored", ""}}) {
    EXPECT_EQ(errorOf([&] { f.tasks.LinkTasks(c.parent, c.child); }), c.want)
        << c.parent << "→" << c.child;
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task_links"), 4);
  EXPECT_EQ(f.tasks.ChildIDs("a"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(f.tasks.ParentIDs("c"), (std::vector<std::string>{"b", "a"}));
  f.tasks.UnlinkTasks("a", "zzz");  // not linked: no error
  f.tasks.UnlinkTasks("a", "c");
  EXPECT_EQ(f.tasks.ParentIDs("c"), (std::vector<std::string>{"b"}));
}

TEST(TaskLinks, ReadinessFollowsTheParentsAcceptance) {
  Fixture f;
  Task p1 = f.publish(1000), p2 = f.publish(1000), child = f.publish(1000), lone = f.publish(1000);
  Task orphan = f.publish(1000), mixed = f.publish(1000);
  f.tasks.LinkTasks(p1.ID, child.ID);
  f.tasks.LinkTasks(p2.ID, child.ID);
  f.tasks.LinkTasks("elsewhere", orphan.ID);
  f.tasks.LinkTasks("elsewhere", mixed.ID);
  f.tasks.LinkTasks(p1.ID, mixed.ID);
  f.setState(p1.ID, "accepted");
  f.setState(p2.ID, "submitted");
  EXPECT_EQ(f.tasks.RecomputeReady(), (std::vector<std::string>{mixed.ID}));
  f.setState(p2.ID, "accepted");
  auto ready = f.tasks.RecomputeReady();
  std::sort(ready.begin(), ready.end());
  std::vector<std::string> want{child.ID, mixed.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ready, want);
  EXPECT_EQ(f.tasks.RecomputeReady().size(), 2u);  // computing changes nothing
  f.setState(child.ID, "claimed");
  EXPECT_EQ(f.tasks.RecomputeReady(), (std::vector<std::string>{mixed.ID}));
  (void)lone;

  // A child created under a parent takes its scope and its link.
  f.tasks.SetTaskScope(p1.ID, "private:did:key:x");
  Task sub = f.tasks.CreateTaskWithParent(
      {.Publisher = kPub, .Title = "sub", .Tier = "micro", .Reward = 100}, p1.ID);
  EXPECT_EQ(sub.Scope, "private:did:key:x");
  EXPECT_EQ(f.tasks.GetTask(sub.ID).Scope, "private:did:key:x");
  EXPECT_EQ(f.tasks.ChildIDs(p1.ID).back(), sub.ID);
  EXPECT_EQ(f.tasks.GetCreatedBy(sub.ID), kPub);
}

TEST(TaskReclaim, RefundsTheDepositAndReopens) {
  Fixture f;
  Task t = f.publish(1000, true);
  const int64_t deposit = f.tasks.ClaimTask(t.ID, kWorker).DepositAmount;
  const Task c = f.tasks.GetTask(t.ID);
  ASSERT_GT(deposit, 0);
  Task r = f.tasks.Reclaim(t.ID, kPub, "stalled");
  EXPECT_EQ(r.State, "created");
  EXPECT_EQ(r.LamportClock, c.LamportClock);  // as read before the move
  EXPECT_EQ(r.AttemptCount, 1);
  Task row = f.tasks.GetTask(t.ID);
  EXPECT_EQ(row.State, "created");
  EXPECT_EQ(row.Claimant, "");
  EXPECT_EQ(row.AttemptCount, 0);
  EXPECT_EQ(row.LamportClock, c.LamportClock + 1);
  auto w = f.acc.GetPeer(kWorker);
  EXPECT_EQ(w.ShellBalance, 1000);
  EXPECT_EQ(w.LockedShell, 0);
  auto ev = f.db.st->DB().QueryRow(
      "SELECT amount, reason, shell_after - shell_before FROM credit_events WHERE type = "
      "'refund.escrow' AND ref_id = ?",
      t.ID);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Int(0), deposit);
  EXPECT_EQ(ev->Text(1), "Reclaim refund for task " + t.ID);
  EXPECT_EQ(ev->Int(2), deposit);
  auto runs = f.tasks.ListRuns(t.ID);
  EXPECT_EQ(runs.front().Status, "reclaimed");
  EXPECT_EQ(runs.front().Error, "stalled");
  EXPECT_EQ(f.tasks.ListEvents(t.ID, 10).back().Kind, "reclaimed");
  // Not claimed: refused, nothing changes.
  EXPECT_EQ(errorOf([&] { f.tasks.Reclaim(t.ID, kPub, ""); }), "invalid state transition");
  EXPECT_EQ(f.tasks.GetTask(t.ID).LamportClock, c.LamportClock + 1);
}

TEST(TaskReclaim, OnlyThePublisherReclaims) {
  struct Case {
    std::string name, actor, err;
  };
  for (const auto& c :
       std::vector<Case>{{"publisher", kPub, ""},
                         {"claimant", kWorker, "only publisher can perform this action"},
                         {"stranger", kOther, "only publisher can perform this action"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Task t = f.publish(1000, true);
    const int64_t deposit = f.tasks.ClaimTask(t.ID, kWorker).DepositAmount;
    const auto worker = f.money(kWorker), pub = f.money(kPub);
    const int64_t events = f.count("SELECT COUNT(*) FROM credit_events");
    TaskStore::Reclaimed r;
    EXPECT_EQ(errorOf([&] { r = f.tasks.ReclaimClaim(t.ID, c.actor, "stalled"); }), c.err);
    EXPECT_EQ(f.money(kPub), pub);
    EXPECT_TRUE(f.replays(kWorker));
    if (!c.err.empty()) {
      // Refused: the claim, the deposit and the log stay as they were.
      EXPECT_EQ(f.tasks.GetTask(t.ID).State, "claimed");
      EXPECT_EQ(f.money(kWorker), worker);
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM credit_events"), events);
      EXPECT_EQ(f.tasks.ListRuns(t.ID).front().Status, "running");
      continue;
    }
    EXPECT_EQ(r.refunded, deposit);
    EXPECT_EQ(f.money(kWorker), std::make_pair(int64_t{1000}, int64_t{0}));
  }
}

TEST(TaskReclaim, ARefundThatCannotBeRecordedFailsTheMove) {
  Fixture f;
  Task t = f.publish(1000, true);
  f.tasks.ClaimTask(t.ID, kWorker);
  const auto worker = f.money(kWorker);
  f.db.st->DB().Exec(
      "CREATE TRIGGER no_refund BEFORE INSERT ON credit_events WHEN NEW.type = 'refund.escrow' "
      "BEGIN SELECT RAISE(ABORT, 'log full'); END");
  EXPECT_NE(errorOf([&] { f.tasks.Reclaim(t.ID, kPub, ""); }), "");
  EXPECT_EQ(f.tasks.GetTask(t.ID).State, "claimed");
  EXPECT_EQ(f.money(kWorker), worker);
  EXPECT_TRUE(f.replays(kWorker));
}

TEST(TaskReclaim, ReassignKeepsANewestFirstListOfBackups) {
  Fixture f;
  Task t = f.publish(1000);
  struct Case {
    std::string to;
    bool reclaim_first;
    std::string err, list;
  };
  f.tasks.ClaimTask(t.ID, kWorker);
  for (const auto& c : std::vector<Case>{
           {"", false, "Reassign: suggested next claimant required", ""},
           {"did:key:a", false, "Reassign: task is claimed; pass reclaim_first=true to evict", ""},
           {"did:key:a", true, "", R"(["did:key:a"])"},
           {"did:key:b", false, "", R"(["did:key:b","did:key:a"])"},
           {"did:key:a", false, "", R"(["did:key:b","did:key:a"])"}}) {
    const int64_t clock = f.tasks.GetTask(t.ID).LamportClock;
    EXPECT_EQ(errorOf([&] { f.tasks.Reassign(t.ID, kPub, c.to, c.reclaim_first); }), c.err) << c.to;
    if (!c.err.empty()) continue;
    Task row = f.tasks.GetTask(t.ID);
    EXPECT_EQ(row.BackupAgents, c.list);
    EXPECT_EQ(row.State, "created");
    EXPECT_GT(row.LamportClock, clock);
  }
  auto runs = f.tasks.ListRuns(t.ID);
  EXPECT_EQ(runs.front().Error, "reassigning to did:key:a");
  f.setState(t.ID, "expired");
  EXPECT_EQ(errorOf([&] { f.tasks.Reassign(t.ID, kPub, "did:key:c", false); }),
            "Reassign: task is in terminal state \"expired\"; reopen first");
}

TEST(TaskSessions, SessionsAndPermissionsAreKeyedAndDurable) {
  Fixture f;
  f.tasks.SaveAgentSession("t1", "did:a", R"({"step":1})");
  f.tasks.SaveAgentSession("t1", "did:a", R"({"step":2})");
  f.tasks.SaveAgentSession("t1", "did:b", "[]");
  EXPECT_EQ(f.tasks.LoadAgentSession("t1", "did:a"), R"({"step":2})");
  EXPECT_EQ(f.tasks.LoadAgentSession("t1", "did:b"), "[]");
  EXPECT_EQ(f.tasks.LoadAgentSession("t2", "did:a"), std::nullopt);
  EXPECT_EQ(errorOf([&] { f.tasks.SaveAgentSession("t1", "", "{}"); }),
            "task_id and agent_did required");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agent_session"), 2);

  struct Case {
    std::string peer, action, outcome, err;
  };
  for (const auto& c : std::vector<Case>{
           {"p", "send", "reject_always", ""},
           {"p", "send", "allow_always", ""},
           {"p", "pay", "reject_always", ""},
           {"p", "send", "ALLOW_ALWAYS",
            R"(outcome "ALLOW_ALWAYS" not durable; use allow_always or reject_always)"},
           {"p", "send", "", R"(outcome "" not durable; use allow_always or reject_always)"},
           {"p", "", "nonsense", "peer_did and action required"}}) {
    EXPECT_EQ(errorOf([&] { f.tasks.RecordPermission(c.peer, c.action, c.outcome); }), c.err);
  }
  EXPECT_EQ(f.tasks.LookupPermission("p", "send"), "allow_always");
  EXPECT_EQ(f.tasks.LookupPermission("p", "pay"), "reject_always");
  EXPECT_EQ(f.tasks.LookupPermission("q", "send"), std::nullopt);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM peer_permissions"), 2);
}

}  // namespace
}  // namespace velk::tasks
