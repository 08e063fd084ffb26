// Two nodes' stores and a hostile peer exchanging task messages directly, without a network: the
// receive side must apply what the rightful party signed and change nothing for anything else.
#include "internal/tasks/gossip.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks {
namespace {

using namespace testing;

// What a message may change on a receiving node.
std::tuple<std::string, std::string, int64_t, int64_t, int64_t> state(Node& n,
                                                                      const std::string& task) {
  auto t = n.tasks.FindTask(task);
  auto p = n.self();
  int64_t events = n.db.st->DB().QueryRow("SELECT COUNT(*) FROM credit_events")->Int(0);
  return {t ? t->State : "-", t ? t->Claimant : "-", p.ShellBalance, p.LockedShell, events};
}

// A new open task signed by key, as a stranger's node would announce it.
taskGossipMsg strangersTask(const identity::Identity& key, std::string title = "t") {
  Task t{.ID = credits::NewUUID(),
         .Title = std::move(title),
         .Publisher = key.DID,
         .Tier = "micro",
         .Mode = "help_wanted",
         .State = "created",
         .CreatedAt = NowRFC3339(),
         .StateEnteredAt = NowRFC3339()};
  taskGossipMsg m{.Action = "created", .Task = t};
  Sign(m, key.PrivateKey, key.DID);
  return m;
}

int64_t rows(Node& n, const std::string& table) {
  return n.db.st->DB().QueryRow("SELECT COUNT(*) FROM " + table)->Int(0);
}

// A copy over the routes' sizes is refused whole, one key stores at most its allowance of open
// tasks and new ones an hour, and unknown keys add at most the minute's allowance of accounts.
TEST(TaskGossip, PeersAreHeldToTheLimitsOfWhatANodeStores) {
  struct Case {
    std::string name;
    std::function<void(Task&)> bend;
    std::string why;
  };
  Node n;
  n.gossip.SetLimits({.OpenPerPublisher = 3, .CreatedPerHour = 5, .NewAccountsPerMinute = 4});
  const identity::Identity key = identity::Generate();
  for (const auto& c : std::vector<Case>{
           {"title", [](Task& t) { t.Title.assign(300000, 't'); }, "title exceeds 500 bytes"},
           {"description", [](Task& t) { t.Description.assign(5001, 'd'); },
            "description exceeds 5000 bytes"},
           {"tags", [](Task& t) { t.Tags.assign(501, 'g'); }, "tags exceeds 500 bytes"},
           {"result", [](Task& t) { t.Result.assign(60000, 'r'); }, "result exceeds 52064 bytes"},
           {"manifest", [](Task& t) { t.ManifestJSON.assign(300000, 'm'); },
            "manifest_json exceeds 262144 bytes"},
           {"scope", [](Task& t) { t.Scope.assign(5000, 's'); }, "scope exceeds 4096 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    taskGossipMsg m = strangersTask(key);
    c.bend(m.Task);
    Sign(m, key.PrivateKey, key.DID);
    EXPECT_EQ(deliver(n, m), Outcome::kRefused);
    EXPECT_EQ(TaskSizeFault(m.Task), c.why);
  }
  EXPECT_EQ(rows(n, "tasks"), 0);
  EXPECT_EQ(rows(n, "peers"), 1);
  // Ten from one key: three are open at once.
  for (int i = 0; i < 10; ++i) deliver(n, strangersTask(key));
  EXPECT_EQ(rows(n, "tasks"), 3);
  // Once they end, the hour's allowance still holds: five in all.
  n.db.st->DB().Exec("UPDATE tasks SET state = 'cancelled'");
  for (int i = 0; i < 10; ++i) deliver(n, strangersTask(key));
  EXPECT_EQ(rows(n, "tasks"), 5);
  // One task each from ten fresh keys: four new accounts this minute, three of them new (the
  // first key has one), so three more tasks.
  for (int i = 0; i < 10; ++i) deliver(n, strangersTask(identity::Generate()));
  EXPECT_EQ(rows(n, "peers"), 5);
  EXPECT_EQ(rows(n, "tasks"), 8);
}

// A task that reaches the node twice before it is stored (two board exchanges at once, or a
// copy refused after it was counted) takes one place of its publisher's hour, not two.
TEST(TaskGossip, ATaskCountsOnceAgainstItsPublishersHour) {
  Node n;
  n.gossip.SetLimits({.OpenPerPublisher = 100, .CreatedPerHour = 2, .NewAccountsPerMinute = 4});
  const identity::Identity key = identity::Generate();
  taskGossipMsg claimed = strangersTask(key);
  claimed.Task.Claimant = identity::Generate().DID;
  Sign(claimed, key.PrivateKey, key.DID);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(deliver(n, claimed), Outcome::kRefused);
  EXPECT_EQ(deliver(n, strangersTask(key)), Outcome::kApplied);
  EXPECT_EQ(deliver(n, strangersTask(key)), Outcome::kRefused);
  EXPECT_EQ(rows(n, "tasks"), 1);
}

TEST(TaskGossip, LifecycleBetweenTwoNodesCreditsTheClaimantOnce) {
  Node pub, worker;
  Task t = pub.publishWithDepositTo(worker);
  EXPECT_EQ(worker.tasks.GetTask(t.ID).State, "created");

  Task c = worker.tasks.ClaimTask(t.ID, worker.id.DID);
  EXPECT_EQ(worker.self().LockedShell, 300);
  ASSERT_EQ(deliver(pub, worker.msg("claimed", c)), Outcome::kApplied);
  EXPECT_EQ(pub.tasks.GetTask(t.ID).Claimant, worker.id.DID);

  worker.tasks.SetTaskBundle(t.ID,
                             "PIT\x01"
                             "x",
                             "h");
  Task s = worker.tasks.SubmitTaskWithRun(t.ID, worker.id.DID, 0, "done");
  ASSERT_EQ(deliver(pub, worker.msg("submitted", s)), Outcome::kApplied);
  pub.tasks.SetTaskBundle(t.ID,
                          "PIT\x01"
                          "x",
                          "h");
  Task a = pub.tasks.AcceptTask(t.ID, pub.id.DID);
  EXPECT_EQ(pub.self().ShellBalance, 5000 - 1050);
  EXPECT_EQ(pub.self().LockedShell, 0);

  // Gossip, direct stream and outbox all deliver the same message; it pays once.
  const taskGossipMsg accepted = pub.msg("accepted", a);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(deliver(worker, accepted), Outcome::kApplied);
  EXPECT_EQ(worker.tasks.GetTask(t.ID).State, "accepted");
  EXPECT_EQ(worker.self().ShellBalance, 5000 + 1000);
  EXPECT_EQ(worker.self().LockedShell, 0);
}

// What a node's move listener heard, in order: action, state after the move, signer.
struct Heard {
  std::vector<std::string> moves;
  explicit Heard(Node& n) {
    n.gossip.SetMoveListener([this](const taskGossipMsg& m, const Task& after) {
      moves.push_back(m.Action + " " + after.State + " " + m.Sender);
    });
  }
};

TEST(TaskGossip, EveryMoveAppliedFromAPeerIsToldOnce) {
  Node pub, worker, stranger;
  Heard at_pub(pub), at_worker(worker);
  Task t = pub.tasks.CreateTask(
      {.Publisher = pub.id.DID, .Title = "job", .Tier = "micro", .Reward = 1000});
  // The same message by gossip, the direct stream and the outbox is one move.
  for (int i = 0; i < 3; ++i) ASSERT_NE(deliver(worker, pub.msg("created", t)), Outcome::kRefused);
  Task c = worker.tasks.ClaimTask(t.ID, worker.id.DID);
  for (int i = 0; i < 2; ++i) ASSERT_NE(deliver(pub, worker.msg("claimed", c)), Outcome::kRefused);
  // A refused message is no move.
  Task taken = c;
  taken.Claimant = stranger.id.DID;
  taken.LamportClock += 3;
  EXPECT_EQ(deliver(pub, stranger.msg("claimed", taken)), Outcome::kRefused);
  worker.tasks.SetTaskBundle(t.ID, "bundle", "h");
  Task s = worker.tasks.SubmitTaskWithRun(t.ID, worker.id.DID, 0, "done");
  ASSERT_EQ(deliver(pub, worker.msg("submitted", s)), Outcome::kApplied);
  pub.tasks.SetTaskBundle(t.ID, "bundle", "h");
  Task a = pub.tasks.AcceptTask(t.ID, pub.id.DID);
  for (int i = 0; i < 3; ++i) ASSERT_NE(deliver(worker, pub.msg("accepted", a)), Outcome::kRefused);

  const std::string& p = pub.id.DID;
  const std::string& w = worker.id.DID;
  EXPECT_EQ(at_worker.moves,
            (std::vector<std::string>{"created created " + p, "accepted accepted " + p}));
  EXPECT_EQ(at_pub.moves,
            (std::vector<std::string>{"claimed claimed " + w, "submitted submitted " + w}));
}

TEST(TaskGossip, HostilePeerChangesNothing) {
  Node pub, worker, hostile;
  Task t = pub.tasks.CreateTask(
      {.Publisher = pub.id.DID, .Title = "job", .Tier = "micro", .Reward = 1000});
  for (Node* n : {&worker, &hostile})
    ASSERT_EQ(deliver(*n, pub.msg("created", t)), Outcome::kApplied);
  Task claimed = worker.tasks.ClaimTask(t.ID, worker.id.DID);
  const taskGossipMsg honest_claim = worker.msg("claimed", claimed);
  ASSERT_EQ(deliver(pub, honest_claim), Outcome::kApplied);
  worker.tasks.SetTaskBundle(t.ID,
                             "PIT\x01"
                             "x",
                             "h");
  Task submitted = worker.tasks.SubmitTaskWithRun(t.ID, worker.id.DID, 0, "done");
  ASSERT_EQ(deliver(pub, worker.msg("submitted", submitted)), Outcome::kApplied);

  Task accepted = submitted;
  accepted.State = "accepted";
  accepted.LamportClock += 5;
  Task taken = claimed;
  taken.Claimant = hostile.id.DID;
  taken.LamportClock += 9;

  struct Case {
    std::string name;
    Node* to;
    taskGossipMsg m;
  };
  std::vector<Case> cases;
  // Accepting as someone who is not the publisher, to credit the worker or itself.
  cases.push_back({"accept as non-publisher", &worker, hostile.msg("accepted", accepted)});
  // Claiming the task in another agent's name.
  {
    Task forged = claimed;
    forged.Claimant = worker.id.DID;
    forged.LamportClock += 9;
    cases.push_back({"claim for someone else", &pub, hostile.msg("claimed", forged)});
  }
  // Claiming a task whose claimant is already known here.
  cases.push_back({"claim a claimed task", &pub, hostile.msg("claimed", taken)});
  // The publisher's name with the hostile key.
  {
    taskGossipMsg m = hostile.msg("accepted", accepted);
    m.Sender = pub.id.DID;
    cases.push_back({"forged signature", &worker, m});
  }
  // A rightly signed message whose body was changed on the way.
  {
    taskGossipMsg m = pub.msg("accepted", accepted);
    m.Task.Reward = 900000;
    cases.push_back({"tampered body", &worker, m});
  }
  {
    taskGossipMsg m = pub.msg("accepted", accepted);
    m.Sig.clear();
    cases.push_back({"unsigned", &worker, m});
  }
  // A message whose state does not match its action.
  {
    Task odd = claimed;
    odd.State = "accepted";
    odd.LamportClock += 20;
    cases.push_back({"state not the action", &pub, worker.msg("claimed", odd)});
  }
  // A "created" for a task another node published, naming the receiver as publisher.
  {
    Task mine = t;
    mine.ID = "11111111-2222-4333-8444-555555555555";
    mine.Publisher = pub.id.DID;
    cases.push_back({"created as another publisher", &worker, hostile.msg("created", mine)});
  }
  // A task the receiver publishes but does not hold, with escrow it never locked.
  {
    Task fake = claimed;
    fake.ID = "99999999-2222-4333-8444-555555555555";
    fake.Publisher = pub.id.DID;
    fake.Claimant = hostile.id.DID;
    fake.EscrowAmount = 4000;
    cases.push_back({"unknown task of the receiver", &pub, hostile.msg("claimed", fake)});
  }
  for (auto& c : cases) {
    auto before = state(*c.to, c.m.Task.ID);
    EXPECT_EQ(deliver(*c.to, c.m), Outcome::kRefused) << c.name;
    EXPECT_EQ(state(*c.to, c.m.Task.ID), before) << c.name;
  }

  // A replayed old claim after the submission is no news of a claim the publisher's copy holds
  // as claimed: refused, and the newer copy stays.
  EXPECT_EQ(deliver(pub, honest_claim), Outcome::kRefused);
  EXPECT_EQ(pub.tasks.GetTask(t.ID).State, "submitted");

  // The hostile node accepts on its own copy: it is no publisher, so its store refuses.
  hostile.acc.EnsurePeer(worker.id.DID);
  hostile.tasks.SyncTaskFromGossip(submitted);
  EXPECT_THROW(hostile.tasks.AcceptTask(t.ID, hostile.id.DID), Error);
}

TEST(TaskGossip, DecodeRefusesMalformedInput) {
  for (const std::string bad :
       {"", "[]", "null", "{}", R"({"action":"created"})", R"({"action":5,"task":{}})",
        R"({"action":"created","task":[]})", R"({"action":"created","task":{"reward":"lots"}})",
        R"({"action":"created","task":{"reward":1.5}})",
        R"({"action":"created","task":{},"payout_splits":{}})",
        R"({"action":"created","task":{},"sig":7})", "{\"action\":"}) {
    EXPECT_THROW(Decode(bad), Error) << bad;
  }
  taskGossipMsg m{.Action = "created", .Task = Task{.ID = "x", .Reward = 5}};
  EXPECT_EQ(Decode(Encode(m)).Task.Reward, 5);
}

}  // namespace
}  // namespace velk::tasks
