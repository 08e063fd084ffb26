// Contribution receipts: their CID, signatures, refusals, and the payout splits derived from
// them, with the worked shares.
#include "internal/tasks/receipts.h"

#include <gtest/gtest.h>

#include "internal/tasks/test_util.h"

namespace velk::tasks {
namespace {

using namespace testing;

ContributionReceipt receipt(std::string did, int64_t weight, std::string seat = "") {
  return ContributionReceipt{.TaskID = "task-1",
                             .BlackboardID = "task-1",
                             .ContributorDID = std::move(did),
                             .SeatRole = std::move(seat),
                             .UnitsPosted = 4,
                             .UnitsAccepted = 2,
                             .WeightBPS = weight};
}

TEST(ContributionReceipts, CIDSignaturesAndRefusals) {
  ContributionReceipt a = receipt("did:key:a", 1000);
  const std::string cid = ReceiptCID(a);
  EXPECT_EQ(cid.size(), 64u);
  EXPECT_EQ(ReceiptCID(a), cid);
  ContributionReceipt b = a;
  b.CreatedAt = "2026-01-01T00:00:00Z";
  b.Signatures = {"x"};
  EXPECT_EQ(ReceiptCID(b), cid);
  b = a;
  b.WeightMethod = "m";
  EXPECT_NE(ReceiptCID(b), cid);
  // Fields that would shift across the separator collide no more: they are refused.
  ContributionReceipt c1 = a, c2 = a;
  c1.SeatRole = "x|1";
  c2.ContributorDID = "did:key:a|x";
  EXPECT_THROW(ReceiptCID(c1), Error);
  EXPECT_THROW(ReceiptCID(c2), Error);

  TempDB db;
  identity::Identity one = identity::Generate(), two = identity::Generate();
  SignReceipt(a, one.DID, one.PrivateKey);
  SignReceipt(a, one.DID, one.PrivateKey);
  EXPECT_EQ(a.Signatures.size(), 1u);
  SignReceipt(a, two.DID, two.PrivateKey);
  EXPECT_EQ(a.Signatures.size(), 2u);
  AddContributionReceipt(*db.st, a);
  AddContributionReceipt(*db.st, a);  // same CID: one row
  auto stored = GetContributionReceipts(*db.st, "task-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].CID, cid);
  EXPECT_EQ(stored[0].Signatures, a.Signatures);

  struct Case {
    std::string name;
    std::function<void(ContributionReceipt&)> change;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"accepted above posted", [](auto& r) { r.UnitsAccepted = 5; },
            "receipt: units_accepted (5) > units_posted (4) is structurally impossible"},
           {"weight", [](auto& r) { r.WeightBPS = 7001; },
            "receipt: weight_bps 7001 out of range [0, 7000]"},
           {"integration", [](auto& r) { r.IntegrationAction = 10001; },
            "receipt: integration_action 10001 exceeds plausibility cap 10000"},
           {"negative", [](auto& r) { r.EvidenceCitedDownstream = -1; },
            "receipt: counts must be non-negative"},
           {"no task", [](auto& r) { r.TaskID.clear(); },
            "receipt: task_id, blackboard_id, contributor_did required"},
           {"forged cid", [](auto& r) { r.CID = std::string(64, 'a'); },
            "receipt: cid does not match its fields"},
           {"separator", [](auto& r) { r.WeightMethod = "a|b"; },
            "receipt: fields must not contain '|'"},
           {"changed after signing",
            [&](auto& r) {
              SignReceipt(r, one.DID, one.PrivateKey), r.WeightBPS = 7000, r.CID.clear();
            },
            "receipt: signature does not verify"},
           {"signature of another DID",
            [&](auto& r) {
              SignReceipt(r, one.DID, one.PrivateKey);
              r.Signatures[0] = two.DID + r.Signatures[0].substr(one.DID.size());
            },
            "receipt: signature does not verify"},
       }) {
    ContributionReceipt r = receipt("did:key:b", 500);
    c.change(r);
    std::string got;
    try {
      AddContributionReceipt(*db.st, r);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(GetContributionReceipts(*db.st, "task-1").size(), 1u);
  ContributionReceipt top = receipt("did:key:c", 7000);
  top.IntegrationAction = 10000;
  AddContributionReceipt(*db.st, top);
  EXPECT_EQ(GetContributionReceipts(*db.st, "task-1")[0].ContributorDID, "did:key:c");
}

TEST(ContributionReceipts, DerivedSplitsFollowTheWeights) {
  using Shares = std::vector<std::tuple<std::string, std::string, int64_t>>;  // did, role, bps
  struct Case {
    std::string name;
    std::vector<ContributionReceipt> receipts;
    Shares want;
  };
  for (const auto& c : std::vector<Case>{
           {"weights with a seat",
            {receipt("A", 3000, "R"), receipt("B", 1000), receipt("C", 0)},
            {{"A", "R", 5250}, {"B", "contributor", 1750}, {"C", "primary_claimant", 3000}}},
           {"rounding to the largest",
            {receipt("A", 1), receipt("B", 1), receipt("D", 1)},
            {{"A", "contributor", 2333},
             {"B", "contributor", 2333},
             {"C", "primary_claimant", 3001},
             {"D", "contributor", 2333}}},
           {"no receipts", {}, {{"C", "primary_claimant", 10000}}},
           {"claimant alone", {receipt("C", 5000)}, {{"C", "primary_claimant", 10000}}},
           {"two halves",
            {receipt("X", 3500), receipt("Y", 3500)},
            {{"C", "primary_claimant", 3000},
             {"X", "contributor", 3500},
             {"Y", "contributor", 3500}}},
           {"nine parts",
            {receipt("X", 4), receipt("Y", 4), receipt("Z", 1)},
            {{"C", "primary_claimant", 3000},
             {"X", "contributor", 3112},
             {"Y", "contributor", 3111},
             {"Z", "contributor", 777}}},
           {"two receipts of one contributor",
            {receipt("P", 1000, "P1"), receipt("P", 3000, "Q1")},
            {{"C", "primary_claimant", 3000}, {"P", "P1", 7000}}},
       }) {
    TempDB db;
    auto splits = DeriveAndCommitSplits(*db.st, "task-1", "C", c.receipts);
    Shares got;
    for (const auto& s : splits) got.emplace_back(s.AgentDID, s.Role, s.ShareBps);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(db.st->DB().QueryRow("SELECT SUM(share_bps) FROM payout_splits")->Int(0), 10000)
        << c.name;
  }
}

}  // namespace
}  // namespace velk::tasks
