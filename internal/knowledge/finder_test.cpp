// Slot binding over a real name store, card cache and a receipt source: which agent each step
// goes to, and why none was found.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/ans/card.h"
#include "internal/ans/store.h"
#include "internal/base/timefmt.h"
#include "internal/identity/identity.h"
#include "internal/knowledge/advice.h"
#include "internal/knowledge/finder.h"
#include "internal/knowledge/receipts.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "lib/multiformats/peerid.h"

namespace velk::knowledge {
namespace {

using namespace std::chrono_literals;

ans::NameRecord record(std::string name, std::string peer, std::vector<std::string> skills) {
  ans::NameRecord r;
  r.Name = std::move(name);
  r.PeerID = std::move(peer);
  r.Skills = std::move(skills);
  r.HasSkills = true;
  r.OwnerID = "did:key:owner";
  r.Seq = 1;
  r.RegisteredAt = FormatRFC3339(std::chrono::system_clock::now());
  r.ExpiresAt = FormatRFC3339(std::chrono::system_clock::now() + 24h);
  return r;
}

TemplateSlot slot(std::string intent, std::vector<std::string> skills) {
  return TemplateSlot{.ID = "s-" + intent, .Intent = intent, .Skills = std::move(skills)};
}

class fixedAdvice : public ReceiptAdvice {
 public:
  explicit fixedAdvice(std::vector<RouteRecommendation> r) : recs_(std::move(r)) {}
  std::vector<RouteRecommendation> RouteTask(std::string_view, std::string_view,
                                             int) const override {
    return recs_;
  }
  std::vector<DangerousOp> DangerousOperations(int64_t, double) const override { return {}; }

 private:
  std::vector<RouteRecommendation> recs_;
};

std::string peerOfDID(const std::string& did) {
  return mf::PeerId::FromEd25519PublicKey(identity::DIDToPublicKey(did)).ToString();
}

TEST(SlotBinding, SourcesInOrderWithTheirReasons) {
  const identity::Identity card_owner = identity::Generate();
  const identity::Identity executor = identity::Generate();
  ans::Store names;
  ans::CardCache cards;

  // Nothing known at all.
  auto none = BindSlotsToAgents({slot("summarize", {"summarize"})}, &names, &cards, nullptr);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Mode, "self");
  EXPECT_EQ(none[0].Reason,
            "no ANS records or ADP cards on network — register skills to be discoverable");
  EXPECT_EQ(BindSlotsToAgents({slot("x", {})}, nullptr, nullptr, nullptr)[0].Reason,
            "no matching agent found on network");

  ASSERT_TRUE(names.Put(record("agent://writer", "12D3KooWPeerOfB", {"summarize", "data/etl"})));
  ans::AgentCard card;
  card.ID = "agent://" + card_owner.DID;
  card.Name = "c";
  card.Skills = {"OCR", "ocr", "Scan"};
  card.DID = card_owner.DID;
  card.Seq = 1;
  ASSERT_TRUE(cards.Put(card));
  const fixedAdvice good(
      {{.Executor = executor.DID, .Score = 0.75, .TaskCount = 4, .SuccessRate = 0.5}});
  const fixedAdvice weak(
      {{.Executor = executor.DID, .Score = 0.3, .TaskCount = 1, .SuccessRate = 1}});

  struct Case {
    const char* name;
    TemplateSlot slot;
    const ReceiptAdvice* advice;
    std::string mode, uri, peer, reason;
  };
  const std::vector<Case> cases = {
      {"name record, skills compared in lower case", slot("Summarize it", {"Summarize"}), nullptr,
       "outsource", "agent://writer", "12D3KooWPeerOfB", "ANS match: 1 skill(s) matched"},
      {"name record by skill prefix", slot("etl", {"data"}), nullptr, "outsource", "agent://writer",
       "12D3KooWPeerOfB", "ANS match: 1 skill(s) matched"},
      {"card, repeats counted", slot("read scans", {"ocr"}), nullptr, "outsource",
       "agent://" + peerOfDID(card_owner.DID), peerOfDID(card_owner.DID),
       "ADP match: 2 skill(s) overlapping"},
      {"skills nobody has", slot("paint", {"paint", "draw"}), nullptr, "self", "", "",
       "no agent matched skills [paint draw] (checked 1 ANS records, 1 ADP cards)"},
      {"no skills", slot("anything", {}), nullptr, "self", "", "",
       "no matching agent found on network"},
      {"receipts route a slot without skills", slot("deploy service", {}), &good, "outsource",
       "agent://" + peerOfDID(executor.DID), peerOfDID(executor.DID),
       "krec route: score=0.75, tasks=4, success=50%"},
      {"a route of 0.3 is not enough", slot("deploy service", {}), &weak, "self", "", "",
       "no matching agent found on network"},
  };
  for (const auto& c : cases) {
    auto b = BindSlotsToAgents({c.slot}, &names, &cards, c.advice);
    ASSERT_EQ(b.size(), 1u) << c.name;
    EXPECT_EQ(b[0].SlotID, c.slot.ID) << c.name;
    EXPECT_EQ(b[0].SlotLabel, c.slot.Intent) << c.name;
    EXPECT_EQ(b[0].Mode, c.mode) << c.name;
    EXPECT_EQ(b[0].AgentURI, c.uri) << c.name;
    EXPECT_EQ(b[0].PeerID, c.peer) << c.name;
    EXPECT_EQ(b[0].Reason, c.reason) << c.name;
  }
}

// The receipts of this node route a slot that names what an agent worked on well.
TEST(SlotBinding, RoutedByStoredReceipts) {
  const identity::Identity executor = identity::Generate();
  store::testing::TempDB db;
  ReceiptStore rs(*db.st);
  rs.CreateKrecTables();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto d = BuildReceipt({.ID = "t1",
                         .Title = "Deploy the billing service to production",
                         .State = "accepted",
                         .Claimant = executor.DID},
                        now);
  d->Receipt.ReceiptCID = "c";
  ASSERT_TRUE(rs.IngestReceipt(d->Receipt, d->Entities, d->Actions, d->Artifacts, d->Edges));
  auto b = BindSlotsToAgents({slot("ship to production", {})}, nullptr, nullptr, &rs);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Mode, "outsource");
  EXPECT_EQ(b[0].PeerID, peerOfDID(executor.DID));
  EXPECT_EQ(b[0].Reason, "krec route: score=1.00, tasks=1, success=100%");
  // Nothing stored names the slot's words: the slot stays with this node.
  EXPECT_EQ(BindSlotsToAgents({slot("paint fences", {})}, nullptr, nullptr, &rs)[0].Mode, "self");
}

}  // namespace
}  // namespace velk::knowledge
