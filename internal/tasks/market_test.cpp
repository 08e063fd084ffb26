// Bids, the merge of peer copies and board sync between stores, without a network: what the
// rightful party signed is applied by the clock rules, and nothing else changes a row, a bid or
// an account.
#include <gtest/gtest.h>

#include <random>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/tasks/board.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/test_node.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks {
namespace {

using credits::testing::TempDB;
using testing::errorOf;
using json = nlohmann::json;

struct Node : testing::TestNode {
  Node() : TestNode(50000) {}
  Task publish(int64_t reward, std::string tier = "micro", std::string scope = "") {
    Task t = tasks.CreateTask({.Publisher = id.DID,
                               .Title = "job",
                               .Tier = std::move(tier),
                               .Reward = reward,
                               .Scope = std::move(scope)});
    keep(msg("created", t));
    return t;
  }
  taskGossipMsg bid(const std::string& task, int64_t amount) const {
    taskGossipMsg m{.Action = "bid",
                    .Bid = TaskBid{.ID = credits::NewUUID(),
                                   .TaskID = task,
                                   .Bidder = id.DID,
                                   .Amount = amount,
                                   .CreatedAt = NowRFC3339()}};
    Sign(m, id.PrivateKey, id.DID);
    return m;
  }
};

using testing::deliver;

// Everything a hostile message might change on a node.
std::string fingerprint(store::Store& st) {
  std::string out;
  for (const char* q :
       {"SELECT did, shell_balance, locked_shell, lifetime_earned FROM peers ORDER BY did",
        "SELECT id, state, COALESCE(claimant, ''), reward, escrow_amount, deposit_amount, "
        "lamport_clock, COALESCE(scope, '') FROM tasks ORDER BY id",
        "SELECT id, task_id, bidder, amount, created_at FROM task_bids ORDER BY id",
        "SELECT COUNT(*) FROM credit_events"}) {
    for (const auto& r : st.DB().Query(q)) {
      for (int i = 0; i < r.Size(); ++i) out += r.Text(i) + "|";
      out += "\n";
    }
  }
  return out;
}

TEST(TaskBids, PlaceReplaceListAndRefuse) {
  Node pub, a, b;
  Task small = pub.publish(1500, "small");
  for (Node* n : {&a, &b}) n->acc.EnsurePeer(pub.id.DID), pub.acc.EnsurePeer(n->id.DID);
  struct Case {
    std::string bidder;
    int64_t amount;
    std::string error;
    int64_t stored;
  };
  for (const auto& c : std::vector<Case>{
           {pub.id.DID, 800, "publisher cannot claim own task", 0},
           {a.id.DID, 400, "bid 400 below tier small minimum 500", 0},
           {a.id.DID, 2000, "", 1500},
           {b.id.DID, 700, "", 700},
       }) {
    std::string err;
    TaskBid got;
    err = errorOf([&] { got = pub.tasks.PlaceBid(small.ID, c.bidder, c.amount, "m"); });
    EXPECT_EQ(err, c.error) << c.amount;
    if (c.error.empty()) {
      EXPECT_EQ(got.Amount, c.stored);
    }
  }
  std::vector<TaskBid> first = pub.tasks.ListBids(small.ID);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Bidder, b.id.DID);  // cheapest first
  EXPECT_EQ(first[1].Amount, 1500);

  // A second bid of a replaces its amount and message and keeps its row id.
  TaskBid again = pub.tasks.PlaceBid(small.ID, a.id.DID, 600, "");
  EXPECT_NE(again.ID, first[1].ID);
  std::vector<TaskBid> now = pub.tasks.ListBids(small.ID);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].Bidder, a.id.DID);
  EXPECT_EQ(now[0].Amount, 600);
  EXPECT_EQ(now[0].ID, first[1].ID);
  EXPECT_EQ(now[0].Message, "");

  // No bids on a task that is no longer open, none on unknown tasks, none too long.
  Task claimed = pub.publish(100);
  pub.tasks.ClaimTask(claimed.ID, a.id.DID);
  try {
    pub.tasks.PlaceBid(claimed.ID, b.id.DID, 100, "");
    ADD_FAILURE() << "a bid on a claimed task";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrInvalidStateTransition)) << e.what();
  }
  EXPECT_EQ(errorOf([&] { pub.tasks.PlaceBid(credits::NewUUID(), a.id.DID, 100, ""); }),
            "task not found");
  EXPECT_EQ(errorOf([&] { pub.tasks.PlaceBid(small.ID, a.id.DID, 600, std::string(2001, 'x')); }),
            "bid message too long (max 2000 characters)");
}

// Received bids pass the same checks as placed ones; the signer is the bidder.
TEST(TaskBids, GossipedBidsAreCheckedLikeLocalOnes) {
  Node pub, a, mallory;
  Task open = pub.publish(1000, "small");
  Task priv = pub.publish(1000, "small", "private:" + a.id.DID);
  Task taken = pub.publish(500, "small");
  pub.acc.EnsurePeer(a.id.DID);
  pub.tasks.ClaimTask(taken.ID, a.id.DID);

  ASSERT_EQ(deliver(pub, a.bid(open.ID, 5000)), Outcome::kApplied);
  ASSERT_EQ(deliver(pub, a.bid(priv.ID, 700)), Outcome::kApplied);
  pub.acc.EnsurePeer(mallory.id.DID);
  const std::string before = fingerprint(*pub.db.st);

  taskGossipMsg other_name = mallory.bid(open.ID, 600);
  other_name.Bid->Bidder = a.id.DID;
  Sign(other_name, mallory.id.PrivateKey, mallory.id.DID);
  taskGossipMsg changed = a.bid(open.ID, 600);
  changed.Bid->Amount = 500;
  taskGossipMsg unsigned_bid = a.bid(open.ID, 600);
  unsigned_bid.Sig.clear();
  taskGossipMsg reused = mallory.bid(open.ID, 600);
  reused.Bid->ID = pub.tasks.ListBids(open.ID)[0].ID;  // another bidder's row
  Sign(reused, mallory.id.PrivateKey, mallory.id.DID);
  taskGossipMsg own = pub.bid(open.ID, 600);
  struct Case {
    const char* what;
    taskGossipMsg m;
  };
  for (const auto& c : std::vector<Case>{
           {"in another DID's name", other_name},
           {"amount changed after signing", changed},
           {"unsigned", unsigned_bid},
           {"below the tier minimum", a.bid(open.ID, 499)},
           {"on a claimed task", mallory.bid(taken.ID, 600)},
           {"outside a private scope", mallory.bid(priv.ID, 600)},
           {"reusing another bid's id", reused},
           {"by the publisher", own},
       }) {
    EXPECT_EQ(deliver(pub, c.m), Outcome::kRefused) << c.what;
  }
  EXPECT_EQ(fingerprint(*pub.db.st), before);
  std::vector<TaskBid> bids = pub.tasks.ListBids(open.ID);
  ASSERT_EQ(bids.size(), 1u);
  EXPECT_EQ(bids[0].Bidder, a.id.DID);
  EXPECT_EQ(bids[0].Amount, 1000);  // capped at the reward
}

// The clock rules of a peer's copy against the local row.
TEST(TaskMerge, CopiesMergeByClockAndEntryTime) {
  struct Case {
    std::string local_state;
    int64_t local_clock;
    std::string local_entered;
    int64_t copy_clock;
    std::string copy_entered;
    bool taken;
    int64_t clock_after;
  };
  const std::string t0 = "2026-12-15T10:00:00Z", earlier = "2026-12-15T09:59:59Z",
                    later = "2026-12-15T10:00:01Z";
  for (const auto& c : std::vector<Case>{
           {"accepted", 3, t0, 9, later, false, 3},
           {"cancelled", 3, t0, 9, later, false, 3},
           {"claimed", 5, t0, 4, later, false, 5},
           {"claimed", 5, t0, 5, earlier, false, 5},
           {"claimed", 5, t0, 5, t0, true, 6},
           {"claimed", 5, t0, 5, later, true, 6},
           {"claimed", 5, t0, 9, earlier, true, 10},
           {"claimed", 5, "", 5, earlier, true, 6},
           {"claimed", 5, t0, 5, "", true, 6},
       }) {
    Node n;
    n.acc.EnsurePeer("did:key:p");
    n.acc.EnsurePeer("did:key:w");
    Task local{.ID = credits::NewUUID(),
               .Title = "x",
               .Publisher = "did:key:p",
               .Claimant = "did:key:w",
               .Reward = 100,
               .Tier = "micro",
               .Mode = "simple",
               .State = c.local_state,
               .Result = "draft",
               .CreatedAt = t0,
               .ClaimedAt = t0,
               .StateEnteredAt = c.local_entered,
               .LamportClock = c.local_clock};
    n.tasks.ImportTask(local);  // an import leaves the claim time out
    n.db.st->DB().Exec("UPDATE tasks SET claimed_at = ? WHERE id = ?", t0, local.ID);
    Task copy = local;
    copy.State = "submitted";
    copy.Claimant = "";
    copy.Result = "";
    copy.ClaimedAt = "";
    copy.StateEnteredAt = c.copy_entered;
    copy.LamportClock = c.copy_clock;
    EXPECT_EQ(n.tasks.SyncTaskFromGossip(copy), c.taken) << c.local_state << c.copy_clock;
    Task after = n.tasks.GetTask(local.ID);
    EXPECT_EQ(after.LamportClock, c.clock_after);
    EXPECT_EQ(after.State, c.taken ? "submitted" : c.local_state);
    // Empty members of a winning copy: the claimant and result clear, a time stays.
    EXPECT_EQ(after.Claimant, c.taken ? "" : "did:key:w");
    EXPECT_EQ(after.Result, c.taken ? "" : "draft");
    EXPECT_EQ(after.ClaimedAt, t0);
  }
  Node n;
  Task unknown{.ID = credits::NewUUID(), .Publisher = n.id.DID, .State = "claimed"};
  EXPECT_EQ(errorOf([&] { n.tasks.SyncTaskFromGossip(unknown); }),
            "sync task from gossip: task " + unknown.ID + " not found locally");
  EXPECT_FALSE(n.tasks.FindTask(unknown.ID));
  // An import keeps what exists, and takes neither lock nor submission time from the copy.
  Task fresh = unknown;
  fresh.ClaimLock = "lock";
  fresh.SubmittedAt = "2026-12-15T10:00:00Z";
  fresh.Scope = "private:" + n.id.DID;
  n.tasks.ImportTask(fresh);
  Task got = n.tasks.GetTask(fresh.ID);
  EXPECT_EQ(got.ClaimLock, "");
  EXPECT_EQ(got.SubmittedAt, "");
  EXPECT_EQ(got.Scope, fresh.Scope);
  fresh.State = "accepted";
  n.tasks.ImportTask(fresh);
  EXPECT_EQ(n.tasks.GetTask(fresh.ID).State, "claimed");
}

// A party's own amounts survive any copy, even one signed by the other party.
TEST(TaskMerge, CopiesNeverMoveAPartysAmounts) {
  Node pub, worker;
  Task t = pub.publishWithDepositTo(worker);
  Task c = worker.tasks.ClaimTask(t.ID, worker.id.DID);
  Task bent = c;
  bent.EscrowAmount = 1;
  bent.Reward = 900000;
  bent.DepositAmount = 999999;
  bent.RequireDeposit = false;
  ASSERT_EQ(deliver(pub, worker.msg("claimed", bent)), Outcome::kApplied);
  Task on_pub = pub.tasks.GetTask(t.ID);
  EXPECT_EQ(on_pub.State, "claimed");
  EXPECT_EQ(on_pub.EscrowAmount, 1050);
  EXPECT_EQ(on_pub.Reward, 1000);
  EXPECT_EQ(on_pub.DepositAmount, 0);
  EXPECT_TRUE(on_pub.RequireDeposit);
  EXPECT_EQ(pub.self().LockedShell, 1050);
}

// Two boards: what one lacks travels with its signed message; identical boards send nothing;
// private tasks stay; copies without a valid signature change nothing; a frame limit spreads
// a large board over several rounds.
TEST(TaskBoardSync, ExchangesWhatTheOtherLacks) {
  Node a, b, mallory;
  Task open = a.publish(100);
  Task priv = a.publish(100, "micro", "private:" + b.id.DID);
  a.acc.EnsurePeer(b.id.DID);
  b.acc.EnsurePeer(a.id.DID);
  ASSERT_EQ(deliver(b, a.msg("created", open)), Outcome::kApplied);
  Task claimed = b.tasks.ClaimTask(open.ID, b.id.DID);
  taskGossipMsg claim = b.msg("claimed", claimed);
  b.keep(claim);
  ASSERT_EQ(deliver(a, claim), Outcome::kApplied);
  Task later = a.publish(200);

  Node c;
  auto round = [](Node& from, Node& to) {
    json list = BoardSyncTasks(from.tasks, from.tasks.ListTaskSyncEntries(500),
                               to.tasks.ListTaskSyncEntries(500), kMaxBoardSyncFrame);
    return std::make_pair(list.size(), ApplyBoardSyncTasks(to.tasks, to.gossip, list));
  };
  auto [sent, got] = round(a, c);
  EXPECT_EQ(sent, 2u);  // the private task stays
  EXPECT_EQ(got.Received, 2);
  EXPECT_EQ(c.tasks.GetTask(open.ID).State, "claimed");
  EXPECT_EQ(c.tasks.GetTask(open.ID).Claimant, b.id.DID);
  EXPECT_EQ(c.tasks.GetTask(later.ID).State, "created");
  EXPECT_FALSE(c.tasks.FindTask(priv.ID));
  EXPECT_EQ(round(a, c).first, 0u);
  EXPECT_EQ(round(c, a).first, 0u);

  // Hostile lists: a bare copy, a copy signed by a stranger, a copy with a changed body, and a
  // claim of the victim's task by a stranger.
  const std::string before = fingerprint(*c.db.st);
  json bare = json(ToJSON(later));
  Task forged = c.tasks.GetTask(open.ID);
  forged.Claimant = mallory.id.DID;
  forged.LamportClock = 50;
  taskGossipMsg m = mallory.msg("claimed", forged);
  auto item = [](const taskGossipMsg& m) {
    json j = json(ToJSON(m.Task));
    j["signed"] = {{"action", m.Action}, {"sender", m.Sender}, {"sig", m.Sig}};
    return j;
  };
  json changed = item(claim);
  changed["escrow_amount"] = 1;
  changed["lamport_clock"] = 99;
  json hostile = json::array({bare, item(m), changed, json("x"), json::object()});
  BoardSyncCounts n = ApplyBoardSyncTasks(c.tasks, c.gossip, hostile);
  EXPECT_EQ(n.Received + n.Updated, 0);
  EXPECT_EQ(n.Refused, 5);
  EXPECT_EQ(fingerprint(*c.db.st), before);

  // A small frame moves a board of many tasks over several rounds.
  for (int i = 0; i < 30; ++i) a.publish(100);
  Node d;
  size_t rounds = 0, total = 0;
  for (; rounds < 40; ++rounds) {
    json list = BoardSyncTasks(a.tasks, a.tasks.ListTaskSyncEntries(500),
                               d.tasks.ListTaskSyncEntries(500), 8000);
    if (list.empty()) break;
    EXPECT_LE(list.dump().size(), 8000u);
    total += ApplyBoardSyncTasks(d.tasks, d.gossip, list).Received;
  }
  EXPECT_GT(rounds, 1u);
  EXPECT_EQ(total, 32u);
}

// 500 submitted tasks with results of 50,000 bytes each: far more than one frame holds, so the
// board moves over a few exchanges, every result intact.
TEST(TaskBoardSync, LargeBoardArrivesWhole) {
  Node a, w, d;
  a.acc.EnsurePeer(w.id.DID);
  a.db.st->DB().Exec("UPDATE peers SET shell_balance = 1000000 WHERE did = ?", a.id.DID);
  const std::string result(50000, 'r');
  for (int i = 0; i < 500; ++i) {
    Task t = a.publish(100);
    ASSERT_EQ(deliver(w, a.msg("created", t)), Outcome::kApplied);
    Task c = w.tasks.ClaimTask(t.ID, w.id.DID);
    w.tasks.SetTaskBundle(t.ID,
                          "PIT\x01"
                          "data",
                          "h");
    Task s = w.tasks.SubmitTaskWithRun(t.ID, w.id.DID, w.tasks.GetTask(t.ID).CurrentRunID, result);
    (void)c;
    ASSERT_EQ(deliver(a, w.msg("submitted", s)), Outcome::kApplied);
  }
  int rounds = 0, received = 0;
  for (; rounds < 50; ++rounds) {
    json list = BoardSyncTasks(a.tasks, a.tasks.ListTaskSyncEntries(500),
                               d.tasks.ListTaskSyncEntries(500), kMaxBoardSyncFrame);
    if (list.empty()) break;
    EXPECT_LE(list.dump().size(), kMaxBoardSyncFrame);
    received += ApplyBoardSyncTasks(d.tasks, d.gossip, list).Received;
  }
  EXPECT_GT(rounds, 1);
  EXPECT_EQ(received, 500);
  for (const Task& t : d.tasks.ListTasks("", 1000)) {
    EXPECT_EQ(t.State, "submitted");
    EXPECT_EQ(t.Result.size(), result.size());
  }
}

TEST(TaskBoardSync, EntriesDecodeStrictly) {
  EXPECT_EQ(EntriesFromJSON(json::parse(R"({"entries":[{"id":"a","state":"created"}]})")).size(),
            1u);
  for (const char* bad :
       {R"([])", R"({"entries":{}})", R"({"entries":[1]})", R"({"entries":[{"id":5}]})"}) {
    EXPECT_THROW(EntriesFromJSON(json::parse(bad)), Error) << bad;
  }
}

// Mutated peer input, fed to the decoders of bids, board entries and board task lists: each
// either decodes or throws velk::Error, and applying a mutated task list never throws and
// changes nothing on a node that holds none of its tasks. The seed is fixed.
TEST(TaskBoardSync, MutatedPeerInputNeverCrashes) {
  Node a, target;
  Task t = a.publish(100);
  taskGossipMsg created = a.msg("created", t);
  json item = json(ToJSON(t));
  item["signed"] = {{"action", created.Action}, {"sender", created.Sender}, {"sig", created.Sig}};
  const std::vector<std::string> seeds = {
      Encode(a.bid(t.ID, 100)),
      EntriesToJSON(a.tasks.ListTaskSyncEntries(10)).dump(),
      json{{"tasks", json::array({item})}}.dump(),
  };
  const std::string before = fingerprint(*target.db.st);
  std::mt19937 rng(23);
  constexpr std::string_view kAlphabet = "{}[],:0123456789ae\\\"";
  for (int i = 0; i < 3000; ++i) {
    std::string in = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !in.empty(); ++e) {
      const size_t at = rng() % in.size();
      switch (rng() % 3) {
        case 0:
          in[at] = static_cast<char>(rng());
          break;
        case 1:
          in.erase(at, 1 + rng() % 8);
          break;
        default:
          in.insert(at, 1, kAlphabet[rng() % kAlphabet.size()]);
      }
    }
    try {
      (void)Decode(in);
    } catch (const Error&) {
    }
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) continue;
    try {
      (void)EntriesFromJSON(j);
    } catch (const Error&) {
    }
    if (j.is_object() && j.contains("bid")) {
      try {
        (void)TaskBidFromJSON(j["bid"]);
      } catch (const Error&) {
      }
    }
    if (j.is_object() && j.contains("tasks")) {
      EXPECT_NO_THROW(ApplyBoardSyncTasks(target.tasks, target.gossip, j["tasks"])) << in;
      // A copy that still carries a's valid signature is a's task and may arrive; nothing else.
      if (!target.tasks.FindTask(t.ID)) EXPECT_EQ(fingerprint(*target.db.st), before) << in;
    }
  }
}

}  // namespace
}  // namespace velk::tasks
