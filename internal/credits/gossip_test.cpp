#include "internal/credits/gossip.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/credits/testutil.h"
#include "internal/identity/identity.h"
#include "jws/jws.h"

namespace velk::credits {
namespace {

using testing::TempDB;

int64_t balanceOr0(Accounts& a, const std::string& did) {
  auto p = a.FindPeer(did);
  return p ? p->ShellBalance : 0;
}

int64_t rows(store::Store& st) {
  return st.DB()
      .QueryRow(
          "SELECT (SELECT COUNT(*) FROM credit_events) + (SELECT COUNT(*) FROM "
          "peers) + (SELECT COUNT(*) FROM event_nodes)")
      ->Int(0);
}

creditGossipMsg signedBy(const identity::Identity& key, creditGossipMsg m, std::string kid = "") {
  if (kid.empty()) kid = key.DID;
  m.Signature = jws::Sign(key.PrivateKey, kid, SignedContent(m));
  return m;
}

// One receiving node with its own store; what it logs is kept.
struct Node {
  TempDB db;
  identity::Identity id = identity::Generate();
  Accounts accounts{*db.st};
  EventLedger ledger{*db.st};
  std::vector<std::string> published;
  CreditGossip gossip{CreditGossip::Deps{
      .accounts = &accounts,
      .ledger = &ledger,
      .identity = &id,
      .publish = [this](const std::string&, const std::string& d) { published.push_back(d); },
  }};
};

class Lines {
 public:
  Lines() {
    log::SetSink([this](std::string_view l, bool) { lines_.emplace_back(l); });
  }
  ~Lines() { log::SetSink(nullptr); }
  bool Has(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

TEST(CreditGossip, WireFormAndSignedContent) {
  creditGossipMsg m{.Action = "transfer",
                    .From = "did:key:zA",
                    .To = "did:key:zB",
                    .Amount = 100,
                    .EventID = "e1",
                    .Timestamp = "t",
                    .Sender = "did:key:zA"};
  EXPECT_EQ(EncodeMsg(m),
            R"({"action":"transfer","from":"did:key:zA","to":"did:key:zB","amount":100,)"
            R"("event_id":"e1","timestamp":"t","sender":"did:key:zA"})");
  EXPECT_EQ(SignedContent(m),
            R"({"action":"transfer","amount":100,"event_id":"e1","from":"did:key:zA",)"
            R"("reason":"","sender":"did:key:zA","timestamp":"t","to":"did:key:zB"})");
  EXPECT_EQ(DecodeMsg(EncodeMsg(m)).EventID, "e1");
  EXPECT_EQ(ExpectedSigner(m), "did:key:zA");
  m.Action = "service_charge";
  EXPECT_EQ(ExpectedSigner(m), "did:key:zB");
}

// Anything a peer can put on the topic: only a valid message signed by the payer and addressed
// to this node moves its account, and only once.
TEST(CreditGossip, HostileMessagesChangeNothing) {
  Node b;
  identity::Identity a = identity::Generate(), m = identity::Generate();
  b.accounts.EnsureLocalPeer(b.id.DID);
  const creditGossipMsg base{.Action = "transfer",
                             .From = a.DID,
                             .To = b.id.DID,
                             .Amount = 300,
                             .Reason = "hi",
                             .EventID = "ev-1",
                             .Timestamp = "2026-01-01T00:00:00Z",
                             .Sender = a.DID};
  auto with = [&](auto change) {
    creditGossipMsg x = signedBy(a, base);
    change(x);
    return x;
  };
  struct Case {
    std::string name;
    creditGossipMsg msg;
  };
  const std::vector<Case> cases = {
      {"unsigned", base},
      {"tampered amount", with([](auto& x) { x.Amount = 300000; })},
      {"tampered reason", with([](auto& x) { x.Reason = "other"; })},
      {"tampered timestamp", with([](auto& x) { x.Timestamp = "2027-01-01T00:00:00Z"; })},
      {"tampered sender", with([&](auto& x) { x.Sender = m.DID; })},
      {"tampered event id", with([](auto& x) { x.EventID = "ev-2"; })},
      {"redirected", with([&](auto& x) { x.To = m.DID; })},
      {"other key, own kid", signedBy(m, base)},
      {"other key, payer's kid", signedBy(m, base, a.DID)},
      {"signature of another message", with([&](auto& x) {
         creditGossipMsg y = base;
         y.Amount = 100;
         x.Signature = signedBy(a, y).Signature;
       })},
      {"empty event id", signedBy(a, with([](auto& x) { x.EventID = ""; }))},
      {"zero amount", signedBy(a, with([](auto& x) { x.Amount = 0; }))},
      {"negative amount", signedBy(a, with([](auto& x) { x.Amount = -500; }))},
      {"above maximum", signedBy(a, with([](auto& x) { x.Amount = 2000000; }))},
      {"unknown action", signedBy(a, with([](auto& x) { x.Action = "Transfer"; }))},
      {"charge signed by the payer", signedBy(b.id, with([&](auto& x) {
                                                x.Action = "service_charge";
                                                x.From = b.id.DID;
                                                x.To = a.DID;
                                              }))},
      {"charge without an open call", signedBy(a, with([&](auto& x) {
                                                 x.Action = "service_charge";
                                                 x.From = b.id.DID;
                                                 x.To = a.DID;
                                               }))},
      {"charge signed by the sender only", signedBy(m, with([&](auto& x) {
                                                      x.Action = "service_charge";
                                                      x.From = b.id.DID;
                                                      x.To = a.DID;
                                                      x.Sender = m.DID;
                                                    }))},
      {"refund signed by the receiver", signedBy(b.id, with([&](auto& x) {
                                                   x.Action = "service_refund";
                                                   x.Sender = b.id.DID;
                                                 }))},
      {"own transfer sent back", signedBy(b.id, with([&](auto& x) {
                                            x.From = b.id.DID;
                                            x.To = a.DID;
                                            x.Sender = b.id.DID;
                                          }))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before_rows = rows(*b.db.st);
    b.gossip.handleCreditGossipMsg(c.msg);
    EXPECT_EQ(balanceOr0(b.accounts, b.id.DID), 5000);
    EXPECT_EQ(rows(*b.db.st), before_rows);
  }
  for (std::string junk : {"", "{", "[]", "null", R"({"amount":"100"})", R"({"action":7})"}) {
    b.gossip.OnGossip(junk);
  }
  EXPECT_EQ(balanceOr0(b.accounts, b.id.DID), 5000);

  // The valid message, delivered three times: credited once, one ledger entry.
  Lines lines;
  for (int i = 0; i < 3; i++) b.gossip.OnGossip(EncodeMsg(signedBy(a, base)));
  EXPECT_EQ(balanceOr0(b.accounts, b.id.DID), 5300);
  EXPECT_TRUE(lines.Has("[credits] ✓ signature verified from " + Short(a.DID)));
  EXPECT_TRUE(lines.Has("[credits] received 300🔐 from " + Short(a.DID)));
  auto entries = b.ledger.GetEventsSince(b.id.DID, -1, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].EventType, "transfer_in");
  EXPECT_NO_THROW(VerifyByDID(b.id.DID, entries[0].Payload, entries[0].Signature));
}

TEST(CreditGossip, ServiceChargeAndRefundOnce) {
  Node b;
  CreditGossip::Deps deps{.accounts = &b.accounts, .ledger = &b.ledger, .identity = &b.id};
  deps.authorize_charge = [](const creditGossipMsg& m) { return m.Reason == "svc:call"; };
  CreditGossip gossip(deps);
  identity::Identity owner = identity::Generate();
  b.accounts.EnsureLocalPeer(b.id.DID);
  creditGossipMsg charge{.Action = "service_charge",
                         .From = b.id.DID,
                         .To = owner.DID,
                         .Amount = 40,
                         .Reason = "svc:call",
                         .EventID = "c1",
                         .Sender = owner.DID};
  for (int i = 0; i < 2; i++) gossip.handleCreditGossipMsg(signedBy(owner, charge));
  EXPECT_EQ(balanceOr0(b.accounts, b.id.DID), 4960);
  creditGossipMsg refund{.Action = "service_refund",
                         .From = owner.DID,
                         .To = b.id.DID,
                         .Amount = 15,
                         .Reason = "svc:deposit",
                         .EventID = "r1",
                         .Sender = owner.DID};
  for (int i = 0; i < 2; i++) gossip.handleCreditGossipMsg(signedBy(owner, refund));
  EXPECT_EQ(balanceOr0(b.accounts, b.id.DID), 4975);
  // A charge larger than the balance is refused and can succeed later.
  charge.EventID = "c2";
  charge.Amount = 999999;
  gossip.handleCreditGossipMsg(signedBy(owner, charge));
  EXPECT_EQ(balanceOr0(b.accounts, b.id.DID), 4975);
  EXPECT_FALSE(b.accounts.HasCreditEventRef(b.id.DID, "c2"));
}

// A node that is neither side follows a verified transfer in its view of both accounts.
TEST(CreditGossip, ObserverViewFollows) {
  Node c;
  identity::Identity a = identity::Generate(), b = identity::Generate();
  c.accounts.EnsureLocalPeer(c.id.DID);
  c.accounts.EnsurePeer(a.DID);
  c.db.st->DB().Exec("UPDATE peers SET shell_balance = 1000 WHERE did = ?", a.DID);
  creditGossipMsg m{.Action = "transfer",
                    .From = a.DID,
                    .To = b.DID,
                    .Amount = 400,
                    .EventID = "x1",
                    .Sender = a.DID};
  for (int i = 0; i < 2; i++) c.gossip.handleCreditGossipMsg(signedBy(a, m));
  EXPECT_EQ(balanceOr0(c.accounts, a.DID), 600);
  EXPECT_EQ(balanceOr0(c.accounts, b.DID), 400);
  EXPECT_EQ(balanceOr0(c.accounts, c.id.DID), 5000);
  EXPECT_TRUE(c.ledger.GetEventsSince(c.id.DID, -1, 10).empty());
}

TEST(CreditGossip, BroadcastSignsAndRecordsTransferOut) {
  Node a;
  auto m = a.gossip.SignTransfer(a.id.DID, "did:key:zB", 100, "r", "ev", "ts");
  EXPECT_NO_THROW(VerifyByDID(a.id.DID, SignedContent(m), m.Signature));
  EXPECT_THROW(a.gossip.SignTransfer("did:key:zOther", "did:key:zB", 100, "r", "ev", "ts"), Error);
  a.gossip.broadcastTransfer(m);
  ASSERT_EQ(a.published.size(), 1u);
  EXPECT_EQ(DecodeMsg(a.published[0]).Signature, m.Signature);
  a.ledger.AppendEvent(a.id.DID, "earn", LedgerJSON({{"amount", 5000}}), "");
  EXPECT_EQ(a.ledger.ReplayBalance(a.id.DID), 5000 - 100);
}

}  // namespace
}  // namespace velk::credits
