// Test fixtures of the tasks package: one store with a publisher and two agents, a node with
// its own identity for message tests, and the text of a failure.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/tasks.h"
#include "internal/tasks/test_node.h"

namespace velk::tasks::testing {

using credits::testing::TempDB;

inline const std::string kPub = "did:key:publisher";
inline const std::string kWorker = "did:key:worker";
inline const std::string kOther = "did:key:other";

// Whether did's credit events chain (each starts where the one before ended) to the account as
// it stands: the account replays from its log. The first event's balances before are the
// starting point, as the fixtures fund accounts directly.
inline ::testing::AssertionResult ReplaysFromLog(store::Store& st, credits::Accounts& acc,
                                                 const std::string& did) {
  std::optional<std::pair<int64_t, int64_t>> at, from;
  int n = 0;
  for (const auto& r :
       st.DB().Query("SELECT type, shell_before, shell_after, locked_before, locked_after FROM "
                     "credit_events WHERE peer = ? ORDER BY rowid",
                     did)) {
    ++n;
    const std::pair<int64_t, int64_t> before{r.Int(1), r.Int(3)}, after{r.Int(2), r.Int(4)};
    // One move may be written as two events (a spend and its lock) with the same balances.
    if (at && before == *from && after == *at) continue;
    if (at && before != *at) {
      return ::testing::AssertionFailure()
             << did << " event " << n << " (" << r.Text(0) << ") starts at " << before.first << "/"
             << before.second << ", the one before ended at " << at->first << "/" << at->second;
    }
    from = before;
    at = after;
  }
  const auto p = acc.GetPeer(did);
  if (at && *at != std::make_pair(p.ShellBalance, p.LockedShell)) {
    return ::testing::AssertionFailure()
           << did << ": the log ends at " << at->first << "/" << at->second
           << ", the account holds " << p.ShellBalance << "/" << p.LockedShell;
  }
  return ::testing::AssertionSuccess();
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
  std::pair<int64_t, int64_t> money(const std::string& did) {
    auto p = acc.GetPeer(did);
    return {p.ShellBalance, p.LockedShell};
  }
  Task publish(int64_t reward, bool deposit = false) {
    return tasks.CreateTask(CreateTaskParams{.Publisher = kPub,
                                             .Title = "t",
                                             .Tier = "micro",
                                             .Mode = reward ? "simple" : "help_wanted",
                                             .Reward = reward,
                                             .RequireDeposit = deposit});
  }
  Task submitted(int64_t reward, bool deposit) {
    Task t = publish(reward, deposit);
    tasks.ClaimTask(t.ID, kWorker);
    tasks.SetTaskBundle(t.ID, "PIT\x01x", "h");
    tasks.SubmitTaskWithRun(t.ID, kWorker, 0, "");
    return t;
  }
  // Moves a time column of a task back by the given seconds.
  void backdate(const std::string& id, const std::string& column, int64_t seconds) {
    const std::string then =
        FormatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
    db.st->DB().Exec(fmt::format("UPDATE tasks SET {} = ? WHERE id = ?", column), then, id);
  }
  std::vector<std::tuple<std::string, int64_t, std::string>> creditEvents(const std::string& id) {
    std::vector<std::tuple<std::string, int64_t, std::string>> out;
    for (const auto& r : db.st->DB().Query(
             "SELECT type, amount, reason FROM credit_events WHERE ref_id = ? AND type IN "
             "('slash.escrow', 'release.escrow') ORDER BY rowid",
             id)) {
      out.emplace_back(r.Text(0), r.Int(1), r.Text(2));
    }
    return out;
  }
  ::testing::AssertionResult replays(const std::string& did) {
    return ReplaysFromLog(*db.st, acc, did);
  }
  int64_t count(const std::string& sql) { return db.st->DB().QueryRow(sql)->Int(0); }
  void setState(const std::string& id, const std::string& state) {
    db.st->DB().Exec("UPDATE tasks SET state = ? WHERE id = ?", state, id);
  }
};

inline std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A node of its own for the message tests, funded with 5000.
struct Node : TestNode {
  Node() : TestNode(5000) {}
  std::pair<int64_t, int64_t> money() {
    auto p = acc.GetPeer(id.DID);
    return {p.ShellBalance, p.LockedShell};
  }
  std::string state(const std::string& task) { return tasks.GetTask(task).State; }
  ::testing::AssertionResult replays() { return ReplaysFromLog(*db.st, acc, id.DID); }
};

}  // namespace velk::tasks::testing
