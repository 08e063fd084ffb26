// Contribution receipts carried in task messages: the wire form, what a receiving node stores,
// and a fuzz run over the task message decoder and receive side.
#include <gtest/gtest.h>

#include <random>

#include "internal/tasks/gossip.h"
#include "internal/tasks/receipts.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks::testing {
namespace {

struct Carried {
  Node rx;
  identity::Identity pub = identity::Generate(), worker = identity::Generate();
  identity::Identity stranger = identity::Generate();
  Task t;

  Carried() {
    for (const auto& d : {pub.DID, worker.DID}) rx.acc.EnsurePeer(d);
    t = Task{.ID = "0f0e0d0c-0b0a-4000-8000-000000000001",
             .Title = "collab",
             .Publisher = pub.DID,
             .Claimant = worker.DID,
             .Reward = 1000,
             .Tier = "micro",
             .Mode = "simple",
             .State = "claimed",
             .EscrowAmount = 1050,
             .CreatedAt = "2026-01-01T00:00:00Z",
             .LamportClock = 2};
    rx.tasks.ImportTask(t);
  }
  ContributionReceipt receipt(const std::string& contributor, int64_t weight) const {
    return ContributionReceipt{.TaskID = t.ID,
                               .BlackboardID = t.ID,
                               .ContributorDID = contributor,
                               .UnitsPosted = 3,
                               .UnitsAccepted = 2,
                               .WeightBPS = weight,
                               .WeightMethod = "units"};
  }
  taskGossipMsg submitted(std::vector<ContributionReceipt> receipts) const {
    Task s = t;
    s.State = "submitted";
    s.LamportClock = 3;
    taskGossipMsg m{.Action = "submitted",
                    .Task = s,
                    .PayoutSplits = {PayoutSplit{.TaskID = t.ID,
                                                 .AgentDID = worker.DID,
                                                 .Role = "primary_claimant",
                                                 .ShareBps = 10000,
                                                 .Committed = true}},
                    .ContributionReceipts = std::move(receipts)};
    Sign(m, worker.PrivateKey, worker.DID);
    return m;
  }
};

TEST(ReceiptsInTaskMessages, OnlyReceiptsThatCheckOutAreStored) {
  Carried c;
  ContributionReceipt good = c.receipt("did:key:contributor-a", 4000);
  SignReceipt(good, c.worker.DID, c.worker.PrivateKey);
  ContributionReceipt wrong_cid = c.receipt("did:key:contributor-b", 3000);
  SignReceipt(wrong_cid, c.worker.DID, c.worker.PrivateKey);
  wrong_cid.WeightBPS = 7000;  // changed after its CID was taken
  ContributionReceipt forged_sig = c.receipt("did:key:contributor-c", 1000);
  SignReceipt(forged_sig, c.worker.DID, c.stranger.PrivateKey);
  ContributionReceipt strangers = c.receipt("did:key:contributor-d", 1000);
  SignReceipt(strangers, c.stranger.DID, c.stranger.PrivateKey);
  ContributionReceipt other_task = c.receipt("did:key:contributor-e", 1000);
  other_task.TaskID = "another";
  SignReceipt(other_task, c.worker.DID, c.worker.PrivateKey);
  ContributionReceipt bar = c.receipt("did:key:contributor-f", 1000);
  bar.WeightMethod = "units|x";

  const taskGossipMsg m = c.submitted({good, wrong_cid, forged_sig, strangers, other_task, bar});
  const taskGossipMsg wire = Decode(Encode(m));
  ASSERT_EQ(wire.ContributionReceipts.size(), 6u);
  EXPECT_EQ(ToJSON(wire.ContributionReceipts[0]), ToJSON(good));
  EXPECT_EQ(c.rx.gossip.Handle(wire), Outcome::kApplied);
  auto stored = GetContributionReceipts(*c.rx.db.st, c.t.ID);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].CID, ReceiptCID(good));
  EXPECT_EQ(stored[0].Signatures, good.Signatures);

  // The message's signature covers its receipts: one changed on the way is refused whole.
  Carried d;
  taskGossipMsg tampered = d.submitted({good});
  ContributionReceipt heavier = d.receipt("did:key:contributor-a", 7000);
  SignReceipt(heavier, d.worker.DID, d.worker.PrivateKey);
  tampered.ContributionReceipts = {heavier};
  EXPECT_EQ(d.rx.gossip.Handle(Decode(Encode(tampered))), Outcome::kRefused);
  EXPECT_TRUE(GetContributionReceipts(*d.rx.db.st, d.t.ID).empty());
}

// Random changes to a signed task message carrying splits and receipts: the decoder refuses
// or reads them, the receive side never crashes, and no account changes.
TEST(ReceiptsInTaskMessages, FuzzedMessagesNeverCrashOrMoveCredits) {
  Carried c;
  ContributionReceipt good = c.receipt("did:key:contributor-a", 4000);
  SignReceipt(good, c.worker.DID, c.worker.PrivateKey);
  const std::string seed = Encode(c.submitted({good, c.receipt("did:key:b", 7001)}));
  auto total = [&] {
    return c.rx.db.st->DB().QueryRow("SELECT SUM(shell_balance + locked_shell) FROM peers")->Int(0);
  };
  const int64_t sum = total();
  std::mt19937 rng(20261216);
  const std::string alphabet = "{}[]\":,0123456789-.eE truenullfalse\\u|:";
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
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
      c.rx.gossip.Handle(msg);
      // Signed afresh, the changed message reaches the receive side's checks beyond the
      // signature.
      Sign(msg, c.worker.PrivateKey, c.worker.DID);
      c.rx.gossip.Handle(msg);
    } catch (const std::exception&) {
    }
  }
  EXPECT_GT(decoded, 0);
  EXPECT_EQ(total(), sum);
  for (const auto& r : GetContributionReceipts(*c.rx.db.st, c.t.ID)) {
    EXPECT_EQ(r.CID, ReceiptCID(r));
  }
}

}  // namespace
}  // namespace velk::tasks::testing
