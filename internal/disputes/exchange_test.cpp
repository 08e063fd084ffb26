// The checks of the dispute messages between nodes, on the node of an arbitrator C holding the
// dispute of publisher A and claimant B: each forgery or replay is refused and leaves every row
// and balance as it was; the genuine messages seat C and the other arbitrators and carry the
// votes. Decoding random and mangled bytes never crashes and never moves credits.
#include <gtest/gtest.h>

#include <random>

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
  EXPECT_EQ(n.state(), before);
}

}  // namespace
}  // namespace velk::disputes
