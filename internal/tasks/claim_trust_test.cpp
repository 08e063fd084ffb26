// What a publisher's node takes from a claim made on another node: the proof of the deposit
// lock, the lease it follows from the claimant's news and ends itself, and the one tier rule
// that its claim gate and its quota answer share.
#include <gtest/gtest.h>

#include <random>

#include "internal/reputation/gate.h"
#include "internal/reputation/reputation.h"
#include "internal/tasks/deposit_lock.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/test_util.h"
#include "internal/tasks/timers.h"
#include "jws/jws.h"

namespace velk::tasks::testing {
namespace {

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A publisher, a claimant and a third node; the claimant has claimed the publisher's deposit
// task of reward 1000 on its own node and holds the proof of its deposit of 300.
struct Claim {
  Node pub, worker, third;
  Task t, claimed;
  Claim() {
    for (Node* n : {&pub, &worker, &third}) {
      for (Node* o : {&pub, &worker, &third}) n->acc.EnsurePeer(o->id.DID);
    }
    t = pub.publishWithDepositTo(worker);
    EXPECT_EQ(deliver(third, pub.msg("created", t)), Outcome::kApplied);
    claimed = worker.tasks.ClaimTask(t.ID, worker.id.DID);
  }
  credits::EventNode proof() { return worker.msg("claimed", claimed).DepositLock.value(); }
  // The claim as the worker's node sends it, with the given proof in place of its own.
  taskGossipMsg claimWith(std::optional<credits::EventNode> p) {
    taskGossipMsg m = worker.msg("claimed", claimed);
    m.DepositLock = std::move(p);
    return m;
  }
};

// A proof signed over another payload, with its id made to match.
credits::EventNode forged(credits::EventNode n, const identity::Identity& signer,
                          const nlohmann::json& payload) {
  n.Payload = credits::LedgerJSON(payload);
  n.ID = credits::ComputeEventID(n.PrevID, n.EventType, n.Payload, n.Timestamp);
  n.Signature = jws::Sign(signer.PrivateKey, signer.DID, n.Payload);
  return n;
}

TEST(DepositLock, OnlyTheClaimantsSignedLockOfTheClaimCounts) {
  Claim c;
  const credits::EventNode good = c.proof();
  EXPECT_EQ(good.EventType, "lock.escrow");
  EXPECT_EQ(good.ChainDID, c.worker.id.DID);
  EXPECT_EQ(c.worker.ledger.GetEventChain(c.worker.id.DID)->HeadID, good.ID);
  const identity::Identity mallory = identity::Generate();
  auto payload = [&](int64_t amount, std::string lock, std::string ref) {
    return nlohmann::json{{"amount", amount},
                          {"claim_lock", std::move(lock)},
                          {"reason", "Claimant deposit for task " + ref},
                          {"ref_id", ref}};
  };
  const std::string lock = c.claimed.ClaimLock, id = c.t.ID;
  struct Case {
    std::string name;
    std::optional<credits::EventNode> proof;
    std::string want;  // empty: the proof holds
  };
  credits::EventNode retyped = good, other_chain = good, bent_id = good;
  retyped.EventType = "transfer_out";
  other_chain.ChainDID = mallory.DID;
  bent_id.Timestamp += 1;
  for (const auto& k : std::vector<Case>{
           {"held", good, ""},
           {"none", std::nullopt, "claim carries no proof of its deposit lock"},
           {"another type", retyped, "deposit proof is no lock.escrow entry"},
           {"another chain", other_chain, "deposit proof is of another DID's ledger"},
           {"id of other content", bent_id, "deposit proof id does not match its content"},
           {"another task", forged(good, c.worker.id, payload(300, lock, "0000-x")),
            "deposit proof is of another task"},
           {"another claim", forged(good, c.worker.id, payload(300, "other", id)),
            "deposit proof is of another claim"},
           {"too little", forged(good, c.worker.id, payload(299, lock, id)),
            "deposit proof locks 299 of the 300 asked"},
           {"signed by another key", forged(good, mallory, payload(300, lock, id)),
            "deposit proof signature"}}) {
    SCOPED_TRACE(k.name);
    auto why = DepositLockFault(k.proof, id, lock, c.worker.id.DID, 300);
    if (k.want.empty()) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why);
      EXPECT_EQ(why->substr(0, k.want.size()), k.want);
    }
  }
  // The wire form reads back whole.
  auto back = DepositLockFromJSON(nlohmann::json::parse(DepositLockToJSON(good).dump()));
  EXPECT_EQ(DepositLockFault(back, id, lock, c.worker.id.DID, 300), std::nullopt);
}

// The claim without its proof, or with a forged one, is refused on the publisher's node and on
// a third node alike and leaves the task open; with it, the claim holds and the publisher's node
// takes the claim's lease, which the claimant's news moves on and never back.
TEST(DepositLock, AClaimCountsOnlyWithItsProofAndThePublisherFollowsItsLease) {
  Claim c;
  const identity::Identity mallory = identity::Generate();
  const credits::EventNode good = c.proof();
  nlohmann::json bad = nlohmann::json::parse(good.Payload);
  bad["amount"] = 1;
  for (const auto& [name, proof] :
       std::vector<std::pair<std::string, std::optional<credits::EventNode>>>{
           {"none", std::nullopt}, {"forged", forged(good, c.worker.id, bad)}}) {
    SCOPED_TRACE(name);
    for (Node* n : {&c.pub, &c.third}) {
      EXPECT_EQ(deliver(*n, c.claimWith(proof)), Outcome::kRefused);
      EXPECT_EQ(n->state(c.t.ID), "created");
    }
  }
  // A claimant move that skips the claim brings no claimant without the proof either.
  Task submitted = c.claimed;
  submitted.State = "submitted";
  taskGossipMsg skip{.Action = "submitted", .Task = submitted};
  Sign(skip, c.worker.id.PrivateKey, c.worker.id.DID);
  EXPECT_EQ(deliver(c.pub, skip), Outcome::kRefused);
  EXPECT_EQ(c.pub.state(c.t.ID), "created");

  const int64_t now = unixSeconds();
  ASSERT_EQ(deliver(c.third, c.claimWith(good)), Outcome::kApplied);
  ASSERT_EQ(deliver(c.pub, c.claimWith(good)), Outcome::kApplied);
  Task on_pub = c.pub.tasks.GetTask(c.t.ID);
  EXPECT_EQ(on_pub.State, "claimed");
  EXPECT_EQ(on_pub.Claimant, c.worker.id.DID);
  EXPECT_EQ(on_pub.ClaimLock, c.claimed.ClaimLock);
  EXPECT_EQ(on_pub.ClaimExpires, c.claimed.ClaimExpires);

  // News of a heartbeat (the claim as the claimant's node holds it now) moves the lease on; an
  // older copy arriving late does not move it back, nor does a message of another claim lock,
  // nor a lease past the work time-out.
  Task later = c.worker.tasks.GetTask(c.t.ID);
  later.ClaimExpires = now + 900;
  EXPECT_EQ(deliver(c.pub, c.worker.msg("claimed", later)), Outcome::kApplied);
  EXPECT_EQ(c.pub.tasks.GetTask(c.t.ID).ClaimExpires, now + 900);
  EXPECT_EQ(deliver(c.pub, c.claimWith(good)), Outcome::kApplied);
  EXPECT_EQ(c.pub.tasks.GetTask(c.t.ID).ClaimExpires, now + 900);
  Task other_lock = later;
  other_lock.ClaimLock = "another";
  other_lock.ClaimExpires = now + 1200;
  deliver(c.pub, c.worker.msg("claimed", other_lock));
  EXPECT_EQ(c.pub.tasks.GetTask(c.t.ID).ClaimExpires, now + 900);
  Task far = later;
  far.ClaimExpires = now + 10 * on_pub.TimeoutWork;
  deliver(c.pub, c.worker.msg("claimed", far));
  EXPECT_LE(c.pub.tasks.GetTask(c.t.ID).ClaimExpires, unixSeconds() + on_pub.TimeoutWork);
  // A stranger's key cannot move the lease.
  taskGossipMsg stranger = c.claimWith(good);
  stranger.Task.ClaimExpires = now + 1;
  Sign(stranger, mallory.PrivateKey, mallory.DID);
  EXPECT_EQ(deliver(c.pub, stranger), Outcome::kRefused);
  // The news left the claimant's next move current on the publisher's copy.
  c.worker.tasks.SetTaskBundle(c.t.ID, "PIT\x01x", "h");
  Task done = c.worker.tasks.SubmitTaskWithRun(c.t.ID, c.worker.id.DID, 0, "x");
  EXPECT_EQ(deliver(c.pub, c.worker.msg("submitted", done)), Outcome::kApplied);
  EXPECT_EQ(c.pub.state(c.t.ID), "submitted");
  // No copy anywhere moved a credit of the claim: the deposit is held on the claimant's node.
  EXPECT_EQ(c.pub.acc.GetPeer(c.worker.id.DID).LockedShell, 0);
  EXPECT_EQ(c.worker.money(), std::make_pair(int64_t{4700}, int64_t{300}));
  EXPECT_TRUE(c.worker.replays());
  EXPECT_TRUE(c.pub.replays());
}

// The publisher's timers end a claim whose lease ran out with the publisher's own "created",
// told to the former claimant too; the claimant's node, hearing it, gives its deposit back once.
// A third node's copy is not its timers' to end.
TEST(DepositLock, ThePublishersTimersEndALapsedClaim) {
  Claim c;
  ASSERT_EQ(deliver(c.pub, c.claimWith(c.proof())), Outcome::kApplied);
  ASSERT_EQ(deliver(c.third, c.claimWith(c.proof())), Outcome::kApplied);
  const int64_t lapse = c.claimed.ClaimExpires + 1;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(lapse));
  // The third node's copy carries a lapsed lease too; ending it is not that node's to do.
  c.third.db.st->DB().Exec("UPDATE tasks SET claim_expires = ? WHERE id = ?",
                           c.claimed.ClaimExpires, c.t.ID);
  std::vector<std::pair<std::string, std::string>> said;
  TaskTimers third(c.third.tasks, c.third.id.DID,
                   [&](const std::string& a, const Task& t) { said.emplace_back(a, t.ID); });
  EXPECT_TRUE(third.runLeaseReaper(at).empty());
  EXPECT_EQ(c.third.state(c.t.ID), "claimed");

  std::vector<taskGossipMsg> sent;
  std::string told;
  TaskTimers timers(c.pub.tasks, c.pub.id.DID,
                    [&](const std::string& a, const Task& t) { said.emplace_back(a, t.ID); });
  timers.SetReleaseAnnounce([&](const Task& t, const std::string& former) {
    told = former;
    sent.push_back(c.pub.msg("created", t));
  });
  EXPECT_EQ(timers.runLeaseReaper(at), std::vector<std::string>{c.t.ID});
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(told, c.worker.id.DID);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(c.pub.state(c.t.ID), "created");
  EXPECT_TRUE(timers.runLeaseReaper(at).empty()) << "once";

  const auto before = c.worker.money();
  for (int i = 0; i < 2; ++i) deliver(c.worker, sent[0]);
  deliver(c.third, sent[0]);
  EXPECT_EQ(c.worker.state(c.t.ID), "created");
  EXPECT_EQ(c.third.state(c.t.ID), "created");
  EXPECT_EQ(c.worker.money(), std::make_pair(before.first + 300, int64_t{0}));
  EXPECT_EQ(c.worker.db.st->DB()
                .QueryRow("SELECT COUNT(*) FROM credit_events WHERE ref_id = ? AND peer = ? AND "
                          "type = 'release.escrow'",
                          c.t.ID, c.worker.id.DID)
                ->Int(0),
            1);
  EXPECT_TRUE(c.worker.replays());
  EXPECT_TRUE(c.pub.replays());
}

// A claim the publisher's node ended stays ended: a heartbeat of it that comes late (one the
// claimant's node sent before it heard of the end, or one replayed after the claimant claimed
// anew) is refused and moves neither the copy, its lease, nor the message board sync hands on,
// whatever clock the claimant's node had reached; so too on a third node that heard the end.
TEST(DepositLock, AHeartbeatOfAnEndedClaimChangesNothing) {
  Claim c;
  ASSERT_EQ(deliver(c.pub, c.claimWith(c.proof())), Outcome::kApplied);
  ASSERT_EQ(deliver(c.third, c.claimWith(c.proof())), Outcome::kApplied);
  const std::string first_lock = c.claimed.ClaimLock;
  // The claimant's node renews the claim; its news of it is held up on the way.
  ASSERT_TRUE(c.worker.tasks.HeartbeatClaim(first_lock, 600));
  const Task beat = c.worker.tasks.GetTask(c.t.ID);
  ASSERT_GT(beat.ClaimExpires, c.claimed.ClaimExpires);
  // A claimant's node whose clock ran ahead of the publisher's copy (it heard more of the task
  // meanwhile) sends the same heartbeat with its later clock.
  Task ahead = beat;
  ahead.LamportClock = c.pub.tasks.GetTask(c.t.ID).LamportClock + 5;

  TaskTimers timers(c.pub.tasks, c.pub.id.DID, [](const std::string&, const Task&) {});
  std::vector<taskGossipMsg> reopened;
  timers.SetReleaseAnnounce([&](const Task& t, const std::string&) {
    reopened.push_back(c.pub.msg("created", t));
    c.pub.keep(reopened.back());
  });
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::seconds(c.claimed.ClaimExpires + 1));
  ASSERT_EQ(timers.runLeaseReaper(at), std::vector<std::string>{c.t.ID});
  ASSERT_EQ(reopened.size(), 1u);
  const std::string kept = c.pub.tasks.SignedMessage(c.t.ID).value();

  auto unchanged = [&](const std::string& name) {
    SCOPED_TRACE(name);
    const Task on_pub = c.pub.tasks.GetTask(c.t.ID);
    EXPECT_EQ(on_pub.State, "created");
    EXPECT_EQ(on_pub.Claimant, "");
    EXPECT_EQ(on_pub.ClaimLock, "");
    EXPECT_EQ(on_pub.ClaimExpires, 0);
    EXPECT_EQ(c.pub.tasks.SignedMessage(c.t.ID), kept);
    EXPECT_TRUE(timers.runLeaseReaper(at + std::chrono::hours(1)).empty());
  };
  for (const auto& [name, late] :
       std::vector<std::pair<std::string, Task>>{{"as sent", beat}, {"clock ahead", ahead}}) {
    EXPECT_EQ(deliver(c.pub, c.worker.msg("claimed", late)), Outcome::kRefused) << name;
    unchanged(name);
  }
  // A third node that saw the claim and then the publisher's reopening keeps it ended as well.
  ASSERT_EQ(deliver(c.third, reopened[0]), Outcome::kApplied);
  ASSERT_EQ(c.third.state(c.t.ID), "created");
  for (const auto& [name, late] :
       std::vector<std::pair<std::string, Task>>{{"as sent", beat}, {"clock ahead", ahead}}) {
    SCOPED_TRACE("third node, " + name);
    EXPECT_EQ(deliver(c.third, c.worker.msg("claimed", late)), Outcome::kRefused);
    const Task on_third = c.third.tasks.GetTask(c.t.ID);
    EXPECT_EQ(on_third.State, "created");
    EXPECT_EQ(on_third.Claimant, "");
  }

  // The refusal is answered with the open task, from which the claimant's node learns that its
  // claim ended and takes its deposit back, once.
  const taskGossipMsg late = c.worker.msg("claimed", beat);
  std::optional<taskGossipMsg> answer = c.pub.gossip.ClaimAnswer(late, Outcome::kRefused);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, "created");
  Sign(*answer, c.pub.id.PrivateKey, c.pub.id.DID);
  const auto before = c.worker.money();
  for (const taskGossipMsg* told : {&*answer, &reopened[0]}) deliver(c.worker, *told);
  ASSERT_EQ(c.worker.state(c.t.ID), "created");
  EXPECT_EQ(c.worker.money(), std::make_pair(before.first + 300, int64_t{0}));

  // The claimant claims again under a new lock: the publisher's node follows the new claim, and
  // a heartbeat of the first one, replayed, neither moves the new lease nor takes the place of
  // the new claim's message.
  const Task again = c.worker.tasks.ClaimTask(c.t.ID, c.worker.id.DID);
  ASSERT_NE(again.ClaimLock, first_lock);
  const taskGossipMsg claim = c.worker.msg("claimed", again);
  ASSERT_EQ(deliver(c.pub, claim), Outcome::kApplied);
  const Task held = c.pub.tasks.GetTask(c.t.ID);
  ASSERT_EQ(held.State, "claimed");
  ASSERT_EQ(held.ClaimLock, again.ClaimLock);
  const std::string kept_claim = c.pub.tasks.SignedMessage(c.t.ID).value();
  Task replay = ahead;
  replay.LamportClock = held.LamportClock + 5;
  replay.ClaimExpires = unixSeconds() + 900;
  for (const auto& [name, late] :
       std::vector<std::pair<std::string, Task>>{{"as sent", beat}, {"clock ahead", replay}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(deliver(c.pub, c.worker.msg("claimed", late)), Outcome::kRefused);
    const Task now = c.pub.tasks.GetTask(c.t.ID);
    EXPECT_EQ(now.ClaimLock, again.ClaimLock);
    EXPECT_EQ(now.ClaimExpires, held.ClaimExpires);
    EXPECT_EQ(now.LamportClock, held.LamportClock);
    EXPECT_EQ(c.pub.tasks.SignedMessage(c.t.ID), kept_claim);
  }
  EXPECT_TRUE(c.worker.replays());
  EXPECT_TRUE(c.pub.replays());
}

// Random changes to a claim carrying its proof: the decoder refuses or reads them, the receive
// side never crashes, and no account on the publisher's node changes.
TEST(DepositLock, FuzzedClaimsNeverCrashOrMoveCredits) {
  Claim c;
  const std::string seed = Encode(c.claimWith(c.proof()));
  auto total = [&] {
    return c.pub.db.st->DB()
        .QueryRow("SELECT SUM(shell_balance), SUM(locked_shell) FROM peers")
        ->Int(0);
  };
  const int64_t sum = total();
  std::mt19937 rng(20261217);
  const std::string alphabet = "{}[]\":,0123456789-.eE truenullfalse\\u|:";
  int decoded = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string m = seed;
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0:
          m[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          m.erase(at, 1 + rng() % 8);
          break;
        case 2:
          m.insert(at, 1, char(rng() % 256));
          break;
        default:
          m = m.substr(0, at);
      }
    }
    try {
      taskGossipMsg msg = Decode(m);
      ++decoded;
      c.pub.gossip.Handle(msg);
    } catch (const std::exception&) {
    }
  }
  EXPECT_GT(decoded, 0);
  EXPECT_EQ(total(), sum);
  EXPECT_TRUE(c.pub.replays());
}

// The quota answer's accept_task_max is the largest reward the claim gate lets a claimant take,
// for every tier the one rule gives.
TEST(TaskTiers, TheClaimGateAndTheQuotaAnswerAgree) {
  TempDB db;
  credits::Accounts acc{*db.st};
  reputation::Reputation rep{*db.st};
  ReputationTiers tiers{rep};
  TaskStore tasks{*db.st, &tiers};
  struct Case {
    double global;
    int64_t penalties;
    std::string stored, want;
  };
  int n = 0;
  for (const auto& c :
       std::vector<Case>{{25, 0, "RELAY_EXCLUDED", "MARKET_LIMITED"},  // a new node's own account
                         {50, 0, "MARKET_LIMITED", "MARKET_LIMITED"},
                         {19.9, 0, "MARKET_LIMITED", "RELAY_EXCLUDED"},
                         {80, 0, "FULL_SERVICE", "FULL_SERVICE"},
                         {10, 0, "FULL_SERVICE", "RELAY_EXCLUDED"},
                         {-1, 0, "MARKET_LIMITED", "GRAYLISTED"},
                         {50, 6, "MARKET_LIMITED", "GRAYLISTED"}}) {
    const std::string did = "did:key:claimant" + std::to_string(n++);
    SCOPED_TRACE(did + " " + c.want);
    acc.EnsurePeer(did);
    db.st->DB().Exec(
        "UPDATE peers SET reputation_global = ?, penalty_count = ?, current_tier = ? WHERE did = ?",
        c.global, c.penalties, c.stored, did);
    const std::optional<std::string> tier = rep.TaskTierOf(did);
    ASSERT_EQ(tier, c.want);
    const int64_t quota = reputation::QuotaOfTier(*tier).AcceptTaskMax;
    auto gate = [&](int64_t reward) {
      return tasks.ClaimGateFault(Task{.Reward = reward, .Tier = "micro"}, did);
    };
    if (c.want == "GRAYLISTED") {
      EXPECT_EQ(gate(100), "graylisted peers cannot accept tasks");
    } else if (quota == 0) {
      EXPECT_EQ(gate(1000000), std::nullopt);  // no largest reward
    } else {
      EXPECT_EQ(gate(quota), std::nullopt);
      EXPECT_EQ(gate(quota + 1),
                fmt::format("task reward {} exceeds tier {} maximum {}", quota + 1, c.want, quota));
    }
  }
  EXPECT_EQ(rep.TaskTierOf("did:key:nobody"), std::nullopt);
}

}  // namespace
}  // namespace velk::tasks::testing
