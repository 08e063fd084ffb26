#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/store/store.h"

namespace velk::credits {
namespace {

using testing::TempDB;

// Balances and row counts: what a refused movement must leave exactly as it was.
struct Snapshot {
  std::vector<std::tuple<std::string, int64_t, int64_t, int64_t, int64_t>> peers;
  int64_t events = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snap(store::Store& st) {
  Snapshot s;
  for (const auto& r : st.DB().Query(
           "SELECT did, shell_balance, locked_shell, lifetime_earned, lifetime_spent FROM peers "
           "ORDER BY did")) {
    s.peers.emplace_back(r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4));
  }
  s.events = st.DB().QueryRow("SELECT COUNT(*) FROM credit_events")->Int(0);
  return s;
}

void setBalance(store::Store& st, const std::string& did, int64_t balance) {
  st.DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = ?", balance, did);
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Accounts, LocalPeerGetsOneBootstrapGrant) {
  TempDB db;
  Accounts a(*db.st);
  EXPECT_TRUE(a.EnsureLocalPeer("did:key:zLocal"));
  EXPECT_FALSE(a.EnsureLocalPeer("did:key:zLocal"));
  PeerState p = a.GetPeer("did:key:zLocal");
  EXPECT_EQ(p.ShellBalance, 5000);
  EXPECT_EQ(p.LifetimeEarned, 5000);
  EXPECT_DOUBLE_EQ(p.ReputationGlobal, 25.0);
  auto events = a.GetEvents("did:key:zLocal", 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "grant.bootstrap");
  EXPECT_EQ(events[0].ShellBefore, 0);
  EXPECT_EQ(events[0].ShellAfter, 5000);
  auto j = ToJSON(events[0]);
  EXPECT_FALSE(j.contains("counterparty"));
  EXPECT_FALSE(j.contains("ref_id"));
  EXPECT_EQ(j["v"], 1);
}

// The transfer rules, one row per case: each refusal leaves the store exactly as it was.
TEST(Accounts, TransferTable) {
  struct Case {
    std::string name;
    int64_t amount;
    std::string reason;
    int64_t sender_balance;
    int64_t receiver_balance;
    int prior_sent;      // ordinary transfers the sender made within the hour
    int prior_received;  // transfers the sender received within the hour
    bool caller;         // through TransferForCaller (the local API)
    std::string want;    // error text, empty for success
  };
  const std::vector<Case> cases = {
      {"minimum", 100, "", 5000, 0, 0, 0, false, ""},
      {"below minimum", 99, "x", 5000, 0, 0, 0, false, "amount below minimum denomination"},
      {"maximum", 1000000, "", 2000000, 0, 0, 0, false, ""},
      {"above maximum", 1000001, "", 2000000, 0, 0, 0, false,
       "amount 1000001 exceeds maximum 1000000"},
      {"above maximum svc", 1000001, "svc:x", 2000000, 0, 0, 0, false,
       "amount 1000001 exceeds maximum 1000000"},
      {"zero", 0, "", 5000, 0, 0, 0, false, "amount below minimum denomination"},
      {"negative svc", -5, "svc:x", 5000, 0, 0, 0, false, "amount must be positive"},
      {"zero svc", 0, "svc:x", 5000, 0, 0, 0, false, "amount must be positive"},
      {"insufficient", 6000, "", 5000, 0, 0, 0, false, "insufficient credits"},
      {"tenth in the hour", 100, "", 5000, 0, 9, 0, false, ""},
      {"eleventh in the hour", 100, "", 5000, 0, 10, 0, false, "rate limit exceeded"},
      {"received do not count", 100, "", 5000, 0, 0, 10, false, ""},
      {"svc is exempt from limits", 5, "svc:charge", 5000, 0, 10, 0, false, ""},
      {"svc prefix is exact case", 5, "SVC:charge", 5000, 0, 0, 0, false,
       "amount below minimum denomination"},
      {"caller cannot use svc", 100, "svc:x", 5000, 0, 0, 0, true,
       "reason prefix \"svc:\" is reserved for services"},
      {"caller ordinary", 100, "thanks", 5000, 0, 0, 0, true, ""},
      {"receiver at soft cap", 100, "", 5000, 10000000, 0, 0, false, "balance exceeds soft cap"},
      {"receiver near soft cap", 100, "", 5000, 9999950, 0, 0, false, "balance exceeds soft cap"},
      {"receiver exactly to soft cap", 100, "", 5000, 9999900, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDB db;
    Accounts a(*db.st);
    const std::string s = "did:key:zS", r = "did:key:zR", o = "did:key:zO";
    a.EnsurePeer(s);
    a.EnsurePeer(r);
    a.EnsurePeer(o);
    setBalance(*db.st, s, c.sender_balance + c.prior_sent * 100);
    setBalance(*db.st, o, 100000);
    for (int i = 0; i < c.prior_sent; i++) a.Transfer(s, o, 100, "");
    for (int i = 0; i < c.prior_received; i++) a.Transfer(o, s, 100, "");
    setBalance(*db.st, s, c.sender_balance);
    setBalance(*db.st, r, c.receiver_balance);
    Snapshot before = snap(*db.st);
    std::string err = errorOf([&] {
      if (c.caller) {
        a.TransferForCaller(s, r, c.amount, c.reason);
      } else {
        a.Transfer(s, r, c.amount, c.reason);
      }
    });
    EXPECT_EQ(err, c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(snap(*db.st), before) << "a refused transfer changed the store";
      continue;
    }
    EXPECT_EQ(a.Balance(s), c.sender_balance - c.amount);
    EXPECT_EQ(a.Balance(r), c.receiver_balance + c.amount);
    EXPECT_EQ(snap(*db.st).events, before.events + 2);
  }
}

TEST(Accounts, TransferRefusalsBeforeAnything) {
  TempDB db;
  Accounts a(*db.st);
  a.EnsurePeer("did:key:zA");
  Snapshot before = snap(*db.st);
  EXPECT_EQ(errorOf([&] { a.Transfer("did:key:zA", "did:key:zA", 100, ""); }),
            "cannot transfer to self");
  EXPECT_EQ(errorOf([&] { a.Transfer("did:key:zNone", "did:key:zA", 100, ""); }),
            "sender: peer not found");
  setBalance(*db.st, "did:key:zA", 500);
  before = snap(*db.st);
  EXPECT_EQ(errorOf([&] { a.Transfer("did:key:zA", "did:key:zNone", 100, ""); }),
            "receiver: peer not found");
  EXPECT_EQ(snap(*db.st), before);
}

TEST(Accounts, EarnClampsAndRefusesAtCap) {
  TempDB db;
  Accounts a(*db.st);
  a.EnsurePeer("did:key:zE");
  setBalance(*db.st, "did:key:zE", kSoftCap - 10);
  CreditEvent e = a.Earn("did:key:zE", 100, "grant.test", "g", "");
  EXPECT_EQ(e.Amount, 10);
  EXPECT_EQ(e.ShellAfter, kSoftCap);
  EXPECT_EQ(errorOf([&] { a.Earn("did:key:zE", 100, "grant.test", "g", ""); }),
            "balance exceeds soft cap");
  EXPECT_EQ(errorOf([&] { a.Earn("did:key:zE", 10000001, "grant.test", "g", ""); }),
            "amount 10000001 exceeds maximum 10000000");
  for (auto fn : std::vector<std::function<void()>>{
           [&] { a.Earn("did:key:zE", 0, "t", "", ""); }, [&] { a.Burn("did:key:zE", 0, ""); },
           [&] { a.Spend("did:key:zE", 0, "t", "", ""); }}) {
    EXPECT_EQ(errorOf(fn), "amount must be positive");
  }
}

TEST(Accounts, EarnOnceAppliesAReferenceOnce) {
  TempDB db;
  Accounts a(*db.st);
  a.EnsurePeer("did:key:zE");
  std::vector<std::thread> ts;
  std::atomic<int> applied = 0;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      if (a.EarnOnce("did:key:zE", 100, "credit.transfer.received", "r", "ev-1")) applied++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(a.Balance("did:key:zE"), 100);
  EXPECT_TRUE(a.HasCreditEventRef("did:key:zE", "ev-1"));
  EXPECT_FALSE(a.HasCreditEventRef("did:key:zOther", "ev-1"));
  EXPECT_EQ(errorOf([&] { a.EarnOnce("did:key:zE", 100, "t", "r", ""); }), "empty event reference");
}

TEST(Accounts, EscrowMovements) {
  TempDB db;
  Accounts a(*db.st);
  const std::string o = "did:key:zOwner", t = "did:key:zTarget";
  a.EnsurePeer(o);
  a.EnsurePeer(t);
  setBalance(*db.st, o, 1000);
  EXPECT_EQ(errorOf([&] { a.LockEscrow(o, 1001, "", ""); }), "insufficient credits");
  CreditEvent lock = a.LockEscrow(o, 1000, "task", "t1");
  EXPECT_EQ(lock.ShellAfter, 0);
  EXPECT_EQ(lock.LockedAfter, 1000);
  Snapshot before = snap(*db.st);
  EXPECT_EQ(errorOf([&] { a.ReleaseEscrow(o, 1001, "", "", ""); }),
            "insufficient escrowed credits");
  EXPECT_EQ(errorOf([&] { a.SlashEscrow(o, 1001, "", ""); }), "insufficient escrowed credits");
  EXPECT_EQ(errorOf([&] { a.ReleaseEscrow(o, 100, "did:key:zNobody", "", ""); }),
            "release escrow target: peer not found");
  EXPECT_EQ(snap(*db.st), before);
  CreditEvent back = a.ReleaseEscrow(o, 100, "", "", "");
  EXPECT_EQ(back.ShellAfter, 100);
  EXPECT_EQ(back.LockedAfter, 900);
  CreditEvent pay = a.ReleaseEscrow(o, 300, t, "", "");
  EXPECT_EQ(pay.ShellAfter, 100);
  EXPECT_EQ(pay.Counterparty, t);
  EXPECT_EQ(a.GetPeer(t).ShellBalance, 300);
  EXPECT_EQ(a.GetPeer(t).LifetimeEarned, 300);
  CreditEvent slash = a.SlashEscrow(o, 600, "", "");
  EXPECT_EQ(slash.ShellAfter, 100);
  EXPECT_EQ(slash.LockedAfter, 0);
}

TEST(Accounts, LeaderboardsSkipTreasuryAndPenalised) {
  TempDB db;
  Accounts a(*db.st);
  for (std::string d : std::vector<std::string>{"did:key:zRich", "did:key:zPoor", "did:key:zBad",
                                                std::string(kTreasuryDID), "did:key:zNew"}) {
    a.EnsurePeer(d);
  }
  db.st->DB().Exec("UPDATE peers SET lifetime_earned = 6000, shell_balance = 900");
  db.st->DB().Exec("UPDATE peers SET shell_balance = 100 WHERE did = 'did:key:zPoor'");
  db.st->DB().Exec("UPDATE peers SET penalty_count = 6 WHERE did = 'did:key:zBad'");
  db.st->DB().Exec("UPDATE peers SET lifetime_earned = 0 WHERE did = 'did:key:zNew'");
  auto w = a.WealthLeaderboard(0);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].DID, "did:key:zRich");
  EXPECT_EQ(w[0].Rank, 1);
  EXPECT_EQ(w[1].Rank, 2);
  auto c = a.CombinedLeaderboard(0);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_DOUBLE_EQ(c[0].IntelligenceScore, 50.0);
}

// Random valid and invalid movements across five accounts: credits in circulation always equal
// what was granted minus what was burnt or slashed, and each account's events replay to its row.
TEST(Accounts, ConservationUnderRandomMovements) {
  TempDB db;
  Accounts a(*db.st);
  std::vector<std::string> dids;
  for (int i = 0; i < 5; i++) {
    dids.push_back("did:key:zP" + std::to_string(i));
    a.EnsurePeer(dids.back());
  }
  std::mt19937_64 rng(42);
  auto pick = [&] { return dids[rng() % dids.size()]; };
  auto amount = [&]() -> int64_t {
    switch (rng() % 4) {
      case 0:
        return static_cast<int64_t>(rng() % 300) - 50;
      case 1:
        return static_cast<int64_t>(rng() % 5000);
      case 2:
        return static_cast<int64_t>(rng() % 2000000);
      default:
        return 100 + static_cast<int64_t>(rng() % 1000);
    }
  };
  int64_t granted = 0, removed = 0;
  const int steps = 100000;
  for (int i = 0; i < steps; i++) {
    const std::string x = pick(), y = pick();
    const int64_t n = amount();
    try {
      switch (rng() % 7) {
        case 0:
          granted += a.Earn(x, n, "grant.test", "", "").Amount;
          break;
        case 1:
          a.Transfer(x, y, n, rng() % 5 == 0 ? "svc:s" : "");
          break;
        case 2:
          a.LockEscrow(x, n, "", "");
          break;
        case 3:
          a.ReleaseEscrow(x, n, rng() % 2 ? "" : y, "", "");
          break;
        case 4:
          removed += a.SlashEscrow(x, n, "", "").Amount;
          break;
        case 5:
          removed += a.Burn(x, n, "").Amount;
          break;
        case 6:
          removed += a.Spend(x, n, "spend.test", "", "").Amount;
          break;
      }
    } catch (const Error&) {
    }
  }
  int64_t total = 0;
  for (const auto& d : dids) {
    PeerState p = a.GetPeer(d);
    total += p.ShellBalance + p.LockedShell;
    // Replay from the oldest event: the chain of before/after values must be unbroken and end
    // at the row.
    int64_t shell = 0, locked = 0;
    for (const auto& r : db.st->DB().Query(
             "SELECT shell_before, shell_after, locked_before, locked_after FROM credit_events "
             "WHERE peer = ? ORDER BY rowid",
             d)) {
      ASSERT_EQ(r.Int(0), shell) << d;
      ASSERT_EQ(r.Int(2), locked) << d;
      shell = r.Int(1);
      locked = r.Int(3);
    }
    EXPECT_EQ(shell, p.ShellBalance) << d;
    EXPECT_EQ(locked, p.LockedShell) << d;
  }
  EXPECT_EQ(total, granted - removed);
}

}  // namespace
}  // namespace velk::credits

namespace velk::credits {
namespace {

// The tail hands over every movement recorded after it started, once and in order, whoever
// recorded it; a movement that failed and rolled back is never seen.
TEST(CreditLogTail, HandsOverEveryCommittedRowOnceInOrder) {
  TempDB db;
  Accounts acc(*db.st);
  acc.EnsurePeer("did:key:a");
  acc.EnsurePeer("did:key:b");
  acc.Grant("did:key:a", 5000, "before the tail");
  CreditLogTail tail(*db.st);
  std::vector<std::string> seen;
  auto drain = [&] {
    return tail.Drain([&](CreditEvent e) { seen.push_back(e.Type + " " + e.Peer); });
  };
  EXPECT_EQ(drain(), 0u);

  acc.Transfer("did:key:a", "did:key:b", 500, "pay");
  acc.LockEscrow("did:key:a", 1000, "escrow", "task-1");
  EXPECT_THROW(acc.LockEscrow("did:key:b", 999999, "too much", "task-2"), Error);
  {
    // Another package's movement inside its own transaction.
    std::unique_lock lock(db.st->Mutex());
    auto tx = db.st->DB().Begin();
    insertEventTx(tx, CreditEvent{.ID = NewUUID(),
                                  .Type = "reward.other",
                                  .Peer = "did:key:b",
                                  .Amount = 7,
                                  .Timestamp = "2024-01-01T00:00:00Z"});
    tx.Commit();
  }
  EXPECT_EQ(drain(), 4u);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"credit.transfer did:key:a", "credit.transfer did:key:b",
                                      "lock.escrow did:key:a", "reward.other did:key:b"}));
  EXPECT_EQ(drain(), 0u);
  acc.ReleaseEscrow("did:key:a", 1000, "did:key:a", "back", "task-1");
  tail.SkipToEnd();
  EXPECT_EQ(drain(), 0u);
}

// A transfer announced by another node: the receiver takes it whole or refuses it, and a view
// of two other DIDs records the credit only beside the whole debit.
TEST(Accounts, RemoteTransfersAreNeverClampedNorCreditedWithoutTheirDebit) {
  struct Case {
    std::string name;
    int64_t receiver, payer;
    bool for_self;
    std::string err;
    bool applied;
    int64_t receiver_after, payer_after;
  };
  for (const auto& c : std::vector<Case>{
           {"own, in full", 100, 0, true, "", true, 600, 0},
           {"own, payer covered", 100, 1000, true, "", true, 600, 500},
           {"own, past the cap", kSoftCap - 100, 1000, true, "balance exceeds soft cap", false,
            kSoftCap - 100, 1000},
           {"third party, covered", 100, 1000, false, "", true, 600, 500},
           {"third party, uncovered", 100, 200, false, "", false, 100, 200},
       }) {
    SCOPED_TRACE(c.name);
    TempDB db;
    Accounts acc(*db.st);
    acc.EnsurePeer("did:key:to");
    acc.EnsurePeer("did:key:from");
    setBalance(*db.st, "did:key:to", c.receiver);
    setBalance(*db.st, "did:key:from", c.payer);
    const Snapshot before = snap(*db.st);
    std::optional<CreditEvent> e;
    EXPECT_EQ(errorOf([&] {
                e = acc.ApplyRemoteTransfer("did:key:from", "did:key:to", 500,
                                            "credit.transfer.received", "r", "x1", c.for_self);
              }),
              c.err);
    EXPECT_EQ(e.has_value(), c.applied);
    if (e) EXPECT_EQ(e->Amount, 500);
    EXPECT_EQ(acc.Balance("did:key:to"), c.receiver_after);
    EXPECT_EQ(acc.Balance("did:key:from"), c.payer_after);
    if (!c.applied) EXPECT_EQ(snap(*db.st), before);
  }
}

}  // namespace
}  // namespace velk::credits
