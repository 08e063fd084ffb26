// The checks of the dispute messages between nodes, on the node of an arbitrator C holding the
// dispute of publisher A and claimant B: each forgery or replay is refused and leaves every row
// and balance as it was; the genuine messages seat C and the other arbitrators and carry the
// votes. Decoding random and mangled bytes never crashes and never moves credits.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/disputes/disputes.h"
#include "internal/disputes/exchange.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"

namespace velk::disputes {
namespace {

using credits::testing::TempDB;
using json = nlohmann::json;

const std::string kDispute = "1d15b07e-0000-4000-8000-000000000001";

struct Node {
  TempDB db;
  identity::Identity a = identity::Generate(), b = identity::Generate(), c = identity::Generate(),
                     d = identity::Generate(), m = identity::Generate();
  credits::Accounts acc{*db.st};
  tasks::TaskStore tasks{*db.st};
  DisputeStore ds{*db.st, c.DID};
  std::vector<std::pair<std::string, std::string>> sent;
  Exchange ex{Exchange::Deps{.store = &ds,
                             .tasks = &tasks,
                             .accounts = &acc,
                             .self = c.DID,
                             .private_key = c.PrivateKey,
                             .send = [this](const std::string& did, const std::string& data) {
                               sent.emplace_back(did, data);
                             }}};
  tasks::Task task;

  Node() {
    for (const auto* k : {&a, &b, &c, &d, &m}) {
      acc.EnsurePeer(k->DID);
      db.st->DB().Exec("UPDATE peers SET shell_balance = 10000 WHERE did = ?", k->DID);
    }
    task = tasks.CreateTask(tasks::CreateTaskParams{
        .Publisher = a.DID, .Title = "t", .Tier = "micro", .Mode = "simple", .Reward = 1000});
    tasks.ClaimTask(task.ID, b.DID);
    tasks.SubmitTaskWithRun(task.ID, b.DID, 0, "r");
    tasks.RejectTask(task.ID, a.DID, "no");
    tasks.DisputeTask(task.ID, b.DID);
    // The message checks below take C's seat at once; the operator's other answers have a test
    // of their own.
    ds.SetInvitationMode(kInvitationsAuto);
  }
  std::string msg(const identity::Identity& k, std::string type, json body,
                  std::string sender = "") {
    disputeMsg x{.Type = std::move(type), .DisputeID = kDispute, .Body = std::move(body)};
    Sign(x, k.PrivateKey, k.DID);
    if (!sender.empty()) x.Sender = std::move(sender);  // a name the key does not hold
    return Encode(x);
  }
  json record(const std::string& disputant) {
    return {{"task_id", task.ID},
            {"disputant", disputant},
            {"respondent", disputant == b.DID ? a.DID : b.DID},
            {"reason", "r"}};
  }
  std::string invite(const identity::Identity& by, const std::string& arbitrator,
                     const std::string& disputant) {
    json body = {{"arbitrator", arbitrator}, {"dispute", record(disputant)}};
    return msg(by, "invite", body);
  }
  // Every row and account of the node, for the before and after of a refused message.
  json state() {
    json out = json::array();
    for (const char* sql :
         {"SELECT dispute_id || state FROM disputes",
          "SELECT arbitrator || COALESCE(commit_hash,'') "
          "|| COALESCE(verdict_type,'') FROM "
          "dispute_panel ORDER BY arbitrator",
          "SELECT did || ':' || shell_balance || ':' || locked_shell FROM peers ORDER BY did",
          "SELECT COUNT(*) || '' FROM dispute_evidence"}) {
      for (const auto& r : db.st->DB().Query(sql)) out.push_back(r.Text(0));
    }
    return out;
  }
};

TEST(DisputeExchange, ForgeriesAndReplaysChangeNothing) {
  Node n;
  const int64_t c_before = n.acc.FindPeer(n.c.DID)->ShellBalance;
  const int64_t b_locked = n.acc.FindPeer(n.b.DID)->LockedShell;
  // A stranger's invitations: in the disputant's name, and for a dispute of its own.
  const json empty = n.state();
  EXPECT_EQ(n.ex.Handle(n.invite(n.m, n.c.DID, n.b.DID)), Applied::kRefused);
  EXPECT_EQ(n.ex.Handle(n.invite(n.m, n.c.DID, n.m.DID)), Applied::kRefused);
  EXPECT_EQ(n.ex.Handle(n.msg(n.m, "filed", n.record(n.b.DID), n.b.DID)), Applied::kRefused);
  EXPECT_EQ(n.state(), empty);

  // The claimant's invitation seats C, which tells the others with the invitation enclosed.
  const std::string inv_c = n.invite(n.b, n.c.DID, n.b.DID);
  ASSERT_EQ(n.ex.Handle(inv_c), Applied::kApplied);
  EXPECT_EQ(n.ds.GetDispute(kDispute).Disputant, n.b.DID);
  EXPECT_EQ(n.acc.FindPeer(n.c.DID)->ShellBalance, c_before - kArbitratorDeposit);
  // The claimant's dispute fee is locked on the claimant's node, not in this copy.
  EXPECT_EQ(n.acc.FindPeer(n.b.DID)->LockedShell, b_locked);
  ASSERT_FALSE(n.sent.empty());
  EXPECT_EQ(DecodeDisputeMsg(n.sent.back().second).Type, "accept");

  // D's acceptance counts only with the claimant's invitation of D.
  const json one_seat = n.state();
  const std::string inv_m = n.invite(n.m, n.d.DID, n.b.DID);
  for (const std::string& bad : {
           n.msg(n.d, "accept", {{"invitation", inv_c}}),  // C's invitation
           n.msg(n.d, "accept", {{"invitation", inv_m}}),  // forged invitation
           n.msg(n.m, "accept", {{"invitation", n.invite(n.b, n.d.DID, n.b.DID)}}, n.d.DID),
           n.msg(n.m, "commit", {{"commit_hash", "00"}}, n.c.DID),  // a commitment in C's name
       }) {
    EXPECT_EQ(n.ex.Handle(bad), Applied::kRefused);
  }
  EXPECT_EQ(n.state(), one_seat);
  ASSERT_EQ(n.ex.Handle(n.msg(n.d, "accept", {{"invitation", n.invite(n.b, n.d.DID, n.b.DID)}})),
            Applied::kApplied);
  ASSERT_EQ(n.ds.GetPanelMembers(kDispute).size(), 2u);

  // D votes; its reveal is applied once, whether replayed as it was or signed anew.
  n.db.st->DB().Exec("UPDATE disputes SET state = 'evidence_collected'");
  ASSERT_EQ(n.ex.Handle(n.msg(n.d, "commit",
                              {{"commit_hash", VerdictCommitment("favor-disputant", "h", "n1")}})),
            Applied::kApplied);
  const json reveal = {
      {"verdict_type", "favor-disputant"}, {"reasoning_hash", "h"}, {"nonce", "n1"}};
  const std::string r = n.msg(n.d, "reveal", reveal);
  ASSERT_EQ(n.ex.Handle(r), Applied::kApplied);
  const json voted = n.state();
  EXPECT_EQ(n.ex.Handle(r), Applied::kDuplicate);
  EXPECT_EQ(n.ex.Handle(n.msg(n.d, "reveal", reveal)), Applied::kRefused);
  EXPECT_EQ(n.ex.Handle(n.msg(n.d, "commit", {{"commit_hash", "ff"}})), Applied::kRefused);
  EXPECT_EQ(n.ex.Handle(n.msg(
                n.d, "reveal",
                {{"verdict_type", "favor-respondent"}, {"reasoning_hash", "h"}, {"nonce", "n1"}})),
            Applied::kRefused);
  EXPECT_EQ(n.state(), voted);
}

// The operator's setting answers an invitation: "ask" records it and locks nothing until the
// operator joins, "off" refuses it, "auto" takes the seat up to a few open seats and then asks.
TEST(DisputeExchange, InvitationsFollowTheOperatorsSetting) {
  struct Case {
    std::string name, mode;
    int64_t open_seats;  // seats C already holds on other open disputes
    Applied want;
    bool seated, recorded;
  };
  for (const auto& c : std::vector<Case>{
           {"ask", "ask", 0, Applied::kApplied, false, true},
           {"off", "off", 0, Applied::kRefused, false, false},
           {"auto", "auto", 0, Applied::kApplied, true, false},
           {"auto past the cap", "auto", kMaxAutoSeats, Applied::kApplied, false, true},
       }) {
    Node n;
    {
      DisputeStore fresh{*n.db.st};  // the same database before any setting was made
      n.db.st->DB().Exec("DELETE FROM dispute_settings");
      EXPECT_EQ(fresh.InvitationMode(), "ask");
    }
    n.ds.SetInvitationMode(c.mode);
    for (int64_t i = 0; i < c.open_seats; ++i) {
      const std::string other = credits::NewUUID();
      n.db.st->DB().Exec(
          "INSERT INTO disputes (dispute_id, task_id, disputant, respondent, state, dispute_fee, "
          "filed_at) VALUES (?, 'x', 'did:p', 'did:q', 'paneled', 500, '2026-01-01T00:00:00Z')",
          other);
      n.db.st->DB().Exec(
          "INSERT INTO dispute_panel (dispute_id, arbitrator, deposit, accepted_at) VALUES (?, ?, "
          "300, '2026-01-01T00:00:00Z')",
          other, n.c.DID);
    }
    const auto before = *n.acc.FindPeer(n.c.DID);
    EXPECT_EQ(n.ex.Handle(n.invite(n.b, n.c.DID, n.b.DID)), c.want) << c.name;
    const auto seats = n.ds.GetPanelMembers(kDispute);
    EXPECT_EQ(seats.size(), c.seated ? 1u : 0u) << c.name;
    EXPECT_EQ(n.ds.FindInvitation(kDispute).has_value(), c.recorded) << c.name;
    if (!c.seated) {
      EXPECT_EQ(n.acc.FindPeer(n.c.DID)->ShellBalance, before.ShellBalance) << c.name;
      EXPECT_EQ(n.acc.FindPeer(n.c.DID)->LockedShell, before.LockedShell) << c.name;
      EXPECT_TRUE(n.sent.empty()) << c.name;
    }
    if (!c.recorded) {
      EXPECT_FALSE(n.ex.JoinInvited(kDispute)) << c.name;
      continue;
    }
    // The operator joins: the seat is taken against the deposit and told with the invitation.
    EXPECT_EQ(n.ds.FindInvitation(kDispute)->Inviter, n.b.DID);
    ASSERT_TRUE(n.ex.JoinInvited(kDispute)) << c.name;
    ASSERT_EQ(n.ds.GetPanelMembers(kDispute).size(), 1u) << c.name;
    EXPECT_EQ(n.acc.FindPeer(n.c.DID)->LockedShell, before.LockedShell + kArbitratorDeposit);
    ASSERT_FALSE(n.sent.empty());
    EXPECT_EQ(DecodeDisputeMsg(n.sent.back().second).Type, "accept");
    EXPECT_FALSE(n.ds.FindInvitation(kDispute).has_value()) << c.name;
    EXPECT_FALSE(n.ex.JoinInvited(kDispute)) << c.name;
  }
  Node n;
  EXPECT_THROW(n.ds.SetInvitationMode("sometimes"), Error);
  EXPECT_EQ(n.ds.InvitationMode(), "auto");
}

TEST(DisputeExchange, AMessageBeforeItsRecordWaitsForIt) {
  Node n;
  // The acceptance of D arrives before the claimant's filing does.
  EXPECT_EQ(n.ex.Handle(n.msg(n.d, "accept", {{"invitation", n.invite(n.b, n.d.DID, n.b.DID)}})),
            Applied::kPending);
  ASSERT_EQ(n.ex.Handle(n.msg(n.b, "filed", n.record(n.b.DID))), Applied::kApplied);
  n.ex.RetryPending();
  auto seats = n.ds.GetPanelMembers(kDispute);
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_EQ(seats[0].Arbitrator, n.d.DID);
  // C's own view of D's account is not moved by D's seat: D's node keeps it.
  EXPECT_EQ(n.acc.FindPeer(n.d.DID)->LockedShell, 0);
}

TEST(DisputeExchange, MangledBytesNeverCrashNorMoveCredits) {
  Node n;
  ASSERT_EQ(n.ex.Handle(n.invite(n.b, n.c.DID, n.b.DID)), Applied::kApplied);
  const json before = n.state();
  const std::string good = n.msg(n.d, "accept", {{"invitation", n.invite(n.b, n.d.DID, n.b.DID)}});
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 300; ++i) {
    std::string x = good;
    std::uniform_int_distribution<size_t> at(0, x.size() - 1);
    for (int k = 1 + i % 4; k > 0; --k) {
      const size_t p = at(rng);
      x[p] = static_cast<char>(x[p] ^ (1 + byte(rng) % 255));  // always a different byte
    }
    if (i % 7 == 0) x.resize(at(rng));
    (void)n.ex.Handle(x);
  }
  for (const char* raw : {"", "[]", "{}", "null", R"({"type":1})", R"({"body":[]})"}) {
    EXPECT_EQ(n.ex.Handle(raw), Applied::kRefused);
  }
  // Well signed, with members of every wrong kind, from a party and from a stranger.
  const std::vector<json> odd = {
      {{"appeal_id", 5}, {"outcome", json::array()}, {"split_ratio", "0.5"}},
      {{"invitation", json::object()}, {"verdict", nullptr}, {"sequence", "1"}},
      {{"appeal_id", std::string(36, 'x')}, {"reason", 1}, {"split_ratio", 1e308}},
      {{"invitation", "{}"}, {"verdict_type", 7}, {"commit_hash", json::object()}},
      {{"split_ratio", -1}, {"verdict", "split"}, {"nonce", json::array({1})}}};
  for (const char* type : {"seat", "appeal", "appeal_settle", "split", "arbitrate", "accept",
                           "evidence", "commit", "reveal", "filed", "nonsense"}) {
    for (const auto& body : odd) {
      for (const auto* k : {&n.a, &n.m}) {
        const Applied got = n.ex.Handle(n.msg(*k, type, body));
        EXPECT_NE(got, Applied::kApplied) << type << " " << body.dump();
      }
    }
  }
  n.ex.RetryPending();
  EXPECT_EQ(n.state(), before);
}

}  // namespace
}  // namespace velk::disputes

namespace velk::disputes {
namespace {

// C's node with C and D seated on the claimant's dispute.
struct Seated : Node {
  Seated() {
    EXPECT_EQ(ex.Handle(invite(b, c.DID, b.DID)), Applied::kApplied);
    EXPECT_EQ(ex.Handle(msg(d, "accept", {{"invitation", invite(b, d.DID, b.DID)}})),
              Applied::kApplied);
    sent.clear();
  }
  std::string disputeState() { return ds.GetDispute(kDispute).State; }
  // The panel's verdict for the claimant, as the settlement leaves it.
  void verdict() {
    db.st->DB().Exec(
        "UPDATE disputes SET state = 'appeal_window', outcome = 'favor-disputant', verdict_at = "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')");
    db.st->DB().Exec("UPDATE dispute_panel SET verdict_type = 'favor-disputant', in_majority = 1");
  }
};

TEST(DisputeExchange, AReplayAfterARestartIsStillADuplicate) {
  Seated n;
  n.db.st->DB().Exec("UPDATE disputes SET state = 'paneled'");
  const std::string ev =
      n.msg(n.a, "evidence", {{"role", "respondent"}, {"sequence", 1}, {"package_json", "{}"}});
  ASSERT_EQ(n.ex.Handle(ev), Applied::kApplied);
  const json once = n.state();
  // A new store and exchange over the same database: what a restarted daemon holds.
  DisputeStore ds{*n.db.st, n.c.DID};
  Exchange ex{Exchange::Deps{.store = &ds,
                             .tasks = &n.tasks,
                             .accounts = &n.acc,
                             .self = n.c.DID,
                             .private_key = n.c.PrivateKey}};
  EXPECT_EQ(ex.Handle(ev), Applied::kDuplicate);
  EXPECT_EQ(n.state(), once);

  // Past its expiry an id stays while its dispute is open, and goes once it has ended.
  const auto later =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(SeenMessageKeep() * 2);
  EXPECT_EQ(ds.ExpireSeenMessages(later), 0);
  EXPECT_EQ(ex.Handle(ev), Applied::kDuplicate);
  n.db.st->DB().Exec("UPDATE disputes SET state = 'final'");
  EXPECT_GT(ds.ExpireSeenMessages(later), 0);
  EXPECT_FALSE(ds.SeenMessage(DecodeDisputeMsg(ev).MsgID));
  // The ended dispute takes no evidence: the replay still stores nothing.
  EXPECT_NE(ex.Handle(ev), Applied::kApplied);
  EXPECT_EQ(n.db.st->DB().QueryRow("SELECT COUNT(*) FROM dispute_evidence")->Int(0), 1);
}

TEST(DisputeExchange, ASeatTakenThroughItsOwnApiIsToldAndChecked) {
  Node n;
  ASSERT_EQ(n.ex.Handle(n.msg(n.b, "filed", n.record(n.b.DID))), Applied::kApplied);
  // C seats itself and tells the parties.
  n.ds.AddPanelMember(kDispute, n.c.DID);
  n.sent.clear();
  n.ex.Seated(kDispute);
  std::set<std::string> told;
  for (const auto& [to, data] : n.sent) {
    EXPECT_EQ(DecodeDisputeMsg(data).Type, "seat");
    told.insert(to);
  }
  EXPECT_EQ(told, (std::set<std::string>{n.a.DID, n.b.DID}));

  const json before = n.state();
  for (const std::string& bad : {
           n.msg(n.b, "seat", json::object()),             // a party
           n.msg(n.m, "seat", json::object(), n.d.DID),    // D's name, another key
           n.msg(n.d, "seat", {{"arbitrator", n.m.DID}}),  // naming someone
           n.msg(n.m, "seat", json::object()),             // of no standing here
       }) {
    EXPECT_EQ(n.ex.Handle(bad), Applied::kRefused);
  }
  EXPECT_EQ(n.state(), before);
  // D is a mediator of standing on C's node.
  n.db.st->DB().Exec("UPDATE peers SET reputation_global = 20 WHERE did = ?", n.d.DID);
  n.db.st->DB().Exec(
      "INSERT INTO reputation_topics (did, topic, score) VALUES (?, 'mediation', 10)", n.d.DID);
  ASSERT_EQ(n.ex.Handle(n.msg(n.d, "seat", json::object())), Applied::kApplied);
  EXPECT_EQ(n.ds.GetPanelMembers(kDispute).size(), 2u);
  // A second seat of D, signed anew, and a seat once the dispute took its evidence.
  const json two = n.state();
  EXPECT_EQ(n.ex.Handle(n.msg(n.d, "seat", json::object())), Applied::kRefused);
  n.db.st->DB().Exec("UPDATE disputes SET state = 'evidence_collected'");
  EXPECT_EQ(n.ex.Handle(n.msg(n.m, "seat", json::object())), Applied::kRefused);
  n.db.st->DB().Exec("UPDATE disputes SET state = 'filed'");
  EXPECT_EQ(n.state(), two);
}

// Each closing move from who may not make it changes nothing; from who may, it applies once.
TEST(DisputeExchange, ClosingMovesComeOnlyFromWhoMayMakeThem) {
  struct Case {
    const char* name;
    bool after_verdict;
    std::function<std::vector<std::string>(Seated&)> refused;
    std::function<std::string(Seated&)> good;
    const char* state_after;
  };
  const std::string aid = "a9900000-0000-4000-8000-000000000001";
  auto appeal = [&](Seated& n, const identity::Identity& k, std::string as = "") {
    return n.msg(k, "appeal", {{"appeal_id", aid}, {"reason", "r"}, {"new_evidence_ref", "cid"}},
                 as);
  };
  const std::vector<Case> cases = {
      {"appeal", true,
       [&](Seated& n) {
         return std::vector<std::string>{appeal(n, n.m), appeal(n, n.d), appeal(n, n.m, n.a.DID),
                                         n.msg(n.a, "appeal", {{"reason", "r"}})};
       },
       [&](Seated& n) { return appeal(n, n.a); }, "appealed"},
      {"appeal_settle", true,
       [&](Seated& n) {
         EXPECT_EQ(n.ex.Handle(appeal(n, n.a)), Applied::kApplied);
         const json up = {{"appeal_id", aid}, {"outcome", "upheld"}};
         return std::vector<std::string>{
             n.msg(n.a, "appeal_settle", up), n.msg(n.b, "appeal_settle", up),
             n.msg(n.m, "appeal_settle", up),
             n.msg(n.d, "appeal_settle", {{"appeal_id", aid}, {"outcome", "maybe"}})};
       },
       [&](Seated& n) {
         return n.msg(n.d, "appeal_settle", {{"appeal_id", aid}, {"outcome", "upheld"}});
       },
       "final"},
      {"split", false,
       [&](Seated& n) {
         return std::vector<std::string>{n.msg(n.b, "split", {{"split_ratio", 0.6}}),
                                         n.msg(n.m, "split", {{"split_ratio", 0.6}}),
                                         n.msg(n.d, "split", json::object())};
       },
       [&](Seated& n) {
         return n.msg(n.d, "split", {{"split_ratio", 0.6}});
       },
       "final"},
      {"arbitrate", true,
       [&](Seated& n) {
         return std::vector<std::string>{
             n.msg(n.b, "arbitrate", {{"verdict", "claimant"}}),
             n.msg(n.d, "arbitrate", {{"verdict", "claimant"}}),
             n.msg(n.a, "arbitrate", {{"verdict", "publisher"}}),  // not the panel's tally
             n.msg(n.a, "arbitrate", {{"verdict", "split"}, {"split_ratio", 0.5}})};
       },
       [&](Seated& n) {
         return n.msg(n.a, "arbitrate", {{"verdict", "claimant"}});
       },
       "final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seated n;
    if (c.after_verdict) {
      n.verdict();
    } else {
      n.db.st->DB().Exec("UPDATE disputes SET state = 'evidence_collected'");
    }
    const std::vector<std::string> bad = c.refused(n);
    const json before = n.state();
    const std::string state_before = n.disputeState();
    for (const auto& x : bad) EXPECT_EQ(n.ex.Handle(x), Applied::kRefused);
    EXPECT_EQ(n.state(), before);
    EXPECT_EQ(n.disputeState(), state_before);
    const std::string good = c.good(n);
    ASSERT_EQ(n.ex.Handle(good), Applied::kApplied);
    EXPECT_EQ(n.disputeState(), c.state_after);
    // Once: the same message is a duplicate, the same move signed anew is refused.
    const json after = n.state();
    EXPECT_EQ(n.ex.Handle(good), Applied::kDuplicate);
    EXPECT_EQ(n.ex.Handle(c.good(n)), Applied::kRefused);
    EXPECT_EQ(n.state(), after);
  }
}

}  // namespace
}  // namespace velk::disputes

namespace velk::disputes {
namespace {

// The claimant B's node and the publisher A's node over the same disputed task, for the sync
// by which a node that was away catches up.
struct TwoParties {
  identity::Identity a = identity::Generate(), b = identity::Generate(), m = identity::Generate();
  struct Side {
    TempDB db;
    credits::Accounts acc{*db.st};
    tasks::TaskStore tasks{*db.st};
    DisputeStore ds;
    Exchange ex;
    explicit Side(const identity::Identity& k)
        : ds(*db.st, k.DID),
          ex(Exchange::Deps{.store = &ds,
                            .tasks = &tasks,
                            .accounts = &acc,
                            .self = k.DID,
                            .private_key = k.PrivateKey}) {}
    json state() {
      json out = json::array();
      for (const char* sql :
           {"SELECT dispute_id || state || filed_at FROM disputes",
            "SELECT arbitrator FROM dispute_panel ORDER BY arbitrator",
            "SELECT did || ':' || shell_balance || ':' || locked_shell FROM peers ORDER BY did",
            "SELECT COUNT(*) || '' FROM dispute_evidence",
            "SELECT COUNT(*) || '' FROM dispute_messages"}) {
        for (const auto& r : db.st->DB().Query(sql)) out.push_back(r.Text(0));
      }
      return out;
    }
  };
  Side pa{a}, pb{b};
  tasks::Task task;

  TwoParties() {
    for (Side* s : {&pa, &pb}) {
      for (const auto* k : {&a, &b, &m}) {
        s->acc.EnsurePeer(k->DID);
        s->db.st->DB().Exec("UPDATE peers SET shell_balance = 10000 WHERE did = ?", k->DID);
      }
    }
    task = pb.tasks.CreateTask(tasks::CreateTaskParams{
        .Publisher = a.DID, .Title = "t", .Tier = "micro", .Mode = "simple", .Reward = 1000});
    pb.tasks.ClaimTask(task.ID, b.DID);
    pb.tasks.SubmitTaskWithRun(task.ID, b.DID, 0, "r");
    pb.tasks.RejectTask(task.ID, a.DID, "no");
    task = pb.tasks.DisputeTask(task.ID, b.DID);
    EXPECT_TRUE(pa.tasks.ImportTask(*pb.tasks.FindTask(task.ID)));
  }
  Dispute file() {
    Dispute d = pb.ds.FileDispute(task.ID, b.DID, "it was right");
    EXPECT_FALSE(pb.ex
                     .Announce("filed", d.DisputeID,
                               {{"task_id", d.TaskID},
                                {"disputant", d.Disputant},
                                {"respondent", d.Respondent},
                                {"reason", d.Reason},
                                {"filed_at", d.FiledAt}})
                     .empty());
    return d;
  }
  // One round between the two nodes through the encoded frames, as the stream carries them.
  SyncCounts round(Side& asker, const identity::Identity& as, Side& answerer,
                   const std::string& peer_did, syncRequest* next = nullptr) {
    syncRequest req = DecodeSyncRequest(EncodeSyncRequest(asker.ex.SyncRequestFor(peer_did)));
    syncAnswer ans = DecodeSyncAnswer(EncodeSyncAnswer(answerer.ex.AnswerSync(as.DID, req)));
    syncRequest after;
    SyncCounts c = asker.ex.ApplySyncAnswer(req, ans, peer_did, after);
    if (next) *next = after;
    return c;
  }
};

// A's node missed B's filing: on its next exchange with B it asks by the task it holds
// "disputed" without a dispute, gets the filing with B's own filing time, and asks by the
// dispute from then on; a stranger asking B for the same gets nothing.
TEST(DisputeSync, AnAwayPartyPullsTheFilingItMissed) {
  TwoParties n;
  syncRequest before_filing = n.pa.ex.SyncRequestFor(n.b.DID);
  EXPECT_EQ(before_filing.Tasks, (std::set<std::string>{n.task.ID}));
  EXPECT_TRUE(n.pa.ex.SyncRequestFor(n.m.DID).Empty());     // shares nothing with a stranger
  EXPECT_EQ(n.round(n.pa, n.a, n.pb, n.b.DID).Applied, 0);  // nothing filed yet

  const Dispute d = n.file();
  syncRequest by_task = n.pa.ex.SyncRequestFor(n.b.DID);
  for (const auto* stranger : {&n.m}) {
    syncRequest asks = by_task;
    asks.DID = stranger->DID;
    asks.Disputes[d.DisputeID] = {};
    EXPECT_TRUE(n.pb.ex.AnswerSync(stranger->DID, asks).Messages.empty());
    // A request naming another DID than the stream's peer is answered with nothing.
    EXPECT_TRUE(n.pb.ex.AnswerSync(stranger->DID, by_task).Messages.empty());
  }
  SyncCounts got = n.round(n.pa, n.a, n.pb, n.b.DID);
  EXPECT_EQ(got.Applied, 1);
  Dispute held = n.pa.ds.GetDispute(d.DisputeID);
  EXPECT_EQ(held.FiledAt, d.FiledAt);
  EXPECT_EQ(held.Disputant, n.b.DID);
  // Now by the dispute, with what A holds: nothing new comes, nothing is applied twice.
  syncRequest by_dispute = n.pa.ex.SyncRequestFor(n.b.DID);
  EXPECT_TRUE(by_dispute.Tasks.empty());
  ASSERT_EQ(by_dispute.Disputes.size(), 1u);
  EXPECT_EQ(by_dispute.Disputes.begin()->second.size(), 1u);
  const json once = n.pa.state();
  EXPECT_TRUE(n.pb.ex.AnswerSync(n.a.DID, by_dispute).Messages.empty());
  EXPECT_EQ(n.round(n.pa, n.a, n.pb, n.b.DID).Applied, 0);
  EXPECT_EQ(n.pa.state(), once);
}

// Hostile answers to A's request: messages of a dispute A did not ask for, a replay, a forgery,
// messages out of order, an answer over its bounds. Nothing changes on A.
TEST(DisputeSync, HostileAnswersChangeNothing) {
  TwoParties n;
  const Dispute d = n.file();
  const syncRequest asked = n.pa.ex.SyncRequestFor(n.b.DID);
  const std::vector<KeptMessage> kept = n.pb.ds.KeptMessages(d.DisputeID);
  ASSERT_EQ(kept.size(), 1u);
  auto signedBy = [&](const identity::Identity& k, std::string type, std::string dispute, json body,
                      std::string as = "") {
    disputeMsg x{.Type = std::move(type), .DisputeID = std::move(dispute), .Body = std::move(body)};
    Sign(x, k.PrivateKey, k.DID);
    if (!as.empty()) x.Sender = std::move(as);
    return Encode(x);
  };
  const std::string other = "0dd00000-0000-4000-8000-000000000001";
  const json record = {{"task_id", n.task.ID},
                       {"disputant", n.b.DID},
                       {"respondent", n.a.DID},
                       {"filed_at", d.FiledAt}};
  const json empty = n.pa.state();
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    SyncCounts want;
  };
  for (const auto& c : std::vector<Case>{
           {"a dispute not asked for",
            {signedBy(n.b, "evidence", other, {{"role", "disputant"}, {"sequence", 1}})},
            {.Ignored = 1}},
           {"a filing of another task",
            {signedBy(n.b, "filed", other, {{"task_id", other}, {"disputant", n.b.DID}})},
            {.Ignored = 1}},
           {"the filing in B's name by another key",
            {signedBy(n.m, "filed", d.DisputeID, record, n.b.DID)},
            {.Refused = 1}},
           {"evidence before its filing",
            {signedBy(n.b, "evidence", d.DisputeID, {{"role", "disputant"}, {"sequence", 1}})},
            {.Ignored = 1}},
           {"undecodable", {"{", "[]", std::string(300, 'x')}, {.Refused = 3}},
       }) {
    syncRequest next;
    SyncCounts got =
        n.pa.ex.ApplySyncAnswer(asked, syncAnswer{.Messages = c.messages}, n.b.DID, next);
    EXPECT_EQ(got.Applied, c.want.Applied) << c.name;
    EXPECT_EQ(got.Refused, c.want.Refused) << c.name;
    EXPECT_EQ(got.Ignored, c.want.Ignored) << c.name;
    EXPECT_TRUE(next.Empty()) << c.name;
    n.pa.ex.RetryPending();
    EXPECT_EQ(n.pa.state(), empty) << c.name;
  }
  // Past the bounds the answer is refused before any message is looked at.
  syncAnswer many;
  for (size_t i = 0; i <= kMaxSyncMessages; ++i) many.Messages.push_back(kept[0].Data);
  EXPECT_THROW(DecodeSyncAnswer(EncodeSyncAnswer(many)), Error);
  EXPECT_THROW(DecodeSyncAnswer(
                   EncodeSyncAnswer(syncAnswer{.Messages = {std::string(kMaxSyncAnswer, 'x')}})),
               Error);
  // The genuine filing applies once; its replay, alone or among the rest, is known.
  syncRequest next;
  EXPECT_EQ(
      n.pa.ex.ApplySyncAnswer(asked, syncAnswer{.Messages = {kept[0].Data}}, n.b.DID, next).Applied,
      1);
  const json filed = n.pa.state();
  SyncCounts again = n.pa.ex.ApplySyncAnswer(
      asked, syncAnswer{.Messages = {kept[0].Data, kept[0].Data}}, n.b.DID, next);
  EXPECT_EQ(again.Applied, 0);
  EXPECT_EQ(again.Known, 2);
  EXPECT_EQ(n.pa.state(), filed);
}

// A seat asks C's node for what it lacks of their dispute: the messages C kept that the seat
// does not list, in pages of a bounded answer, and nothing for a DID with no part in it.
TEST(DisputeSync, AnswersArePagedAndOnlyForTheDisputesNodes) {
  Seated n;
  n.db.st->DB().Exec("UPDATE disputes SET state = 'paneled'");
  ASSERT_EQ(n.ex.Handle(n.msg(n.a, "evidence",
                              {{"role", "respondent"}, {"sequence", 1}, {"package_json", "{}"}})),
            Applied::kApplied);
  const std::vector<KeptMessage> kept = n.ds.KeptMessages(kDispute);
  // C's acceptance, D's and A's evidence; the invitation is C's alone and is not kept.
  ASSERT_EQ(kept.size(), 3u);
  syncRequest req{.DID = n.d.DID};
  req.Disputes[kDispute] = {kept[1].MsgID};
  syncAnswer a = n.ex.AnswerSync(n.d.DID, req);
  EXPECT_EQ(a.Messages, (std::vector<std::string>{kept[0].Data, kept[2].Data}));
  EXPECT_FALSE(a.More);
  for (const auto* k : {&n.m, &n.c}) {
    syncRequest r = req;
    r.DID = k->DID;
    EXPECT_TRUE(n.ex.AnswerSync(k->DID, r).Messages.empty()) << k->DID;
  }
  // A full page, then the rest.
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(n.ds.KeepMessage(credits::NewUUID(), kDispute, kept[2].Data));
  }
  req.Disputes[kDispute].clear();
  a = n.ex.AnswerSync(n.d.DID, req);
  EXPECT_EQ(a.Messages.size(), kMaxSyncMessages);
  EXPECT_TRUE(a.More);
  // The kept messages of a dispute are bounded too.
  for (int i = 0; i < kMaxKeptMessages; ++i)
    (void)n.ds.KeepMessage(credits::NewUUID(), kDispute, "x");
  EXPECT_EQ(static_cast<int64_t>(n.ds.KeptMessages(kDispute).size()), kMaxKeptMessages);
}

TEST(DisputeSync, MangledRequestsAndAnswersNeverCrash) {
  Seated n;
  syncRequest req{.DID = n.d.DID};
  req.Disputes[kDispute] = {"x"};
  req.Tasks.insert(n.task.ID);
  const std::string good_req = EncodeSyncRequest(req);
  const std::string good_ans = EncodeSyncAnswer(n.ex.AnswerSync(n.d.DID, req));
  const json before = n.state();
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 400; ++i) {
    std::string x = i % 2 ? good_req : good_ans;
    std::uniform_int_distribution<size_t> at(0, x.size() - 1);
    for (int k = 1 + i % 4; k > 0; --k) {
      const size_t p = at(rng);
      x[p] = static_cast<char>(x[p] ^ (1 + byte(rng) % 255));
    }
    if (i % 5 == 0) x.resize(at(rng));
    try {
      syncRequest r = DecodeSyncRequest(x);
      EXPECT_LE(r.Disputes.size() + r.Tasks.size(), kMaxSyncItems);
      (void)n.ex.AnswerSync(r.DID, r);
    } catch (const Error&) {
    }
    try {
      syncAnswer a = DecodeSyncAnswer(x);
      EXPECT_LE(a.Messages.size(), kMaxSyncMessages);
      syncRequest next;
      (void)n.ex.ApplySyncAnswer(req, a, n.d.DID, next);
    } catch (const Error&) {
    }
  }
  for (const char* raw : {"", "{}", "[]", R"({"did":""})", R"({"did":"x","disputes":{}})",
                          R"({"did":"x","tasks":["short"]})", R"({"messages":{}})"}) {
    EXPECT_THROW(
        {
          (void)DecodeSyncRequest(raw);
          (void)DecodeSyncAnswer(raw);
        },
        Error)
        << raw;
  }
  n.ex.RetryPending();
  EXPECT_EQ(n.state(), before);
}

}  // namespace
}  // namespace velk::disputes
