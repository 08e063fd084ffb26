#include <gtest/gtest.h>

#include <filesystem>

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/store/store.h"

namespace velk::credits {
namespace {

using testing::TempDB;

// Signatures here are the text "ok:" + did; the checks of real JWS live with the gossip.
void fakeCheck(std::string_view did, std::string_view, std::string_view sig) {
  if (sig != "ok:" + std::string(did)) throw Error("bad signature");
}

std::string payload(int64_t amount) { return LedgerJSON({{"amount", amount}, {"reason", "<&>"}}); }

TEST(Ledger, IDIsTheHashOfItsFourParts) {
  const std::string id = ComputeEventID("0", "genesis", "{}", 1700000000000);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(ComputeEventID("0", "genesis", "{}", 1700000000000), id);
  for (const auto& other : {ComputeEventID("1", "genesis", "{}", 1700000000000),
                            ComputeEventID("0", "genesiS", "{}", 1700000000000),
                            ComputeEventID("0", "genesis", "{ }", 1700000000000),
                            ComputeEventID("0", "genesis", "{}", 1700000000001)}) {
    EXPECT_NE(other, id);
  }
  // sha256("a|b|c|1")
  EXPECT_EQ(ComputeEventID("a", "b", "c", 1),
            "4128761d4504d08c6bf2197fd092e345ffeabd124bfea6e96c0b823b992c5206");
  EXPECT_EQ(payload(5), R"({"amount":5,"reason":"\u003c\u0026\u003e"})");
}

TEST(Ledger, ChainGrowsFromGenesisAndReplays) {
  TempDB db;
  EventLedger l(*db.st);
  EventNode g = l.InitEventChain("did:key:zA", "ok:did:key:zA");
  EXPECT_EQ(g.Seq, 0);
  EXPECT_EQ(g.PrevID, "0");
  auto chain = l.GetEventChain("did:key:zA");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->EventCount, 1);
  EXPECT_TRUE(chain->IsLocal);
  EXPECT_EQ(chain->TotalBytes, static_cast<int64_t>(g.Payload.size()));
  EXPECT_EQ(l.InitEventChain("did:key:zA", "").ID, g.ID) << "a second start appends nothing";

  struct Step {
    std::string type;
    int64_t amount;
    int64_t want;  // the replayed balance after the step
  };
  for (const auto& s : std::vector<Step>{{"earn", 5000, 5000},
                                         {"transfer_out", 300, 4700},
                                         {"transfer_in", 50, 4750},
                                         {"service_charge", 25, 4725},
                                         {"escrow_lock", 100, 4625},
                                         {"escrow_refund", 100, 4725},
                                         {"unknown", 999, 4725}}) {
    EventNode n = l.AppendEvent("did:key:zA", s.type, payload(s.amount), "ok:did:key:zA");
    EXPECT_EQ(n.ID, ComputeEventID(n.PrevID, n.EventType, n.Payload, n.Timestamp));
    EXPECT_EQ(l.ReplayBalance("did:key:zA"), s.want) << s.type;
  }
  // A first entry with an amount counts too.
  l.AppendEvent("did:key:zB", "earn", payload(7), "");
  EXPECT_EQ(l.ReplayBalance("did:key:zB"), 7);
  // From a checkpoint on.
  auto all = l.GetEventsSince("did:key:zA", -1, 100);
  l.InsertCheckpoint(
      {.ChainDID = "did:key:zA", .AtSeq = all[2].Seq, .AtID = all[2].ID, .Balance = 1000});
  EXPECT_EQ(l.ReplayBalance("did:key:zA"), 1000 + 50 - 25 - 100 + 100);
}

TEST(Ledger, ReplayRefusesMoreThanItsCap) {
  TempDB db;
  EventLedger l(*db.st);
  auto tx = db.st->DB().Begin();
  for (int i = 0; i <= EventLedger::kReplayLimit; i++) {
    tx.Exec(
        "INSERT INTO event_nodes (id, chain_did, seq, prev_id, event_type, payload, "
        "signature, timestamp) VALUES (?, 'did:key:zC', ?, 'x', 'earn', '{\"amount\":1}', '', 0)",
        std::to_string(i), i);
  }
  tx.Commit();
  EXPECT_THROW(l.ReplayBalance("did:key:zC"), Error);
}

// Entries of one chain as another node wrote them, imported here with every check.
TEST(Ledger, ImportChecksIDsLinksAndSignatures) {
  TempDB src_db, db;
  EventLedger src(*src_db.st), l(*db.st);
  src.InitEventChain("did:key:zA", "ok:did:key:zA");
  for (int i = 1; i <= 4; i++) src.AppendEvent("did:key:zA", "earn", payload(i), "ok:did:key:zA");
  auto chain = src.GetEventsSince("did:key:zA", -1, 100);
  ASSERT_EQ(chain.size(), 5u);

  auto tampered = [&](auto change) {
    auto c = chain;
    change(c);
    return c;
  };
  struct Case {
    std::string name;
    std::vector<EventNode> entries;
  };
  const std::vector<Case> bad = {
      {"amount changed", tampered([](auto& c) { c[2].Payload = payload(999); })},
      {"id recomputed after change", tampered([](auto& c) {
         c[2].Payload = payload(999);
         c[2].ID = ComputeEventID(c[2].PrevID, c[2].EventType, c[2].Payload, c[2].Timestamp);
       })},
      {"signed by someone else", tampered([](auto& c) { c[1].Signature = "ok:did:key:zM"; })},
      {"gap", std::vector<EventNode>{chain[0], chain[2]}},
      {"other chain", tampered([](auto& c) { c[1].ChainDID = "did:key:zM"; })},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(l.ImportEvents("did:key:zA", c.entries, fakeCheck), Error);
    EXPECT_FALSE(l.GetEventChain("did:key:zA")) << "a refused import wrote a chain";
  }
  // Out of order, in two parts with overlap: only new entries count, the head is the newest.
  EXPECT_EQ(l.ImportEvents("did:key:zA", {chain[1], chain[0], chain[2]}, fakeCheck), 3);
  EXPECT_EQ(l.ImportEvents("did:key:zA", {chain[4], chain[2], chain[3]}, fakeCheck), 2);
  auto got = l.GetEventChain("did:key:zA");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->HeadID, chain[4].ID);
  EXPECT_EQ(got->HeadSeq, 4);
  EXPECT_EQ(got->EventCount, 5);
  EXPECT_FALSE(got->IsLocal);
  EXPECT_EQ(l.ImportEvents("did:key:zA", {chain[3]}, fakeCheck), 0);
  EXPECT_EQ(l.GetEventChain("did:key:zA")->EventCount, 5);
  EXPECT_EQ(l.ReplayBalance("did:key:zA"), src.ReplayBalance("did:key:zA"));
}

}  // namespace
}  // namespace velk::credits
