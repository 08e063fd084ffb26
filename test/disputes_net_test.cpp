// A dispute across five daemons on loopback: A publishes, B claims, delivers and is rejected,
// B disputes and files; on this fresh network C, D and E are eligible by the tasks of B's they
// delivered; B's panel selector invites them, E's node takes its seat by itself and C's and D's
// operators join; both parties hand in evidence; C and D vote for B, E commits and never reveals;
// every node makes the same verdict, slashes E and pays C and D out of the pool; the appeal window
// closes and the task ends "released" with the money moved, each account on its own node.
// A hostile js-libp2p peer meanwhile sends C a forged invitation, a seat of its own, a commitment
// in E's name and a replayed reveal of D's: none changes a row or a balance. The dispute windows
// are shortened (VELK_DISPUTE_HOUR) and the timers tick fast (VELK_DISPUTE_TIMER_TICK). In a second
// run A appeals in the window and C settles the appeal, and the stranger tries the closing moves.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "internal/credits/credits.h"
#include "internal/disputes/disputes.h"
#include "internal/disputes/exchange.h"
#include "internal/identity/identity.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/ledger_replay.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct ShortWindows {
  explicit ShortWindows(const char* hour = "300ms") {
    setenv("VELK_DISPUTE_HOUR", hour, 1);
    setenv("VELK_DISPUTE_TIMER_TICK", "500ms", 1);
  }
  ~ShortWindows() {
    unsetenv("VELK_DISPUTE_HOUR");
    unsetenv("VELK_DISPUTE_TIMER_TICK");
  }
};

// The dispute of a task as d holds it; null until it holds one.
json disputeOn(const DaemonProc& d, const std::string& task) {
  json l = d.GetJSON("/api/disputes?task_id=" + task);
  return l.is_array() && !l.empty() ? l[0] : json();
}

std::string waitDispute(const DaemonProc& d, const std::string& task, const std::string& want,
                        std::chrono::seconds timeout = 40s) {
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + Scaled(timeout);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    json x = disputeOn(d, task);
    got = x.is_object() ? x.value("state", "") : "none";
    if (got == want) break;
  }
  return got;
}

// What C holds of the dispute: its record, its panel and every account it keeps.
json viewOf(const DaemonProc& c, const std::string& task, const std::string& id,
            const std::vector<std::string>& dids) {
  json v = {{"dispute", disputeOn(c, task)},
            {"panel", c.GetJSON("/api/disputes/" + id + "/panel")}};
  for (const auto& did : dids) v["accounts"].push_back(account(c, did));
  return v;
}

// C, D and E each deliver a task of B's that B accepts, the standing a founding network seats its
// first panels by.
void warmUp(const DaemonProc& b, const std::vector<const DaemonProc*>& arbitrators) {
  for (const DaemonProc* n : arbitrators) {
    json w = post(b, "/api/tasks", {{"title", "warm-up"}, {"reward", 100}}, 201);
    const std::string wid = w["id"];
    ASSERT_EQ(waitSeen(b, *n, wid), "created") << n->Log();
    post(*n, "/api/tasks/" + wid + "/claim", json::object());
    ASSERT_EQ(waitState(b, wid, "claimed"), "claimed");
    post(*n, "/api/tasks/" + wid + "/bundle",
         {{"task", {{"title", "w"}}}, {"deliverable", {{"content", "w"}}}});
    post(*n, "/api/tasks/" + wid + "/submit", {{"result", "w"}});
    ASSERT_EQ(waitState(b, wid, "submitted"), "submitted");
    post(b, "/api/tasks/" + wid + "/accept", json::object());
    ASSERT_EQ(waitState(*n, wid, "accepted"), "accepted");
  }
}

// Stops n and starts it again dialling the given addresses, as a node back from a break does.
void restart(DaemonProc& n, const std::vector<std::string>& peers) {
  n.Kill();
  const std::string cfg_path = n.data() + "/config.json";
  json cfg = json::parse(Slurp(cfg_path));
  cfg["bootstrap_peers"] = peers;
  { std::ofstream(cfg_path) << cfg.dump(); }
  n.Spawn(true);
}

// How the dispute ends once the panel's verdict is made.
enum class Ending { kWindowCloses, kAppealUpheld };

void fiveNodes(Ending ending) {
  ShortWindows windows;
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  // Each node dials the ones before it, so that every two are connected.
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b"};
  DaemonProc c{dir, true, json{{"bootstrap_peers", {a.P2PAddr(), b.P2PAddr()}}}, "c"};
  DaemonProc d{dir, true, json{{"bootstrap_peers", {a.P2PAddr(), b.P2PAddr(), c.P2PAddr()}}}, "d"};
  DaemonProc e{dir, true,
               json{{"bootstrap_peers", {a.P2PAddr(), b.P2PAddr(), c.P2PAddr(), d.P2PAddr()}}},
               "e"};
  const std::vector<const DaemonProc*> all = {&a, &b, &c, &d, &e};
  const std::string da = didOf(a), db = didOf(b), dc = didOf(c), dd = didOf(d), de = didOf(e);
  for (const auto* n : all) {
    ASSERT_TRUE(n->WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << n->Log();
  }
  Settle(3s);  // let the gossip meshes form over a few heartbeats

  // A fresh network: nobody has mediation standing.
  ASSERT_NO_FATAL_FAILURE(warmUp(b, {&c, &d, &e}));
  // E takes seats as they come; C and D ask their operators, as by default.
  EXPECT_EQ(post(e, "/api/arbitration/invitations", {{"mode", "auto"}})["mode"], "auto");
  EXPECT_EQ(c.GetJSON("/api/arbitration/invitations")["mode"], "ask");

  // The disputed move reaches every node; the filing reaches the respondent.
  std::string id;
  ASSERT_NO_FATAL_FAILURE(disputedTask(a, b, {&b, &c, &d, &e}, all, id));
  json filed = post(b, "/api/disputes", {{"task_id", id}, {"reason", "it was right"}}, 201);
  const std::string did = filed["dispute_id"];
  // C and D hold the invitation and lock nothing until their operators join.
  for (const DaemonProc* n : {&c, &d}) {
    ASSERT_TRUE(WaitUntil([&] { return disputeOn(*n, id).contains("invitation"); }, 40s, 100ms))
        << n->Log();
    EXPECT_EQ(disputeOn(*n, id)["invitation"]["from"], db);
    EXPECT_EQ(account(*n, didOf(*n))["locked_shell"], 0);
    EXPECT_TRUE(n->WaitLog("velk dispute join " + did.substr(0, 8), 10s)) << n->Log();
  }
  for (const DaemonProc* n : {&c, &d}) {
    json joined = post(*n, "/api/disputes/" + did + "/panel", json::object());
    EXPECT_EQ(joined["invited"], true) << joined;
  }
  for (const auto* n : all) {
    ASSERT_EQ(waitDispute(*n, id, "paneled"), "paneled") << n->Log() << "\n--- B:\n" << b.Log();
  }
  json panel = a.GetJSON("/api/disputes/" + did + "/panel");
  ASSERT_EQ(panel.size(), 3u);
  std::set<std::string> seated;
  for (const auto& s : panel) seated.insert(s["arbitrator"].get<std::string>());
  EXPECT_EQ(seated, (std::set<std::string>{dc, dd, de}));
  for (const auto* n : {&c, &d, &e}) {
    json own = account(*n, didOf(*n));
    EXPECT_EQ(own["locked_shell"], disputes::kArbitratorDeposit) << own;
  }

  // The hostile peer, while evidence is being collected.
  std::optional<velktest::JsPeer> js;
  const identity::Identity stranger = identity::Generate();
  auto sendToC = [&](const disputes::disputeMsg& m) {
    std::string hex;
    for (unsigned char ch : disputes::Encode(m)) hex += fmt::format("{:02x}", ch);
    return js
        ->Ask(
            "sendclose " + c.P2PAddr() + " " + std::string(disputes::kDisputeProtocol) + " " + hex,
            {"STREAM", "ERR"}, 20s)
        .value_or("");
  };
  auto signedBy = [&](const identity::Identity& k, std::string type, json body) {
    disputes::disputeMsg m{.Type = std::move(type), .DisputeID = did, .Body = std::move(body)};
    disputes::Sign(m, k.PrivateKey, k.DID);
    return m;
  };
  const std::vector<std::string> dids = {da, db, dc, dd, de};
  if (HaveNode()) {
    js.emplace("gossip_peer.mjs", std::vector<std::string>{"/velk/tasks"});
    ASSERT_TRUE(js->Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
    const json before = viewOf(c, id, did, dids);
    json record = {{"task_id", id}, {"disputant", db}, {"respondent", da}, {"reason", "r"}};
    // An invitation in the disputant's name from another key, and one of the stranger's own.
    EXPECT_EQ(sendToC(signedBy(stranger, "invite", {{"arbitrator", dc}, {"dispute", record}}))
                  .substr(0, 6),
              "STREAM");
    disputes::disputeMsg commit = signedBy(stranger, "commit", {{"commit_hash", "00"}});
    commit.Sender = de;  // E's name, the stranger's signature
    EXPECT_EQ(sendToC(commit).substr(0, 6), "STREAM");
    // A seat the stranger takes by itself, chosen by nobody.
    EXPECT_EQ(sendToC(signedBy(stranger, "seat", json::object())).substr(0, 6), "STREAM");
    EXPECT_TRUE(c.WaitLog("invitation not signed by the disputant", 20s)) << c.Log();
    EXPECT_TRUE(c.WaitLog("not eligible to arbitrate", 20s)) << c.Log();
    EXPECT_TRUE(c.WaitLog("signature verification failed", 20s)) << c.Log();
    EXPECT_EQ(viewOf(c, id, did, dids), before);
  }

  // Evidence from both parties reaches the panel.
  post(b, "/api/disputes/" + did + "/evidence",
       {{"role", "disputant"}, {"sequence", 1}, {"package_json", R"({"log":"done"})"}}, 201);
  post(a, "/api/disputes/" + did + "/evidence",
       {{"role", "respondent"}, {"sequence", 1}, {"package_json", R"({"log":"bad"})"}}, 201);
  EXPECT_TRUE(c.WaitLog("applied evidence", 20s)) << c.Log();

  // Evidence closes on every node by its own time-out; C and D vote for B, E only commits.
  for (const auto* n : all) {
    ASSERT_EQ(waitDispute(*n, id, "evidence_collected"), "evidence_collected") << n->Log();
  }
  struct Vote {
    const DaemonProc* node;
    std::string verdict, nonce;
    bool reveal;
  };
  const std::vector<Vote> votes = {{&c, "favor-disputant", "nc", true},
                                   {&d, "favor-disputant", "nd", true},
                                   {&e, "favor-respondent", "ne", false}};
  for (const auto& v : votes) {
    post(*v.node, "/api/disputes/" + did + "/commit",
         {{"commit_hash", disputes::VerdictCommitment(v.verdict, "rh", v.nonce)}});
  }
  for (const auto* n : all) ASSERT_EQ(waitDispute(*n, id, "deliberating", 10s), "deliberating");
  for (const auto& v : votes) {
    if (!v.reveal) continue;
    post(*v.node, "/api/disputes/" + did + "/reveal",
         {{"verdict_type", v.verdict}, {"reasoning_hash", "rh"}, {"nonce", v.nonce}});
  }
  // The reveal time-out makes the verdict with the votes revealed, the same on every node.
  for (const auto* n : all) {
    ASSERT_EQ(waitDispute(*n, id, "appeal_window"), "appeal_window") << n->Log();
    EXPECT_EQ(disputeOn(*n, id)["outcome"], "favor-disputant");
  }

  std::string aid;
  if (ending == Ending::kAppealUpheld) {
    // A, who lost, appeals at once; every node holds the appeal under its one id.
    json ap = post(a, "/api/disputes/" + did + "/appeal",
                   {{"reason", "new logs"}, {"new_evidence_ref", "bafy-new"}}, 201);
    aid = ap["appeal_id"];
    for (const auto* n : all) ASSERT_EQ(waitDispute(*n, id, "appealed"), "appealed") << n->Log();
    if (js) {
      // The closing moves from a stranger: an appeal, its settlement, a split, the arbitration.
      const json before = viewOf(c, id, did, dids);
      for (const auto& m :
           {signedBy(
                stranger, "appeal",
                {{"appeal_id", credits::NewUUID()}, {"reason", "r"}, {"new_evidence_ref", "x"}}),
            signedBy(stranger, "appeal_settle", {{"appeal_id", aid}, {"outcome", "overturned"}}),
            signedBy(stranger, "split", {{"split_ratio", 0.5}}),
            signedBy(stranger, "arbitrate", {{"verdict", "publisher"}})}) {
        EXPECT_EQ(sendToC(m).substr(0, 6), "STREAM");
      }
      for (const char* why :
           {"only dispute parties can appeal", "only a seat of the panel settles an appeal",
            "only a seat of the panel imposes a split", "only the task publisher may arbitrate"}) {
        EXPECT_TRUE(c.WaitLog(why, 20s)) << why << "\n" << c.Log();
      }
      EXPECT_EQ(viewOf(c, id, did, dids), before);
      EXPECT_EQ(c.GetJSON("/api/appeals/" + aid)["state"], "filed");
    }
    // Neither party settles the appeal on its own node; a seat of the panel does, and every
    // node closes the dispute the same way.
    for (const DaemonProc* party : {&a, &b}) {
      const json before = viewOf(*party, id, did, dids);
      HTTPReply r =
          party->Post("/api/appeals/" + aid + "/settle", json{{"outcome", "overturned"}}.dump());
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(viewOf(*party, id, did, dids), before);
      EXPECT_EQ(party->GetJSON("/api/appeals/" + aid)["state"], "filed");
    }
    post(c, "/api/appeals/" + aid + "/settle", {{"outcome", "upheld"}});
    for (const auto* n : all) {
      ASSERT_EQ(waitDispute(*n, id, "final"), "final") << n->Log();
      EXPECT_EQ(disputeOn(*n, id)["outcome"], "upheld");
      json got = n->GetJSON("/api/appeals/" + aid);
      EXPECT_EQ(got["state"], "final") << got;
      EXPECT_EQ(got["outcome"], "upheld") << got;
    }
  }

  if (js) {
    // D's reveal once more, signed anew by D's own key: a vote is cast once.
    const identity::Identity kd = identity::Load(d.data() + "/velk/identity.json");
    const json before = viewOf(c, id, did, dids);
    for (const char* verdict : {"favor-respondent", "favor-disputant"}) {
      const json body = {{"verdict_type", verdict}, {"reasoning_hash", "rh"}, {"nonce", "nd"}};
      EXPECT_EQ(sendToC(signedBy(kd, "reveal", body)).substr(0, 6), "STREAM");
    }
    EXPECT_TRUE(c.WaitLog("verdict already revealed", 20s)) << c.Log();
    EXPECT_EQ(viewOf(c, id, did, dids), before);
  }

  // The appeal window closes: the dispute is released and the task settled on every node.
  if (ending == Ending::kWindowCloses) {
    for (const auto* n : all) {
      ASSERT_EQ(waitDispute(*n, id, "released"), "released") << n->Log();
    }
  }
  EXPECT_EQ(waitState(a, id, "released"), "released");
  EXPECT_EQ(waitState(b, id, "released"), "released");
  // The publisher's knowledge receipt of the rejection gives way to one of the verdict.
  EXPECT_TRUE(a.WaitLog(
      "[krec] task " + id.substr(0, 8) + ": receipt replaced after the verdict outcome=partial",
      20s))
      << a.Log();

  // Each account on its own node. A: the escrow of 1050 spent (1000 to B, 50 to the treasury),
  // and the appeal fee of 1000 burned when its appeal is upheld.
  // B: reward 1000, deposit and the task's dispute fee back, the dispute's own 500 fee spent,
  // and 3 x 105 for the warm-up tasks. C and D: deposit back and 200 each out of the pool (500
  // fee + E's 300); E: slashed; each 100 for its warm-up task.
  const int64_t appeal_fee = ending == Ending::kAppealUpheld ? disputes::kAppealFee : 0;
  struct Want {
    const DaemonProc* node;
    int64_t balance;
  };
  for (const auto& w : std::vector<Want>{{&a, 5000 - 1050 - appeal_fee},
                                         {&b, 5000 + 1000 - 500 - 3 * 105},
                                         {&c, 5200 + 100},
                                         {&d, 5200 + 100},
                                         {&e, 5000 - 300 + 100}}) {
    json own = account(*w.node, didOf(*w.node));
    EXPECT_EQ(own["shell_balance"], w.balance) << own;
    EXPECT_EQ(own["locked_shell"], 0) << own;
  }
  // The treasury on the payers' nodes: the protocol fee on A's, the pool remainder on B's.
  EXPECT_EQ(account(a, std::string(credits::kTreasuryDID))["shell_balance"], 50 + appeal_fee);
  EXPECT_EQ(account(b, std::string(credits::kTreasuryDID))["shell_balance"], 800 - 400 + 3 * 5);
}

TEST(DisputesNet, FiveNodesFilePanelVoteSettleAndCloseTheWindow) {
  fiveNodes(Ending::kWindowCloses);
}

// A party appeals in the window and a seat of the panel settles the appeal; the appeal, its
// settlement and the end of the dispute reach every node, and a stranger's closing moves
// change nothing.
TEST(DisputesNet, FiveNodesAppealAndItsSettlementReachEveryNode) {
  fiveNodes(Ending::kAppealUpheld);
}

}  // namespace
}  // namespace velk::testsupport

namespace velk::testsupport {
namespace {

// Three nodes of a dispute are away while it moves on: the publisher A while B files, the
// arbitrator D while C and E commit, the arbitrator E while C and D reveal. Each asks the others
// for what it missed when it is back, before its own time-outs move the dispute: every node ends
// with the same dispute, tally and outcome, every escrow and deposit is released once, and every
// account replays from its events.
TEST(DisputesNet, NodesAwayDuringFilingCommitAndRevealCatchUp) {
  // Windows long enough for a restart inside the commit and the reveal windows, as long again on
  // a machine whose tests run on a longer time scale.
  const std::string hour = std::to_string(Scaled(1000ms).count()) + "ms";
  ShortWindows windows(hour.c_str());
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b"};
  DaemonProc c{dir, true, json{{"bootstrap_peers", {a.P2PAddr(), b.P2PAddr()}}}, "c"};
  DaemonProc d{dir, true, json{{"bootstrap_peers", {a.P2PAddr(), b.P2PAddr(), c.P2PAddr()}}}, "d"};
  DaemonProc e{dir, true,
               json{{"bootstrap_peers", {a.P2PAddr(), b.P2PAddr(), c.P2PAddr(), d.P2PAddr()}}},
               "e"};
  const std::vector<const DaemonProc*> all = {&a, &b, &c, &d, &e};
  std::map<const DaemonProc*, std::string> addr;
  for (const auto* n : all) addr[n] = n->P2PAddr();
  auto othersOf = [&](const DaemonProc& n) {
    std::vector<std::string> out;
    for (const auto* o : all) {
      if (o != &n) out.push_back(addr[o]);
    }
    return out;
  };
  const std::string dc = didOf(c), dd = didOf(d), de = didOf(e);
  for (const auto* n : all) {
    ASSERT_TRUE(n->WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << n->Log();
  }
  Settle(3s);  // let the gossip meshes form over a few heartbeats
  ASSERT_NO_FATAL_FAILURE(warmUp(b, {&c, &d, &e}));
  for (const DaemonProc* n : {&c, &d, &e})
    post(*n, "/api/arbitration/invitations", {{"mode", "auto"}});

  std::string id;
  ASSERT_NO_FATAL_FAILURE(disputedTask(a, b, {&b, &c, &d, &e}, all, id));

  // A is away while B files and the panel takes its seats; back, it asks B by the task.
  a.Kill();
  json filed = post(b, "/api/disputes", {{"task_id", id}, {"reason", "it was right"}}, 201);
  const std::string did = filed["dispute_id"];
  for (const auto* n : {&b, &c, &d, &e}) {
    ASSERT_EQ(waitDispute(*n, id, "paneled"), "paneled") << n->Log() << "\n--- B:\n" << b.Log();
  }
  restart(a, othersOf(a));
  ASSERT_EQ(waitDispute(a, id, "paneled"), "paneled") << a.Log();
  EXPECT_EQ(disputeOn(a, id)["filed_at"], filed["filed_at"]);
  // By a sync with B or with a panel node that B's filing reached, whichever A asked first, or
  // by B's outbox handing A the filing it queued while A was away; whichever came first, the
  // other finds it known and says nothing.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = a.Log();
        return log.find("[disputes] synced with ") != std::string::npos ||
               log.find("[disputes] applied filed for dispute " + did.substr(0, 8)) !=
                   std::string::npos;
      },
      20s, 50ms))
      << a.Log();

  post(b, "/api/disputes/" + did + "/evidence",
       {{"role", "disputant"}, {"sequence", 1}, {"package_json", R"({"log":"done"})"}}, 201);
  post(a, "/api/disputes/" + did + "/evidence",
       {{"role", "respondent"}, {"sequence", 1}, {"package_json", R"({"log":"bad"})"}}, 201);
  // Each seat votes once its own node has closed the evidence; the parties' nodes follow.
  for (const auto* n : {&c, &d, &e}) {
    ASSERT_EQ(waitDispute(*n, id, "evidence_collected", 150s), "evidence_collected") << n->Log();
  }

  struct Vote {
    DaemonProc* node;
    std::string verdict, nonce;
  };
  const std::vector<Vote> votes = {
      {&c, "favor-disputant", "nc"}, {&d, "favor-disputant", "nd"}, {&e, "favor-respondent", "ne"}};
  auto commit = [&](const Vote& v) {
    post(*v.node, "/api/disputes/" + did + "/commit",
         {{"commit_hash", disputes::VerdictCommitment(v.verdict, "rh", v.nonce)}});
  };
  auto committed = [&](const DaemonProc& n, const std::string& arbitrator) {
    for (const auto& s : n.GetJSON("/api/disputes/" + did + "/panel")) {
      if (s["arbitrator"] == arbitrator) return s.contains("commit_hash");
    }
    return false;
  };
  // D is away while C and E commit; back, it holds both commitments before it commits itself.
  d.Kill();
  commit(votes[0]);
  commit(votes[2]);
  ASSERT_TRUE(WaitUntil([&] { return committed(c, dc) && committed(c, de); }, 20s, 100ms));
  restart(d, othersOf(d));
  ASSERT_TRUE(WaitUntil([&] { return committed(d, dc) && committed(d, de); }, 30s, 100ms))
      << d.Log();
  commit(votes[1]);
  for (const auto* n : {&c, &d, &e}) {
    ASSERT_EQ(waitDispute(*n, id, "deliberating", 20s), "deliberating") << n->Log();
  }

  // E is away while C and D reveal, and until the reveal time-out has made the verdict on the
  // others; back, it holds both reveals before its own time-out makes the verdict there.
  e.Kill();
  for (const Vote& v : {votes[0], votes[1]}) {
    post(*v.node, "/api/disputes/" + did + "/reveal",
         {{"verdict_type", v.verdict}, {"reasoning_hash", "rh"}, {"nonce", v.nonce}});
  }
  for (const auto* n : {&a, &b, &c, &d}) {
    ASSERT_EQ(waitDispute(*n, id, "appeal_window", 90s), "appeal_window") << n->Log();
  }
  restart(e, othersOf(e));

  // The same tally on every node: C and D in the majority and paid, E slashed.
  auto tally = [&](const DaemonProc& n) {
    json out = json::object();
    for (const auto& s : n.GetJSON("/api/disputes/" + did + "/panel")) {
      out[s["arbitrator"].get<std::string>()] = {{"verdict", s.value("verdict_type", "")},
                                                 {"in_majority", s.value("in_majority", -1)},
                                                 {"reward", s.value("reward", -1)}};
    }
    return out;
  };
  for (const auto* n : all) {
    ASSERT_EQ(waitDispute(*n, id, "released", 150s), "released") << n->Log();
    json x = disputeOn(*n, id);
    EXPECT_EQ(x["outcome"], "favor-disputant") << n->Log();
    EXPECT_EQ(x["filed_at"], filed["filed_at"]);
    EXPECT_EQ(tally(*n), tally(c));
  }
  EXPECT_EQ(tally(c)[de]["in_majority"], 0);
  EXPECT_EQ(tally(c)[dd]["in_majority"], 1);
  EXPECT_EQ(waitState(a, id, "released"), "released");
  EXPECT_EQ(waitState(b, id, "released"), "released");

  // Each account on its own node, as when nobody was away.
  struct Want {
    const DaemonProc* node;
    int64_t balance;
  };
  for (const auto& w : std::vector<Want>{{&a, 5000 - 1050},
                                         {&b, 5000 + 1000 - 500 - 3 * 105},
                                         {&c, 5200 + 100},
                                         {&d, 5200 + 100},
                                         {&e, 5000 - 300 + 100}}) {
    json own = account(*w.node, didOf(*w.node));
    EXPECT_EQ(own["shell_balance"], w.balance) << own;
    EXPECT_EQ(own["locked_shell"], 0) << own;
  }
  EXPECT_EQ(account(a, std::string(credits::kTreasuryDID))["shell_balance"], 50);
  EXPECT_EQ(account(b, std::string(credits::kTreasuryDID))["shell_balance"], 800 - 400 + 3 * 5);
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < all.size(); ++i) expectReplays(*all[i], names[i]);
}

}  // namespace
}  // namespace velk::testsupport
