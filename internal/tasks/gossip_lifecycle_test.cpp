// A publisher's and a claimant's stores exchanging the news of abandonment, reopening, expiry
// and the rejection time-out as signed messages: each node gives back what it holds itself,
// once, and a message from anyone but the move's party changes nothing.
#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks {
namespace {

using namespace testing;

// A task of pub claimed by worker with a deposit of 300, known on both nodes.
Task claimedOnBoth(Node& pub, Node& worker) {
  Task t = pub.publishWithDepositTo(worker);
  Task c = worker.tasks.ClaimTask(t.ID, worker.id.DID);
  EXPECT_EQ(deliver(pub, worker.msg("claimed", c)), Outcome::kApplied);
  return c;
}

Task rejectedOnBoth(Node& pub, Node& worker) {
  Task t = claimedOnBoth(pub, worker);
  worker.tasks.SetTaskBundle(t.ID, "PIT\x01x", "h");
  Task s = worker.tasks.SubmitTaskWithRun(t.ID, worker.id.DID, 0, "");
  EXPECT_EQ(deliver(pub, worker.msg("submitted", s)), Outcome::kApplied);
  Task r = pub.tasks.RejectTask(t.ID, pub.id.DID, "no");
  EXPECT_EQ(deliver(worker, pub.msg("rejected", r)), Outcome::kApplied);
  return r;
}

TEST(TaskGossipLifecycle, ReopeningReturnsTheClaimantsDepositOnce) {
  Node pub, worker, stranger;
  Task r = rejectedOnBoth(pub, worker);
  EXPECT_EQ(worker.money(), std::make_pair(int64_t{4700}, int64_t{300}));
  Task reopened = pub.tasks.ReopenTask(r.ID, pub.id.DID);
  // Only the publisher reopens; a stranger's copy is refused.
  EXPECT_EQ(deliver(worker, stranger.msg("created", reopened)), Outcome::kRefused);
  EXPECT_EQ(worker.state(r.ID), "rejected");
  const taskGossipMsg news = pub.msg("created", reopened);
  EXPECT_EQ(deliver(worker, news), Outcome::kApplied);
  EXPECT_EQ(deliver(worker, news), Outcome::kIgnored);
  EXPECT_EQ(worker.state(r.ID), "created");
  EXPECT_EQ(worker.money(), std::make_pair(int64_t{5000}, int64_t{0}));
}

// Two claimants race for one task: the publisher's node takes the first claim and answers the
// second with its own copy, which voids the loser's claim there, ends its run and gives its
// deposit back once, with the event that keeps its log replaying to its account.
TEST(TaskGossipLifecycle, TheLoserOfAClaimRaceGetsItsDepositBackOnce) {
  Node pub, winner, loser, stranger;
  Task t = pub.publishWithDepositTo(winner);
  ASSERT_EQ(deliver(loser, pub.msg("created", t)), Outcome::kApplied);
  Task won = winner.tasks.ClaimTask(t.ID, winner.id.DID);
  ASSERT_EQ(deliver(pub, winner.msg("claimed", won)), Outcome::kApplied);
  // The winner's claim needs no answer.
  EXPECT_FALSE(pub.gossip.ClaimAnswer(winner.msg("claimed", won), Outcome::kApplied));
  Task lost = loser.tasks.ClaimTask(t.ID, loser.id.DID);
  EXPECT_EQ(loser.money(), std::make_pair(int64_t{4700}, int64_t{300}));
  const taskGossipMsg claim = loser.msg("claimed", lost);
  const Outcome done = deliver(pub, claim);
  EXPECT_EQ(done, Outcome::kRefused);
  EXPECT_EQ(pub.tasks.GetTask(t.ID).Claimant, winner.id.DID);
  // A claim in the loser's name that the loser did not sign gets no answer.
  taskGossipMsg forged = claim;
  forged.Sig = stranger.msg("claimed", lost).Sig;
  EXPECT_FALSE(pub.gossip.ClaimAnswer(forged, Outcome::kRefused));
  auto answer = pub.gossip.ClaimAnswer(claim, done);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, "claimed");
  EXPECT_EQ(answer->Task.Claimant, winner.id.DID);
  // Only the publisher's word voids the claim.
  taskGossipMsg fake = *answer;
  Sign(fake, stranger.id.PrivateKey, stranger.id.DID);
  EXPECT_EQ(deliver(loser, fake), Outcome::kRefused);
  EXPECT_EQ(loser.tasks.GetTask(t.ID).Claimant, loser.id.DID);
  Sign(*answer, pub.id.PrivateKey, pub.id.DID);
  for (int i = 0; i < 3; ++i) deliver(loser, *answer);
  Task row = loser.tasks.GetTask(t.ID);
  EXPECT_EQ(row.State, "claimed");
  EXPECT_EQ(row.Claimant, winner.id.DID);
  EXPECT_EQ(row.DepositAmount, 0);
  EXPECT_EQ(loser.money(), std::make_pair(int64_t{5000}, int64_t{0}));
  EXPECT_TRUE(loser.replays());
  EXPECT_EQ(loser.tasks.ListRuns(t.ID).at(0).Status, "voided");
  EXPECT_FALSE(loser.tasks.HeartbeatClaim(lost.ClaimLock, 60));
  EXPECT_EQ(winner.money(), std::make_pair(int64_t{4700}, int64_t{300}));
}

// The publisher's node holds a claim from another node to its own gate: a claimant its view
// ranks too low is refused, the task stays open, and the answer voids the claim there.
TEST(TaskGossipLifecycle, AClaimFromAnotherNodeMeetsThePublishersGate) {
  struct Case {
    std::string name;
    double reputation;
    int64_t reward;
    std::string why;
  };
  for (const auto& c : std::vector<Case>{
           {"graylisted", -1, 1000, "graylisted peers cannot accept tasks"},
           {"relay excluded", 10, 1000, "task reward 1000 exceeds tier RELAY_EXCLUDED maximum 500"},
           {"market limited", 50, 1000, ""}}) {
    SCOPED_TRACE(c.name);
    Node pub, worker;
    Task t = pub.publishWithDepositTo(worker);
    pub.acc.EnsurePeer(worker.id.DID);
    pub.db.st->DB().Exec("UPDATE peers SET reputation_global = ? WHERE did = ?", c.reputation,
                         worker.id.DID);
    Task claimed = worker.tasks.ClaimTask(t.ID, worker.id.DID);
    const taskGossipMsg claim = worker.msg("claimed", claimed);
    const Outcome done = deliver(pub, claim);
    if (c.why.empty()) {
      EXPECT_EQ(done, Outcome::kApplied);
      EXPECT_EQ(pub.tasks.GetTask(t.ID).Claimant, worker.id.DID);
      continue;
    }
    EXPECT_EQ(done, Outcome::kRefused);
    EXPECT_EQ(pub.tasks.ClaimGateFault(pub.tasks.GetTask(t.ID), worker.id.DID), c.why);
    EXPECT_EQ(pub.state(t.ID), "created");
    auto answer = pub.gossip.ClaimAnswer(claim, done);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Action, "created");
    Sign(*answer, pub.id.PrivateKey, pub.id.DID);
    deliver(worker, *answer);
    EXPECT_EQ(worker.state(t.ID), "created");
    EXPECT_EQ(worker.money(), std::make_pair(int64_t{5000}, int64_t{0}));
    EXPECT_TRUE(worker.replays());
  }
}

// A claimant's node that never heard the answer returns its deposit when the publisher's final
// word names another claimant; an older message of the publisher voids nothing.
TEST(TaskGossipLifecycle, AFinalCopyNamingAnotherClaimantReturnsTheDeposit) {
  Node pub, winner, loser;
  Task t = pub.publishWithDepositTo(winner);
  const taskGossipMsg created = pub.msg("created", t);
  ASSERT_EQ(deliver(loser, created), Outcome::kApplied);
  Task won = winner.tasks.ClaimTask(t.ID, winner.id.DID);
  ASSERT_EQ(deliver(pub, winner.msg("claimed", won)), Outcome::kApplied);
  loser.tasks.ClaimTask(t.ID, loser.id.DID);
  EXPECT_EQ(deliver(loser, created), Outcome::kIgnored);
  EXPECT_EQ(loser.tasks.GetTask(t.ID).Claimant, loser.id.DID);
  winner.tasks.SetTaskBundle(t.ID, "PIT\x01x", "h");
  Task s = winner.tasks.SubmitTaskWithRun(t.ID, winner.id.DID, 0, "");
  ASSERT_EQ(deliver(pub, winner.msg("submitted", s)), Outcome::kApplied);
  Task accepted = pub.tasks.AcceptTask(t.ID, pub.id.DID);
  deliver(loser, pub.msg("accepted", accepted));
  deliver(loser, pub.msg("accepted", accepted));
  EXPECT_EQ(loser.state(t.ID), "accepted");
  EXPECT_EQ(loser.tasks.GetTask(t.ID).Claimant, winner.id.DID);
  EXPECT_EQ(loser.money(), std::make_pair(int64_t{5000}, int64_t{0}));
  EXPECT_TRUE(loser.replays());
}

TEST(TaskGossipLifecycle, ACancellationThatCrossedTheClaimReturnsTheDepositOnce) {
  Node pub, worker, stranger;
  Task t = pub.publishWithDepositTo(worker);
  // The publisher cancels while the worker's claim is on its way: the publisher refuses the
  // claim, its task being final.
  Task cancelled = pub.tasks.CancelTask(t.ID, pub.id.DID);
  pub.keep(pub.msg("cancelled", cancelled));
  Task c = worker.tasks.ClaimTask(t.ID, worker.id.DID);
  deliver(pub, worker.msg("claimed", c));
  EXPECT_EQ(pub.state(t.ID), "cancelled");
  // The refused claim is not what the publisher's node hands on in board sync.
  EXPECT_EQ(Decode(*pub.tasks.SignedMessage(t.ID)).Action, "cancelled");
  EXPECT_EQ(worker.money(), std::make_pair(int64_t{4700}, int64_t{300}));
  // Only the publisher's word voids the claim.
  EXPECT_EQ(deliver(worker, stranger.msg("cancelled", cancelled)), Outcome::kRefused);
  EXPECT_EQ(worker.state(t.ID), "claimed");
  const taskGossipMsg news = pub.msg("cancelled", cancelled);
  for (int i = 0; i < 3; ++i) deliver(worker, news);
  EXPECT_EQ(worker.state(t.ID), "cancelled");
  EXPECT_EQ(worker.money(), std::make_pair(int64_t{5000}, int64_t{0}));
  EXPECT_EQ(pub.money(), std::make_pair(int64_t{5000}, int64_t{0}));
  // The voided claim's run has ended, so its lock no longer keeps a lease alive.
  EXPECT_EQ(worker.tasks.ListRuns(t.ID).at(0).Status, "cancelled");
  EXPECT_FALSE(worker.tasks.HeartbeatClaim(c.ClaimLock, 60));
}

// The cancellation is final whatever the copy's clock: a copy whose clock ran ahead of the
// publisher's still takes it, and a claim made afterwards is refused rather than left to wait
// for its lease.
TEST(TaskGossipLifecycle, ACancellationWinsOverACopysClockAndRefusesLaterClaims) {
  Node pub, worker;
  Task t = pub.publishWithDepositTo(worker);
  worker.db.st->DB().Exec("UPDATE tasks SET lamport_clock = 50 WHERE id = ?", t.ID);
  Task cancelled = pub.tasks.CancelTask(t.ID, pub.id.DID);
  deliver(worker, pub.msg("cancelled", cancelled));
  EXPECT_EQ(worker.state(t.ID), "cancelled");
  EXPECT_FALSE(errorOf([&] { worker.tasks.ClaimTask(t.ID, worker.id.DID); }).empty());
  EXPECT_EQ(worker.money(), std::make_pair(int64_t{5000}, int64_t{0}));
  EXPECT_EQ(
      worker.db.st->DB().QueryRow("SELECT COUNT(*) FROM task_runs WHERE task_id = ?", t.ID)->Int(0),
      0);
}

TEST(TaskGossipLifecycle, RejectionTimeoutNewsFromEitherParty) {
  Node pub, worker, stranger;
  Task r = rejectedOnBoth(pub, worker);
  // The claimant may not cut the dispute window short on the publisher's copy.
  Task early = r;
  early.State = "created";
  early.Claimant.clear();
  EXPECT_EQ(deliver(pub, worker.msg("re-opened", early)), Outcome::kRefused);
  EXPECT_EQ(deliver(worker, stranger.msg("re-opened", early)), Outcome::kRefused);
  EXPECT_EQ(pub.state(r.ID), "rejected");

  const std::string then =
      FormatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(r.TimeoutDispute));
  pub.db.st->DB().Exec("UPDATE tasks SET rejected_at = ? WHERE id = ?", then, r.ID);
  Task done = pub.tasks.RejectionTimeout(r.ID);
  const taskGossipMsg news = pub.msg("re-opened", done);
  for (int i = 0; i < 3; ++i) deliver(worker, news);
  EXPECT_EQ(worker.state(r.ID), "created");
  EXPECT_EQ(worker.money(), std::make_pair(int64_t{5000}, int64_t{0}));
  EXPECT_EQ(pub.money(), std::make_pair(int64_t{3950}, int64_t{1050}));
}

TEST(TaskGossipLifecycle, AbandonmentThatEndsTheTaskReleasesThePublishersEscrow) {
  Node pub, worker, stranger;
  Task c = claimedOnBoth(pub, worker);
  worker.db.st->DB().Exec("UPDATE tasks SET max_attempts = 1 WHERE id = ?", c.ID);
  Task gone = worker.tasks.AbandonTask(c.ID, worker.id.DID);
  ASSERT_EQ(gone.State, "expired");
  EXPECT_EQ(worker.money(), std::make_pair(int64_t{4700}, int64_t{0}));  // forfeited
  // Only the claimant that held the claim speaks for it.
  EXPECT_EQ(deliver(pub, stranger.msg("abandoned", gone)), Outcome::kRefused);
  EXPECT_EQ(pub.money(), std::make_pair(int64_t{3950}, int64_t{1050}));
  const taskGossipMsg news = worker.msg("abandoned", gone);
  for (int i = 0; i < 3; ++i) deliver(pub, news);
  EXPECT_EQ(pub.state(c.ID), "expired");
  EXPECT_EQ(pub.money(), std::make_pair(int64_t{5000}, int64_t{0}));
}

TEST(TaskGossipLifecycle, ExpiryNewsOnlyFromThePublisher) {
  Node pub, other;
  Task t = pub.tasks.CreateTask(
      {.Publisher = pub.id.DID, .Title = "job", .Tier = "micro", .Reward = 1000});
  ASSERT_EQ(deliver(other, pub.msg("created", t)), Outcome::kApplied);
  Task done = pub.tasks.ExpireTaskForce(t.ID);
  EXPECT_EQ(deliver(pub, other.msg("expired", done)), Outcome::kRefused);
  Node stranger;
  EXPECT_EQ(deliver(other, stranger.msg("expired", done)), Outcome::kRefused);
  EXPECT_EQ(other.state(t.ID), "created");
  EXPECT_EQ(deliver(other, pub.msg("expired", done)), Outcome::kApplied);
  EXPECT_EQ(other.state(t.ID), "expired");
}

}  // namespace
}  // namespace velk::tasks
