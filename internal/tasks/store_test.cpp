#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/store/store.h"
#include "internal/tasks/create_with.h"
#include "internal/tasks/store_tx.h"
#include "internal/tasks/tasks.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks {
namespace {

using credits::testing::TempDB;
using testing::errorOf;

using testing::kOther;
using testing::kPub;
using testing::kWorker;

// Every account and the row counts a refused move must leave exactly as they were.
struct Snapshot {
  std::vector<std::tuple<std::string, int64_t, int64_t, int64_t>> peers;
  std::vector<std::tuple<std::string, std::string, int64_t, std::string>> tasks;
  int64_t events = 0, runs = 0, task_events = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snap(store::Store& st) {
  Snapshot s;
  for (const auto& r : st.DB().Query(
           "SELECT did, shell_balance, locked_shell, lifetime_earned FROM peers ORDER BY did")) {
    s.peers.emplace_back(r.Text(0), r.Int(1), r.Int(2), r.Int(3));
  }
  for (const auto& r : st.DB().Query(
           "SELECT id, state, lamport_clock, COALESCE(claimant, '') FROM tasks ORDER BY id")) {
    s.tasks.emplace_back(r.Text(0), r.Text(1), r.Int(2), r.Text(3));
  }
  s.events = st.DB().QueryRow("SELECT COUNT(*) FROM credit_events")->Int(0);
  s.runs = st.DB().QueryRow("SELECT COUNT(*) FROM task_runs")->Int(0);
  s.task_events = st.DB().QueryRow("SELECT COUNT(*) FROM task_events")->Int(0);
  return s;
}

// The sum of free and locked credits over every account: no move creates or destroys any.
int64_t total(store::Store& st) {
  return st.DB().QueryRow("SELECT SUM(shell_balance + locked_shell) FROM peers")->Int(0);
}

struct Fixture {
  TempDB db;
  credits::Accounts acc{*db.st};
  TaskStore tasks{*db.st};

  Fixture() {
    for (const auto& [did, bal] : std::vector<std::pair<std::string, int64_t>>{
             {kPub, 10000}, {kWorker, 1000}, {kOther, 1000}}) {
      acc.EnsurePeer(did);
      db.st->DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = ?", bal, did);
    }
  }
  credits::PeerState peer(const std::string& did) { return acc.GetPeer(did); }
  Task publish(int64_t reward, bool deposit = false, std::string tier = "micro") {
    return tasks.CreateTask(CreateTaskParams{.Publisher = kPub,
                                             .Title = "t",
                                             .Tier = tier,
                                             .Mode = reward ? "simple" : "help_wanted",
                                             .Reward = reward,
                                             .RequireDeposit = deposit});
  }
  void bundle(const Task& t) {
    tasks.SetTaskBundle(t.ID,
                        "PIT\x01"
                        "data",
                        "h");
  }
};

TEST(TaskRules, WorkedNumbers) {
  struct Escrow {
    std::string tier;
    int64_t min, escrow_of_min;
  };
  for (const auto& c : std::vector<Escrow>{{"micro", 100, 105},
                                           {"small", 500, 525},
                                           {"medium", 1500, 1575},
                                           {"large", 5000, 5250},
                                           {"enterprise", 20000, 21000},
                                           {"Micro", 100, 105},
                                           {"", 100, 105}}) {
    EXPECT_EQ(TierMinimum(c.tier), c.min) << c.tier;
    EXPECT_EQ(EscrowFor(c.min), c.escrow_of_min) << c.tier;
  }
  EXPECT_EQ(EscrowFor(119), 124);
  EXPECT_EQ(ProtocolFee(1999), 99);
  EXPECT_THROW(EscrowFor(-1), Error);
  EXPECT_THROW(EscrowFor(std::numeric_limits<int64_t>::max()), Error);

  struct Timeout {
    std::string key;
    std::optional<int64_t> in;
    int64_t want;
  };
  for (const auto& c : std::vector<Timeout>{{"claim", 10, 3600},
                                            {"claim", 99999999, 2592000},
                                            {"work", 2592000, 604800},
                                            {"review", std::nullopt, 259200},
                                            {"claim", std::nullopt, 604800},
                                            {"dispute", -5, 3600},
                                            {"work", std::nullopt, 172800}}) {
    EXPECT_EQ(ClampTimeout(c.key, c.in), c.want) << c.key;
  }

  struct Deposit {
    int64_t reward;
    double rep;
    int64_t want;
  };
  for (const auto& c : std::vector<Deposit>{{100, 50, 100},
                                            {1000, 50, 300},
                                            {1000, 100, 300},
                                            {1000, 100.5, 269},
                                            {1000, 150, 255},
                                            {1000, 600, 150},
                                            {1000, 5000, 150},
                                            {500, 200, 120},
                                            {500, 400, 100},
                                            {20000, 300, 4200},
                                            {0, 50, 100}}) {
    EXPECT_EQ(DepositFor(c.reward, c.rep), c.want) << c.reward << " at " << c.rep;
  }

  struct Tier {
    double rep;
    int64_t penalties;
    std::string want;
  };
  for (const auto& c : std::vector<Tier>{{20, 0, "MARKET_LIMITED"},
                                         {19.9, 0, "RELAY_EXCLUDED"},
                                         {0, 0, "RELAY_EXCLUDED"},
                                         {-0.1, 0, "GRAYLISTED"},
                                         {50, 5, "MARKET_LIMITED"},
                                         {50, 6, "GRAYLISTED"}}) {
    EXPECT_EQ(DefaultTierName(c.rep, c.penalties), c.want) << c.rep << "/" << c.penalties;
  }
  EXPECT_EQ(ClaimTierOf("RELAY_EXCLUDED").MaxReward, 500);
  EXPECT_EQ(ClaimTierOf("MARKET_LIMITED").MaxReward, 5000);
  EXPECT_EQ(ClaimTierOf("FULL_SERVICE").MaxReward, std::nullopt);
  EXPECT_TRUE(ClaimTierOf("GRAYLISTED").Refused);
}

TEST(TaskRules, ScopesTagsIdsAndTransitions) {
  using Scope = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(ParseTaskScope("global"), Scope{});
  EXPECT_EQ(ParseTaskScope("org:"), Scope{});
  EXPECT_EQ(ParseTaskScope("ORG:x"), Scope{});
  EXPECT_EQ(ParseTaskScope("private:did:a,, did:b ,"), (Scope{"private", {"did:a", "did:b"}}));
  EXPECT_EQ(ParseTaskScope("org:acme"), (Scope{"org", {"acme"}}));

  EXPECT_EQ(ensureTaskTag("x,Help-Wanted", "help-wanted"), "x,Help-Wanted");
  EXPECT_EQ(ensureTaskTag("", "help-wanted"), "help-wanted");
  EXPECT_EQ(ensureTaskTag("a,b", "help-wanted"), "a,b,help-wanted");

  for (const auto& [id, ok] :
       std::vector<std::pair<std::string, bool>>{{"2d1cec76", true},
                                                 {"2d1cec7", false},
                                                 {"2D1CEC76", false},
                                                 {"--------", false},
                                                 {"2d1cec76-0000-4000-8000-000000000000", true},
                                                 {"2d1cec76-0000-4000-8000-0000000000001", false},
                                                 {"2d1cec7g", false}}) {
    EXPECT_EQ(WellFormedTaskID(id), ok) << id;
  }
  EXPECT_EQ(PlasmaSearchQuery("Fix the DB-index of tasks"), "fix OR the OR index OR tasks");
  EXPECT_EQ(PlasmaSearchQuery("a bb 中文字 tasks TASKS"), "中文字 OR tasks");
  EXPECT_EQ(PlasmaSearchQuery(""), "");
  EXPECT_EQ(NextStates("claimed"), (std::vector<std::string>{"submitted", "abandoned"}));
  EXPECT_TRUE(NextStates("accepted").empty());
}

TEST(TaskStore, CreateLocksEscrowOrChangesNothing) {
  Fixture f;
  const int64_t before = total(*f.db.st);
  Task t = f.publish(1000);
  EXPECT_EQ(t.EscrowAmount, 1050);
  EXPECT_EQ(f.peer(kPub).ShellBalance, 8950);
  EXPECT_EQ(f.peer(kPub).LockedShell, 1050);
  auto events = f.acc.GetEvents(kPub, 10);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.RefID, t.ID);
    EXPECT_EQ(e.ShellBefore, 10000);
    EXPECT_EQ(e.ShellAfter, 8950);
    EXPECT_EQ(e.LockedAfter, 1050);
  }
  EXPECT_EQ(total(*f.db.st), before);
  Task stored = f.tasks.GetTask(t.ID);
  EXPECT_EQ(stored.MaxAttempts, 3);
  EXPECT_EQ(stored.ExecutionMode, "solo");
  EXPECT_EQ(t.MaxAttempts, 0);

  Snapshot s = snap(*f.db.st);
  struct Case {
    int64_t reward;
    std::string tier, mode, want;
  };
  for (const auto& c : std::vector<Case>{
           {99, "micro", "simple", "reward 99 below tier micro minimum 100"},
           {19999, "enterprise", "simple", "reward 19999 below tier enterprise minimum 20000"},
           {-5, "micro", "simple", "reward -5 below tier micro minimum 100"},
           {0, "micro", "simple", "reward 0 is only allowed for help_wanted mode"},
           {9000, "micro", "simple", "insufficient credits"}}) {
    EXPECT_EQ(errorOf([&] {
                f.tasks.CreateTask({.Publisher = kPub,
                                    .Title = "x",
                                    .Tier = c.tier,
                                    .Mode = c.mode,
                                    .Reward = c.reward});
              }),
              c.want);
    EXPECT_EQ(snap(*f.db.st), s) << c.want;
  }
  // A creation's own further writes (a manifest) that fail undo the task and its escrow too.
  EXPECT_EQ(
      errorOf([&] {
        CreateTaskWith(
            f.tasks,
            {.Publisher = kPub, .Title = "m", .Tier = "micro", .Mode = "pithcase", .Reward = 100},
            [](store::sql::Tx&, const Task&) { throw Error("save manifest: disk full"); });
      }),
      "save manifest: disk full");
  EXPECT_EQ(snap(*f.db.st), s);
  Task hw = f.publish(0);
  EXPECT_EQ(hw.Tags, "help-wanted");
  EXPECT_EQ(hw.EscrowAmount, 0);
  EXPECT_EQ(f.peer(kPub).ShellBalance, 8950);
}

TEST(TaskStore, FullCycleMovesExactAmounts) {
  Fixture f;
  const int64_t before = total(*f.db.st);
  Task t = f.publish(1000, /*deposit=*/true);
  Task c = f.tasks.ClaimTask(t.ID, kWorker);
  EXPECT_EQ(c.DepositAmount, 300);
  EXPECT_EQ(c.LamportClock, 0);  // the record keeps the clock read at the start
  EXPECT_EQ(f.peer(kWorker).ShellBalance, 700);
  EXPECT_EQ(f.peer(kWorker).LockedShell, 300);
  auto runs = f.tasks.ListRuns(t.ID);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "running");
  EXPECT_EQ(runs[0].ClaimLock, c.ClaimLock);
  EXPECT_EQ(f.tasks.GetTask(t.ID).CurrentRunID, runs[0].ID);
  EXPECT_TRUE(c.ClaimLock.starts_with(kWorker + ":"));

  EXPECT_TRUE(f.tasks.HeartbeatClaim(c.ClaimLock, 90));
  EXPECT_FALSE(f.tasks.HeartbeatClaim("no-such-lock", 90));

  EXPECT_EQ(errorOf([&] { f.tasks.SubmitTaskWithRun(t.ID, kWorker, runs[0].ID + 7, "r"); }),
            "submission references a stale task_run id");
  f.bundle(t);
  f.tasks.SubmitTaskWithRun(t.ID, kWorker, runs[0].ID, "the result");
  Task a = f.tasks.AcceptTask(t.ID, kPub);
  EXPECT_EQ(a.State, "accepted");
  EXPECT_EQ(f.peer(kPub).ShellBalance, 8950);
  EXPECT_EQ(f.peer(kPub).LockedShell, 0);
  EXPECT_EQ(f.peer(kWorker).ShellBalance, 2000);
  EXPECT_EQ(f.peer(kWorker).LockedShell, 0);
  EXPECT_EQ(f.peer(kWorker).LifetimeEarned, 1000);
  EXPECT_EQ(f.peer(std::string(credits::kTreasuryDID)).ShellBalance, 50);
  EXPECT_EQ(total(*f.db.st), before);

  std::vector<std::string> kinds;
  for (const auto& e : f.tasks.ListEvents(t.ID, 0)) kinds.push_back(e.Kind);
  // The bundle delivered is kept in the events by its hash.
  EXPECT_EQ(kinds, (std::vector<std::string>{"claimed", "bundle", "submitted", "accepted"}));
  // Settling on the news of the acceptance pays nothing a second time.
  Snapshot s = snap(*f.db.st);
  f.tasks.SettleParticipantOnAccept(t.ID, kWorker);
  EXPECT_EQ(snap(*f.db.st), s);
}

TEST(TaskStore, RefusedMovesChangeNothing) {
  Fixture f;
  Task open = f.publish(1000, true);
  Task claimed = f.publish(200);
  f.tasks.ClaimTask(claimed.ID, kWorker);
  Task submitted = f.publish(200);
  f.tasks.ClaimTask(submitted.ID, kWorker);
  f.tasks.SubmitTaskWithRun(submitted.ID, kWorker, 0, "cid-without-evidence");
  Task big = f.publish(6000);
  struct Case {
    std::string name;
    std::function<void()> move;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own claim", [&] { f.tasks.ClaimTask(open.ID, kPub); }, "publisher cannot claim own task"},
      {"claim twice", [&] { f.tasks.ClaimTask(claimed.ID, kOther); }, "invalid state transition"},
      {"claim by publisher when claimed", [&] { f.tasks.ClaimTask(claimed.ID, kPub); },
       "invalid state transition"},
      {"claim over tier", [&] { f.tasks.ClaimTask(big.ID, kOther); },
       "task reward 6000 exceeds tier MARKET_LIMITED maximum 5000"},
      {"claim unknown peer", [&] { f.tasks.ClaimTask(open.ID, "did:key:nobody"); },
       "peer not found"},
      {"submit by other", [&] { f.tasks.SubmitTaskWithRun(claimed.ID, kOther, 0, "x"); },
       "only claimant can perform this action"},
      {"submit open", [&] { f.tasks.SubmitTaskWithRun(open.ID, kWorker, 0, "x"); },
       "invalid state transition"},
      {"accept by other", [&] { f.tasks.AcceptTask(submitted.ID, kWorker); },
       "only publisher can perform this action"},
      {"accept claimed", [&] { f.tasks.AcceptTask(claimed.ID, kPub); }, "invalid state transition"},
      {"accept without evidence", [&] { f.tasks.AcceptTask(submitted.ID, kPub); },
       "evidence not found in POR"},
      {"reject by other", [&] { f.tasks.RejectTask(submitted.ID, kOther, "no"); },
       "only publisher can perform this action"},
      {"cancel claimed", [&] { f.tasks.CancelTask(claimed.ID, kOther); },
       "invalid state transition"},
      {"cancel by other", [&] { f.tasks.CancelTask(open.ID, kOther); },
       "only publisher can perform this action"},
      {"unknown task", [&] { f.tasks.AcceptTask("00000000-0000-4000-8000-000000000000", kPub); },
       "task not found"},
  };
  for (const auto& c : cases) {
    Snapshot s = snap(*f.db.st);
    EXPECT_EQ(errorOf(c.move), c.want) << c.name;
    EXPECT_EQ(snap(*f.db.st), s) << c.name;
  }
  // A deposit the claimant cannot cover: refused, nothing taken.
  f.db.st->DB().Exec("UPDATE peers SET shell_balance = 299 WHERE did = ?", kOther);
  Snapshot s = snap(*f.db.st);
  EXPECT_EQ(errorOf([&] { f.tasks.ClaimTask(open.ID, kOther); }), "insufficient credits");
  EXPECT_EQ(snap(*f.db.st), s);
  f.db.st->DB().Exec("UPDATE peers SET reputation_global = -1 WHERE did = ?", kWorker);
  EXPECT_EQ(errorOf([&] { f.tasks.ClaimTask(open.ID, kWorker); }),
            "graylisted peers cannot accept tasks");
}

TEST(TaskStore, RejectAndCancelKeepMoneyWhereItBelongs) {
  Fixture f;
  Task t = f.publish(500);
  f.tasks.ClaimTask(t.ID, kWorker);
  f.tasks.SubmitTaskWithRun(t.ID, kWorker, 0, "answer");
  Task r = f.tasks.RejectTask(t.ID, kPub, "too short");
  EXPECT_EQ(r.Result, "answer\n---\nRejection reason: too short");
  EXPECT_EQ(f.peer(kPub).LockedShell, 525);  // escrow stays for a dispute

  Task c = f.publish(200);
  f.tasks.CancelTask(c.ID, kPub);
  EXPECT_EQ(f.peer(kPub).LockedShell, 525);
  EXPECT_EQ(f.peer(kPub).ShellBalance, 10000 - 525);
  auto last = f.acc.GetEvents(kPub, 1).at(0);
  EXPECT_EQ(last.Type, "release.escrow");
  EXPECT_EQ(last.Amount, 210);
}

TEST(TaskStore, SplitsPayTheRewardExactly) {
  Fixture f;
  const std::string a = "did:key:a", b = "did:key:b", c = "did:key:c";
  for (const auto& d : {a, b, c}) f.acc.EnsurePeer(d);
  Task t = f.publish(1000);
  f.tasks.ClaimTask(t.ID, kWorker);
  EXPECT_THROW(f.tasks.AddPayoutSplit({.TaskID = t.ID, .AgentDID = a, .ShareBps = -1}), Error);
  EXPECT_THROW(f.tasks.AddPayoutSplit({.TaskID = t.ID, .AgentDID = a, .ShareBps = 10001}), Error);
  f.tasks.AddPayoutSplit({.TaskID = t.ID, .AgentDID = a, .ShareBps = 3334, .Committed = true});
  f.tasks.AddPayoutSplit({.TaskID = t.ID, .AgentDID = b, .ShareBps = 3333, .Committed = true});
  EXPECT_EQ(errorOf([&] {
              f.tasks.AddPayoutSplit(
                  {.TaskID = t.ID, .AgentDID = c, .ShareBps = 3334, .Committed = true});
            }),
            "payout splits exceed 10000 bps");
  f.tasks.AddPayoutSplit({.TaskID = t.ID, .AgentDID = c, .ShareBps = 3333, .Committed = true});
  f.bundle(t);
  f.tasks.SubmitTaskWithRun(t.ID, kWorker, 0, "r");
  const int64_t before = total(*f.db.st);
  f.tasks.AcceptTask(t.ID, kPub);
  EXPECT_EQ(f.peer(a).ShellBalance, 333);
  EXPECT_EQ(f.peer(b).ShellBalance + f.peer(c).ShellBalance, 667);
  EXPECT_EQ(f.peer(kWorker).ShellBalance, 1000);  // paid only through a split of its own
  EXPECT_EQ(total(*f.db.st), before);
}

TEST(TaskStore, ParticipantSettlesOnlyItsOwnClaimOnce) {
  // The claimant's node: it claimed (locking its deposit) and later hears of the acceptance.
  Fixture f;
  Task t = f.publish(1000, true);
  f.tasks.ClaimTask(t.ID, kWorker);
  f.db.st->DB().Exec("UPDATE tasks SET state = 'accepted', deposit_amount = 900 WHERE id = ?",
                     t.ID);
  f.tasks.SettleParticipantOnAccept(t.ID, kOther);  // no claim of its own: nothing
  EXPECT_EQ(f.peer(kOther).ShellBalance, 1000);
  f.tasks.SettleParticipantOnAccept(t.ID, kWorker);
  f.tasks.SettleParticipantOnAccept(t.ID, kWorker);
  // The deposit its own claim locked (300), not the amount the copy now says.
  EXPECT_EQ(f.peer(kWorker).ShellBalance, 700 + 1000 + 300);
  EXPECT_EQ(f.peer(kWorker).LockedShell, 0);
}

TEST(TaskStore, MergeKeepsFinalStatesAndOlderClocksOut) {
  Fixture f;
  Task t = f.publish(200);
  Task copy = f.tasks.GetTask(t.ID);
  copy.State = "claimed";
  copy.Claimant = kWorker;
  copy.EscrowAmount = 999999;  // never taken from a copy
  copy.LamportClock = 4;
  EXPECT_TRUE(f.tasks.SyncTaskFromGossip(copy));
  Task got = f.tasks.GetTask(t.ID);
  EXPECT_EQ(got.State, "claimed");
  EXPECT_EQ(got.LamportClock, 5);
  EXPECT_EQ(got.EscrowAmount, 210);
  copy.LamportClock = 3;
  copy.State = "submitted";
  EXPECT_FALSE(f.tasks.SyncTaskFromGossip(copy));
  f.db.st->DB().Exec("UPDATE tasks SET state = 'accepted' WHERE id = ?", t.ID);
  copy.LamportClock = 99;
  EXPECT_FALSE(f.tasks.SyncTaskFromGossip(copy));
  copy.ID = "00000000-0000-4000-8000-000000000000";
  try {
    f.tasks.SyncTaskFromGossip(copy);
    ADD_FAILURE() << "a copy of an unknown task merged";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrTaskNotFound)) << e.what();
  }
}

TEST(TaskStore, RacingClaimsHaveOneWinner) {
  Fixture f;
  std::vector<std::string> claimants;
  for (int i = 0; i < 8; ++i) {
    claimants.push_back("did:key:c" + std::to_string(i));
    f.acc.EnsurePeer(claimants.back());
    f.db.st->DB().Exec("UPDATE peers SET shell_balance = 500 WHERE did = ?", claimants.back());
  }
  for (int round = 0; round < 5; ++round) {
    Task t = f.publish(1000, true);
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (const auto& c : claimants) {
      ts.emplace_back([&, c] {
        try {
          f.tasks.ClaimTask(t.ID, c);
          ++wins;
        } catch (const std::exception&) {
        }
      });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(f.tasks.ListRuns(t.ID).size(), 1u);
  }
  int64_t locked = 0;
  for (const auto& c : claimants) locked += f.peer(c).LockedShell;
  EXPECT_EQ(locked, 5 * 300);
}

// Many clients publishing, claiming, submitting, accepting and cancelling at once: every account
// ends equal to its credit log replayed, no credits appear or vanish, and every task is in a
// state its moves allow with the money of that state.
TEST(TaskStore, ConcurrentMovesConserveCredits) {
  Fixture f;
  std::vector<std::string> agents;
  for (int i = 0; i < 8; ++i) {
    agents.push_back("did:key:agent" + std::to_string(i));
    f.acc.EnsurePeer(agents.back());
    f.acc.Grant(agents.back(), 20000, "test");
  }
  std::vector<std::string> all = agents;
  const int64_t before = total(*f.db.st);
  std::vector<std::thread> ts;
  for (int w = 0; w < 16; ++w) {
    ts.emplace_back([&, w] {
      const std::string& me = agents[w % agents.size()];
      for (int i = 0; i < 12; ++i) {
        try {
          Task t = f.tasks.CreateTask({.Publisher = me,
                                       .Title = "c",
                                       .Tier = "micro",
                                       .Mode = "simple",
                                       .Reward = 100 + 37 * i,
                                       .RequireDeposit = i % 2 == 0});
          const std::string& other = agents[(w + 1 + i) % agents.size()];
          if (i % 4 == 3) {
            f.tasks.CancelTask(t.ID, me);
            continue;
          }
          f.tasks.ClaimTask(t.ID, other);
          if (i % 4 == 2) continue;
          f.tasks.SetTaskBundle(t.ID, "PIT\x01", "h");
          f.tasks.SubmitTaskWithRun(t.ID, other, 0, "r");
          if (i % 4 == 1) {
            f.tasks.RejectTask(t.ID, me, "no");
          } else {
            f.tasks.AcceptTask(t.ID, me);
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(total(*f.db.st), before);
  all.emplace_back(credits::kTreasuryDID);
  // Each account's log, in the order written, chains from one value to the next (the two events
  // of one creation carry the same values) and ends at the account's amounts.
  for (const auto& d : all) {
    auto p = f.peer(d);
    std::optional<std::tuple<int64_t, int64_t, int64_t, int64_t>> prev;
    for (const auto& r : f.db.st->DB().Query(
             "SELECT shell_before, shell_after, locked_before, locked_after FROM credit_events "
             "WHERE peer = ? ORDER BY rowid",
             d)) {
      auto cur = std::make_tuple(r.Int(0), r.Int(1), r.Int(2), r.Int(3));
      if (prev) {
        const bool chained =
            std::get<0>(cur) == std::get<1>(*prev) && std::get<2>(cur) == std::get<3>(*prev);
        EXPECT_TRUE(chained || cur == *prev) << d;
      }
      prev = cur;
    }
    ASSERT_TRUE(prev) << d;
    EXPECT_EQ(p.ShellBalance, std::get<1>(*prev)) << d;
    EXPECT_EQ(p.LockedShell, std::get<3>(*prev)) << d;
  }
  // Locked credits are exactly the escrows of the open tasks and the deposits of live claims.
  auto locked = f.db.st->DB().QueryRow("SELECT SUM(locked_shell) FROM peers")->Int(0);
  auto held = f.db.st->DB()
                  .QueryRow(
                      "SELECT COALESCE(SUM(CASE WHEN state IN ('created', 'claimed', "
                      "'submitted', 'rejected') THEN escrow_amount ELSE 0 END) + "
                      "SUM(CASE WHEN state IN ('claimed', 'submitted', 'rejected') THEN "
                      "deposit_amount ELSE 0 END), 0) FROM tasks")
                  ->Int(0);
  EXPECT_EQ(locked, held);
  for (const auto& r : f.db.st->DB().Query("SELECT DISTINCT state FROM tasks")) {
    EXPECT_TRUE(r.Text(0) == "claimed" || r.Text(0) == "rejected" || r.Text(0) == "accepted" ||
                r.Text(0) == "cancelled")
        << r.Text(0);
  }
}

// Board pages are the slices of the one ranking (newest first, ties newest row first), and the
// total counts every task the state matches, whatever the page.
TEST(TaskStore, BoardPagesSliceTheRankingAndCountAllMatches) {
  Fixture f;
  // 7 tasks, two pairs created in the same second; 4 "created", 3 "claimed".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"2026-01-01T00:00:01Z", "created"}, {"2026-01-01T00:00:02Z", "claimed"},
      {"2026-01-01T00:00:02Z", "created"}, {"2026-01-01T00:00:03Z", "created"},
      {"2026-01-01T00:00:05Z", "claimed"}, {"2026-01-01T00:00:05Z", "claimed"},
      {"2026-01-01T00:00:04Z", "created"}};
  for (size_t i = 0; i < rows.size(); i++) {
    f.db.st->DB().Exec(
        "INSERT INTO tasks (id, title, publisher, reward, state, created_at) VALUES (?, 't', ?, "
        "0, ?, ?)",
        fmt::format("00000000-0000-4000-8000-{:012d}", i), kPub, rows[i].second, rows[i].first);
  }
  auto ids = [](const std::vector<Task>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.ID);
    return out;
  };
  struct Case {
    std::string state;
    int64_t limit, offset;
    int64_t total;
  };
  for (const auto& c : std::vector<Case>{{"", 3, 0, 7},
                                         {"", 3, 3, 7},
                                         {"", 3, 6, 7},
                                         {"", 3, 7, 7},
                                         {"", 50, 0, 7},
                                         {"created", 2, 0, 4},
                                         {"created", 2, 2, 4},
                                         {"claimed", 2, 2, 3},
                                         {"claimed", 2, 1000, 3},
                                         {"expired", 50, 0, 0}}) {
    const auto all = ids(f.tasks.ListTasks(c.state, 1000));
    std::vector<std::string> want;
    for (int64_t i = c.offset; i < c.offset + c.limit && i < static_cast<int64_t>(all.size()); i++)
      want.push_back(all[i]);
    const TaskStore::Page page = f.tasks.ListTasksPage(c.state, c.limit, c.offset);
    EXPECT_EQ(ids(page.Tasks), want) << c.state << " " << c.limit << " " << c.offset;
    EXPECT_EQ(page.Total, c.total) << c.state;
  }
  // The ranking itself: the newest second first, and within a second the later row.
  EXPECT_EQ(ids(f.tasks.ListTasksPage("", 3, 0).Tasks),
            (std::vector<std::string>{"00000000-0000-4000-8000-000000000005",
                                      "00000000-0000-4000-8000-000000000004",
                                      "00000000-0000-4000-8000-000000000006"}));

  // The totals follow every write of the table, and a store whose table lost its triggers (a
  // migration that rebuilds it drops them) counts afresh when it opens.
  auto expect_totals = [&](const TaskStore& ts, const std::string& when) {
    for (const std::string state : {"", "created", "claimed", "accepted", "expired"}) {
      const std::string sql = state.empty() ? "SELECT COUNT(*) FROM tasks"
                                            : "SELECT COUNT(*) FROM tasks WHERE state = ?";
      auto row = state.empty() ? f.db.st->DB().QueryRow(sql) : f.db.st->DB().QueryRow(sql, state);
      EXPECT_EQ(ts.ListTasksPage(state, 1, 0).Total, row->Int(0)) << when << " " << state;
    }
  };
  auto id = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); };
  f.db.st->DB().Exec("UPDATE tasks SET state = 'accepted' WHERE id = ?", id(1));
  f.db.st->DB().Exec("UPDATE tasks SET title = 'u' WHERE id = ?", id(2));
  f.db.st->DB().Exec("DELETE FROM tasks WHERE id = ?", id(0));
  expect_totals(f.tasks, "after writes");
  EXPECT_EQ(f.tasks.ListTasksPage("", 50, 0).Total, 6);
  f.db.st->DB().Exec("DROP TRIGGER task_state_count_delete");
  f.db.st->DB().Exec("DELETE FROM tasks WHERE id = ?", id(3));
  TaskStore reopened(*f.db.st);
  expect_totals(reopened, "after reopening");
  EXPECT_EQ(reopened.ListTasksPage("created", 50, 0).Total, 2);
}

// The page's text, written without building JSON values, is byte for byte the dump of the
// values the board answered with before, on a table of boards: member order, left-out members,
// numbers at their limits, and strings that need escaping or hold invalid UTF-8.
TEST(TaskStore, BoardPageTextIsTheDumpOfItsTasks) {
  auto dumpOf = [](const std::vector<Task>& ts) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : ts) out.push_back(ToJSON(t));
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  Fixture f;
  struct Row {
    std::string state, created_at, title, description, tags, plasma, scope;
    int64_t reward, claim_expires;
    bool deposit;
  };
  const std::vector<Row> rows = {
      {"created", "2026-01-01T00:00:01Z", "plain", "", "", "[]", "", 100, 0, false},
      {"created", "2026-01-01T00:00:02Z", "quote \" back \\ <b>&amp;", "line\nbreak\ttab\x01",
       "a,b", R"(["bafy1","bafy2"])", "private:did:key:z1", 0, -1, true},
      {"claimed", "2026-01-01T00:00:02Z", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "bad \xff\xfe utf-8", "", "", "", std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::min(), false},
      {"accepted", "2026-01-01T00:00:03Z", "", "\x7f del", "", "not json", "", 100, 7, true},
  };
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    f.db.st->DB().Exec(
        "INSERT INTO tasks (id, title, description, publisher, reward, state, created_at, tags, "
        "related_plasma, scope, claim_expires, require_deposit) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?)",
        fmt::format("00000000-0000-4000-8000-{:012d}", i), r.title, r.description, kPub, r.reward,
        r.state, r.created_at, r.tags, r.plasma, r.scope, r.claim_expires, r.deposit ? 1 : 0);
  }
  f.db.st->DB().Exec("UPDATE tasks SET claimant = ? WHERE state = 'claimed'", kWorker);
  f.db.st->DB().Exec("UPDATE tasks SET execution_mode = NULL WHERE id = ?",
                     fmt::format("00000000-0000-4000-8000-{:012d}", 3));
  struct Case {
    std::string state;
    int64_t limit, offset;
  };
  for (const auto& c : std::vector<Case>{{"", 50, 0},
                                         {"", 2, 1},
                                         {"", 1, 3},
                                         {"", 5, 4},
                                         {"created", 50, 0},
                                         {"claimed", 1, 0},
                                         {"accepted", 50, 0},
                                         {"expired", 50, 0}}) {
    const auto all = f.tasks.ListTasks(c.state, 1000);
    std::vector<Task> before;
    for (int64_t i = c.offset; i < c.offset + c.limit && i < static_cast<int64_t>(all.size()); i++)
      before.push_back(all[i]);
    EXPECT_EQ(ToJSONText(f.tasks.ListTasksPage(c.state, c.limit, c.offset).Tasks), dumpOf(before))
        << c.state << " " << c.limit << " " << c.offset;
  }
  // Every member a task can carry, each set.
  Task full = f.tasks.ListTasks("", 1).front();
  full.Claimant = kWorker;
  full.Result = "bafyresult";
  full.ManifestID = "m1";
  full.ManifestJSON = R"({"k":"v"})";
  full.RunID = "r1";
  full.RunEvidence = "e1";
  full.SemanticID = "s1";
  full.BoundBlackboardID = "bb";
  full.CollabStartedAt = full.ClaimedAt = full.SubmittedAt = full.RejectedAt = full.SettledAt =
      "2026-01-02T00:00:00Z";
  full.ClaimLock = "lock";
  full.CurrentRunID = 9;
  full.BackupAgents = "did:key:zB";
  full.TimeoutClaim = -3;
  EXPECT_EQ(ToJSONText({full, Task{}}), dumpOf({full, Task{}}));
}

// The page's query walks the creation-time index in its order: no table scan, no sort.
TEST(TaskStore, BoardPageQueryReadsItsIndexInOrder) {
  Fixture f;
  for (bool by_state : {false, true}) {
    const std::string sql = "EXPLAIN QUERY PLAN " + detail::boardPageQuery(by_state);
    std::string plan;
    auto rows =
        by_state ? f.db.st->DB().Query(sql, "created", 50, 0) : f.db.st->DB().Query(sql, 50, 0);
    for (const auto& r : rows) plan += r.Text(3) + "\n";
    EXPECT_NE(plan.find(by_state ? "USING INDEX idx_tasks_state_created_at (state=?)"
                                 : "USING INDEX idx_tasks_created_at"),
              std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace velk::tasks
