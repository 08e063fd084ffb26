#include "internal/tasks/split.h"

#include <gtest/gtest.h>

#include "internal/tasks/split_gossip.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks::testing {
namespace {

struct SplitFixture : Fixture {
  SplitStore split{*db.st, ""};  // one store for every party
  Task create(int64_t p, int64_t n, std::string tier = "") {
    return split.CreateSplitTask(CreateSplitParams{.Publisher = kPub,
                                                   .Title = "s",
                                                   .Tier = std::move(tier),
                                                   .PerClaimReward = p,
                                                   .MaxClaims = n,
                                                   .MinClaims = 1});
  }
  int64_t treasury() { return acc.GetPeer(credits::kTreasuryDID).ShellBalance; }
};

TEST(SplitTasks, CreationRefusalsAndEscrow) {
  struct Case {
    int64_t p, n, min, balance;
    std::string tier, want;
  };
  for (const auto& c : std::vector<Case>{
           {1000, 1, 1, 10000, "", "max_claims must be 2-20, got 1"},
           {1000, 21, 1, 10000, "", "max_claims must be 2-20, got 21"},
           {1000, 5, 6, 10000, "", "min_claims must be 1-5, got 6"},
           {400, 5, 1, 10000, "small", "per_claim_reward 400 below tier small minimum 500"},
           {100, 5, 1, 10000, "whatever", ""},
           {1000, 5, 1, 5249, "", "insufficient credits"},
           {1000, 5, 1, 5250, "", ""},
       }) {
    SplitFixture f;
    f.db.st->DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = ?", c.balance, kPub);
    std::string err = errorOf([&] {
      Task t = f.split.CreateSplitTask(CreateSplitParams{.Publisher = kPub,
                                                         .Title = "s",
                                                         .Tier = c.tier,
                                                         .PerClaimReward = c.p,
                                                         .MaxClaims = c.n,
                                                         .MinClaims = c.min});
      EXPECT_EQ(t.Reward, c.p * c.n);
      EXPECT_EQ(t.EscrowAmount, c.p * c.n + c.p * c.n * 5 / 100);
      EXPECT_EQ(f.split.ListSplitSlots(t.ID).size(), size_t(c.n));
    });
    EXPECT_EQ(err, c.want) << c.p << " x " << c.n;
    if (c.balance == 5250 && err.empty()) EXPECT_EQ(f.money(kPub), std::make_pair(0L, 5250L));
  }
  SplitFixture f;
  Task t =
      f.split.CreateSplitTask(CreateSplitParams{.Publisher = kPub,
                                                .Title = "s",
                                                .PerClaimReward = 100,
                                                .MaxClaims = 2,
                                                .MinClaims = 1,
                                                .Timeouts = {{"work", 60}, {"claim", 40 * 86400}}});
  EXPECT_EQ(t.TimeoutWork, 3600);
  EXPECT_EQ(t.TimeoutClaim, 2592000);
  EXPECT_EQ(t.TimeoutReview, 259200);
  EXPECT_EQ(t.Tier, "T0");
}

// P = 1000, N = 5: 5250 locked; one accepted slot takes 1050 from the escrow, pays the claimant
// 1000 and the treasury its 50 once, and returns the 300 deposit; the end gives back the rest.
TEST(SplitTasks, SlotSettlementAndTheEndReleaseTheEscrowExactly) {
  SplitFixture f;
  Task t = f.create(1000, 5);
  SplitSlot s0 = f.split.ClaimSplitSlot(t.ID, kWorker);
  EXPECT_EQ(s0.SlotIdx, 0);
  EXPECT_EQ(s0.DepositAmount, 300);
  EXPECT_EQ(f.money(kWorker), std::make_pair(700L, 300L));
  EXPECT_EQ(f.tasks.GetTask(t.ID).State, "claimed");
  EXPECT_EQ(f.tasks.GetTask(t.ID).Claimant, kWorker);
  EXPECT_EQ(f.tasks.GetTask(t.ID).LamportClock, 0);
  SplitSlot s1 = f.split.ClaimSplitSlot(t.ID, kOther);
  EXPECT_EQ(s1.SlotIdx, 1);
  EXPECT_EQ(f.tasks.GetTask(t.ID).Claimant, kWorker);

  EXPECT_EQ(errorOf([&] { f.split.AcceptSplitSlot(t.ID, kPub, 0); }),
            "slot 0 not in submitted state");
  EXPECT_EQ(errorOf([&] { f.split.EndSplitTask(t.ID, kPub); }),
            "split task has 2 slots in progress");
  f.split.SubmitSplitSlot(t.ID, kWorker, "done");
  EXPECT_EQ(errorOf([&] { f.split.SubmitSplitSlot(t.ID, kWorker, "again"); }),
            "no claimed slot for this claimant");
  EXPECT_EQ(errorOf([&] { f.split.AcceptSplitSlot(t.ID, kWorker, 0); }),
            "only publisher can perform this action");
  SplitStore::Accepted a = f.split.AcceptSplitSlot(t.ID, kPub, 0);
  EXPECT_EQ(a.slot.State, "accepted");
  EXPECT_FALSE(a.ended);
  EXPECT_EQ(f.money(kPub), std::make_pair(10000L - 5250, 5250L - 1050));
  EXPECT_EQ(f.money(kWorker), std::make_pair(2000L, 0L));
  EXPECT_EQ(f.treasury(), 50);
  EXPECT_EQ(errorOf([&] { f.split.AcceptSplitSlot(t.ID, kPub, 0); }),
            "slot 0 not in submitted state");
  EXPECT_EQ(errorOf([&] { f.split.ClaimSplitSlot(t.ID, kWorker); }),
            "claimant already holds a slot on this task");

  f.split.AbandonSplitSlot(t.ID, kOther, 1);  // forfeits 300
  EXPECT_EQ(f.money(kOther), std::make_pair(700L, 0L));
  Task ended = f.split.EndSplitTask(t.ID, kPub);
  EXPECT_EQ(ended.State, "accepted");
  EXPECT_EQ(f.money(kPub), std::make_pair(10000L - 1050, 0L));
  EXPECT_EQ(errorOf([&] { f.split.ClaimSplitSlot(t.ID, kOther); }),
            fmt::format("split task {} is accepted: its slots are closed", t.ID.substr(0, 8)));
}

// P = 110, N = 2: 231 locked, 2 x 115 paid out; accepting the last slot ends the task and the
// remaining 1 goes back instead of staying locked.
TEST(SplitTasks, TheLastAcceptedSlotEndsTheTaskAndReturnsTheRemainder) {
  SplitFixture f;
  Task t = f.create(110, 2);
  EXPECT_EQ(t.EscrowAmount, 231);
  for (const auto& who : {kWorker, kOther}) {
    f.split.ClaimSplitSlot(t.ID, who);
    f.split.SubmitSplitSlot(t.ID, who, "r");
  }
  EXPECT_FALSE(f.split.AcceptSplitSlot(t.ID, kPub, 0).ended);
  SplitStore::Accepted last = f.split.AcceptSplitSlot(t.ID, kPub, 1);
  EXPECT_TRUE(last.ended);
  EXPECT_EQ(last.task.State, "accepted");
  EXPECT_EQ(f.money(kPub), std::make_pair(10000L - 230, 0L));
  EXPECT_EQ(f.treasury(), 10);
  EXPECT_EQ(f.money(kWorker), std::make_pair(1110L, 0L));
}

TEST(SplitTasks, RejectedAndAbandonedSlotsReturnToThePool) {
  SplitFixture f;
  Task t = f.create(1000, 3);
  EXPECT_EQ(errorOf([&] { f.split.ClaimSplitSlot(t.ID, kPub); }),
            "publisher cannot claim own task");
  f.split.ClaimSplitSlot(t.ID, kWorker);
  f.split.SubmitSplitSlot(t.ID, kWorker, "weak");
  SplitSlot r = f.split.RejectSplitSlot(t.ID, kPub, 0, "no");
  EXPECT_EQ(r.State, "rejected");
  EXPECT_EQ(r.Claimant, kWorker);
  EXPECT_EQ(r.DepositAmount, 300);
  EXPECT_EQ(f.money(kWorker), std::make_pair(700L, 0L));  // slashed, credited to nobody
  SplitSlot listed = f.split.ListSplitSlots(t.ID)[0];
  EXPECT_EQ(listed.State, "pending");
  EXPECT_EQ(listed.Claimant, "");
  EXPECT_EQ(listed.Result, "");
  EXPECT_EQ(listed.DepositAmount, 0);
  EXPECT_FALSE(listed.SettledAt.empty());

  EXPECT_EQ(f.split.ClaimSplitSlot(t.ID, kWorker).SlotIdx, 0);  // again, after the rejection
  f.split.SubmitSplitSlot(t.ID, kWorker, "x");
  EXPECT_EQ(errorOf([&] { f.split.AbandonSplitSlot(t.ID, kWorker, 0); }),
            "slot 0 not claimed by " + kWorker);
  f.split.ClaimSplitSlot(t.ID, kOther);
  EXPECT_EQ(f.split.AbandonSplitSlot(t.ID, kOther, 1).State, "abandoned");
  EXPECT_EQ(f.split.ClaimSplitSlot(t.ID, kOther).SlotIdx, 1);
  f.acc.EnsurePeer("did:key:third");
  f.db.st->DB().Exec("UPDATE peers SET shell_balance = 99 WHERE did = 'did:key:third'");
  EXPECT_EQ(errorOf([&] { f.split.ClaimSplitSlot(t.ID, "did:key:third"); }),
            "insufficient credits");
  f.acc.EnsurePeer("did:key:fourth");
  f.db.st->DB().Exec("UPDATE peers SET shell_balance = 1000 WHERE did = 'did:key:fourth'");
  f.split.ClaimSplitSlot(t.ID, "did:key:fourth");
  f.acc.EnsurePeer("did:key:fifth");
  EXPECT_EQ(errorOf([&] { f.split.ClaimSplitSlot(t.ID, "did:key:fifth"); }), "no available slots");
  // A split task is never claimed whole.
  const Task open = f.create(100, 2);
  EXPECT_NE(errorOf([&] { f.tasks.ClaimTask(open.ID, "did:key:fifth"); }).find("split mode"),
            std::string::npos);
}

// Two nodes, each with its own store: the publisher's node and the claimant's node exchange
// signed slot messages; each moves only the credits it holds.
struct TwoNodes {
  Node a, b;
  SplitStore sa{*a.db.st, a.id.DID}, sb{*b.db.st, b.id.DID};
  SplitGossip ga{sa, a.tasks, a.acc, a.id.DID}, gb{sb, b.tasks, b.acc, b.id.DID};
  Task t;

  TwoNodes() {
    a.acc.EnsurePeer(b.id.DID);
    b.acc.EnsurePeer(a.id.DID);
    t = sa.CreateSplitTask(CreateSplitParams{.Publisher = a.id.DID,
                                             .Title = "s",
                                             .PerClaimReward = 1000,
                                             .MaxClaims = 3,
                                             .MinClaims = 1});
    b.tasks.ImportTask(t);
  }
  static splitSlotMsg wire(splitSlotMsg m, const identity::Identity& by) {
    SignSlotMsg(m, by.PrivateKey, by.DID);
    return DecodeSlotMsg(EncodeSlotMsg(m));
  }
  // Delivers m from one node to the other and the reply back; whether m was applied.
  bool send(SplitGossip& to, SplitGossip& back, const identity::Identity& from,
            const identity::Identity& replier, splitSlotMsg m) {
    SplitGossip::Handled h = to.Handle(wire(std::move(m), from));
    if (h.reply) back.Handle(wire(*h.reply, replier));
    return h.applied;
  }
};

TEST(SplitSlotMessages, ASlotIsClaimedDeliveredAndPaidFromAnotherNode) {
  TwoNodes n;
  ASSERT_TRUE(n.send(n.ga, n.gb, n.b.id, n.a.id, n.gb.NewClaim(n.t.ID)));
  ASSERT_TRUE(n.sb.OwnSlot(n.t.ID));
  EXPECT_EQ(n.b.money(), std::make_pair(4700L, 300L));  // the deposit locked on its own node
  EXPECT_EQ(n.sa.ListSplitSlots(n.t.ID)[0].Claimant, n.b.id.DID);
  EXPECT_EQ(n.a.acc.GetPeer(n.b.id.DID).LockedShell, 0);  // nothing locked on the other copy

  SplitSlot mine = n.sb.SubmitSplitSlot(n.t.ID, n.b.id.DID, "work");
  ASSERT_TRUE(
      n.send(n.ga, n.gb, n.b.id, n.a.id,
             {.Action = "submit", .TaskID = n.t.ID, .SlotIdx = mine.SlotIdx, .Result = "work"}));
  EXPECT_EQ(n.sa.ListSplitSlots(n.t.ID)[0].State, "submitted");
  SplitStore::Accepted acc = n.sa.AcceptSplitSlot(n.t.ID, n.a.id.DID, 0);
  splitSlotMsg accepted{.Action = "accepted", .TaskID = n.t.ID, .Slot = acc.slot};
  ASSERT_TRUE(n.send(n.gb, n.ga, n.a.id, n.b.id, accepted));
  EXPECT_EQ(n.b.money(), std::make_pair(6000L, 0L));           // P paid, deposit back
  EXPECT_FALSE(n.send(n.gb, n.ga, n.a.id, n.b.id, accepted));  // once
  EXPECT_EQ(n.b.money(), std::make_pair(6000L, 0L));
  EXPECT_EQ(n.a.money(), std::make_pair(5000L - 3150, 3150L - 1050));
}

TEST(SplitSlotMessages, ForgedRepeatedAndAlteredMessagesChangeNothing) {
  TwoNodes n;
  const identity::Identity stranger = identity::Generate();
  n.a.acc.EnsurePeer(stranger.DID);
  ASSERT_TRUE(n.send(n.ga, n.gb, n.b.id, n.a.id, n.gb.NewClaim(n.t.ID)));
  const auto slots_before = n.sa.ListSplitSlots(n.t.ID);
  const auto b_before = n.b.money();

  // A claim in b's name signed by another key.
  splitSlotMsg forged = TwoNodes::wire(n.gb.NewClaim(n.t.ID), stranger);
  forged.Sender = n.b.id.DID;
  EXPECT_NE(n.ga.Handle(forged).why.find("signature verification failed"), std::string::npos);
  // The same claimant twice.
  EXPECT_EQ(n.ga.Handle(TwoNodes::wire(n.gb.NewClaim(n.t.ID), n.b.id)).why,
            "claimant already holds a slot on this task");
  // A stranger delivering or abandoning b's slot.
  EXPECT_EQ(
      n.ga.Handle(TwoNodes::wire({.Action = "submit", .TaskID = n.t.ID, .SlotIdx = 0}, stranger))
          .why,
      "no claimed slot for this claimant");
  EXPECT_NE(
      n.ga.Handle(TwoNodes::wire({.Action = "abandon", .TaskID = n.t.ID, .SlotIdx = 0}, stranger))
          .why.find("not claimed by"),
      std::string::npos);
  // A signed body altered after signing.
  splitSlotMsg altered =
      TwoNodes::wire({.Action = "abandon", .TaskID = n.t.ID, .SlotIdx = 0}, n.b.id);
  altered.SlotIdx = 1;
  EXPECT_NE(n.ga.Handle(altered).why.find("signature verification failed"), std::string::npos);
  EXPECT_EQ(n.sa.ListSplitSlots(n.t.ID).size(), slots_before.size());
  EXPECT_EQ(n.sa.ListSplitSlots(n.t.ID)[0].State, "claimed");

  // Towards the claimant: a settlement from a stranger, a changed per-claim reward, and a slot
  // this node never asked for.
  SplitSlot own = *n.sb.OwnSlot(n.t.ID);
  n.sb.SubmitSplitSlot(n.t.ID, n.b.id.DID, "w");
  EXPECT_EQ(
      n.gb.Handle(TwoNodes::wire({.Action = "accepted", .TaskID = n.t.ID, .Slot = own}, stranger))
          .why,
      "sender is not the publisher");
  SplitSlot other = own;
  other.ID = "another-slot";
  other.SlotIdx = 1;
  splitSlotMsg claim = n.gb.NewClaim(n.t.ID);
  SplitGossip::Handled richer = n.gb.Handle(TwoNodes::wire({.Action = "claimed",
                                                            .TaskID = n.t.ID,
                                                            .Slot = other,
                                                            .SlotIdx = 1,
                                                            .Nonce = claim.Nonce,
                                                            .PerClaimReward = 5000,
                                                            .MaxClaims = 3},
                                                           n.a.id));
  EXPECT_FALSE(richer.applied);
  ASSERT_TRUE(richer.reply);
  EXPECT_EQ(richer.reply->Action, "abandon");  // handed back to the publisher
  SplitGossip::Handled unasked = n.gb.Handle(TwoNodes::wire({.Action = "claimed",
                                                             .TaskID = n.t.ID,
                                                             .Slot = other,
                                                             .SlotIdx = 1,
                                                             .Nonce = "old",
                                                             .PerClaimReward = 1000,
                                                             .MaxClaims = 3},
                                                            n.a.id));
  EXPECT_EQ(unasked.why, "answers no claim of this node");
  EXPECT_EQ(n.b.money(), b_before);
  EXPECT_EQ(n.sb.OwnSlot(n.t.ID)->ID, own.ID);
}

TEST(SplitSlotMessages, DecoderRefusesMalformedInputWithoutCrashing) {
  const std::string good = EncodeSlotMsg(
      {.Action = "claimed", .TaskID = "t", .Slot = SplitSlot{.ID = "s", .State = "claimed"}});
  EXPECT_EQ(DecodeSlotMsg(good).Slot->ID, "s");
  for (const std::string bad :
       {"", "[]", "{}", R"({"slot_action":1})", R"({"slot_action":"claim","slot_idx":"0"})",
        R"({"slot_action":"claim","slot_idx":18446744073709551615})",
        R"({"slot_action":"claim","slot":[]})", R"({"slot_action":"claim","slot":{"id":3}})",
        R"({"slot_action":"claim","per_claim_reward":1.5})"}) {
    EXPECT_THROW(DecodeSlotMsg(bad), Error) << bad;
  }
  // Every prefix and every single-byte change of a good message decodes or throws our error.
  for (size_t i = 0; i < good.size(); ++i) {
    try {
      DecodeSlotMsg(good.substr(0, i));
    } catch (const Error&) {
    }
    for (char c : {'"', '{', '9', '\0', '\xff'}) {
      std::string m = good;
      m[i] = c;
      try {
        DecodeSlotMsg(m);
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace velk::tasks::testing
