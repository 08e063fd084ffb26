// Disputes across processes: A publishes, B claims and delivers, A rejects, and B disputes the
// task and files its dispute over real HTTP on its own daemon. The dispute routes act only as
// the node itself: a body naming another DID, or a party taking a seat, changes no state and
// no balance. B's evidence, sent to A again after A restarts, is stored once. The routes'
// answers for bad ids and bodies are a table.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/disputes/exchange.h"
#include "internal/identity/identity.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/process.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

HTTPReply call(const DaemonProc& d, const std::string& method, const std::string& path,
               const std::string& body) {
  return method == "GET" ? d.Get(path, d.Root()) : d.Post(path, body);
}

std::string message(const HTTPReply& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("message", "") : "";
}

TEST(DisputesProcess, ClaimantDisputesAndOnlyActsAsItself) {
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b"};
  const std::string da = didOf(a), db = didOf(b);
  ASSERT_TRUE(b.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << b.Log();
  Settle(3s);  // let the gossip meshes form over a few heartbeats

  HTTPReply t = a.Post("/api/tasks", R"({"title":"x","reward":1000,"require_deposit":true})");
  ASSERT_EQ(t.status, 201) << t.body;
  const std::string id = json::parse(t.body)["id"];
  ASSERT_EQ(waitSeen(a, b, id), "created") << b.Log();
  ASSERT_EQ(b.Post("/api/tasks/" + id + "/claim", "{}").status, 200);
  ASSERT_EQ(waitState(a, id, "claimed"), "claimed");
  ASSERT_EQ(b.Post("/api/tasks/" + id + "/bundle",
                   R"({"task":{"title":"x"},"deliverable":{"content":"x"}})")
                .status,
            200);
  ASSERT_EQ(b.Post("/api/tasks/" + id + "/submit", R"({"result":"x"})").status, 200);
  ASSERT_EQ(waitState(a, id, "submitted"), "submitted");
  ASSERT_EQ(a.Post("/api/tasks/" + id + "/reject", R"({"reason":"no"})").status, 200);
  ASSERT_EQ(waitState(b, id, "rejected"), "rejected");

  // Only the claimant disputes the task; its node locks the fee.
  EXPECT_EQ(message(a.Post("/api/tasks/" + id + "/dispute", "{}")),
            "only claimant can perform this action");
  HTTPReply moved = b.Post("/api/tasks/" + id.substr(0, 8) + "/dispute", "{}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json::parse(moved.body)["state"], "disputed");
  EXPECT_EQ(account(b, db)["locked_shell"], 300 + 500);

  // Hostile bodies on B: another DID as disputant, a party seating itself or naming A.
  const json before = account(b, db);
  struct Case {
    std::string path;
    json body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/disputes",
            {{"task_id", id}, {"disputant", da}},
            403,
            "a node acts only as itself: disputant must be this node's DID"},
       }) {
    HTTPReply r = b.Post(c.path, c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(message(r), c.message);
  }
  EXPECT_EQ(b.GetJSON("/api/disputes"), json::array());
  EXPECT_EQ(account(b, db), before);

  HTTPReply filed =
      b.Post("/api/disputes", json{{"task_id", id}, {"reason", "it was right"}}.dump());
  ASSERT_EQ(filed.status, 201) << filed.body;
  json d = json::parse(filed.body);
  const std::string did = d["dispute_id"];
  EXPECT_EQ(d["disputant"], db);
  EXPECT_EQ(d["respondent"], da);
  EXPECT_EQ(d["state"], "filed");
  EXPECT_EQ(account(b, db)["locked_shell"], 300 + 500 + 500);

  const json after_filing = account(b, db);
  for (const auto& c : std::vector<Case>{
           {"/api/disputes/" + did + "/panel",
            {{"arbitrator", da}},
            403,
            "a node acts only as itself: arbitrator must be this node's DID"},
           {"/api/disputes/" + did + "/panel", json::object(), 400,
            "peer is a party to the dispute"},
           {"/api/disputes/" + did + "/commit",
            {{"arbitrator", da}, {"commit_hash", "00"}},
            403,
            "a node acts only as itself: arbitrator must be this node's DID"},
           {"/api/disputes/" + did + "/appeal",
            {{"appellant", da}, {"reason", "r"}, {"new_evidence_ref", "x"}},
            403,
            "a node acts only as itself: appellant must be this node's DID"},
           {"/api/disputes/" + did + "/evidence",
            {{"submitter", da}, {"sequence", 1}, {"package_json", "{}"}},
            403,
            "a node acts only as itself: submitter must be this node's DID"},
           {"/api/disputes/" + did + "/arbitrate",
            {{"verdict", "claimant"}},
            403,
            "only the task publisher may arbitrate"},
       }) {
    HTTPReply r = b.Post(c.path, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(message(r), c.message) << c.path;
  }
  EXPECT_EQ(account(b, db), after_filing);
  EXPECT_EQ(b.GetJSON("/api/disputes/" + did.substr(0, 6))["state"], "filed");
  EXPECT_TRUE(b.GetJSON("/api/disputes/" + did + "/panel").is_null());
  json listed = b.GetJSON("/api/disputes?task_id=" + id.substr(0, 8));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["dispute_id"], did);

  // A holds B's dispute from B's own filing time, so the panel time-out falls alike on both.
  WaitUntil([&] { return !a.GetJSON("/api/disputes").empty(); }, 20s, 100ms);
  ASSERT_EQ(a.GetJSON("/api/disputes").size(), 1u) << a.Log();
  EXPECT_EQ(a.GetJSON("/api/disputes/" + did)["filed_at"], d["filed_at"]);

  // Outcomes come only from the panel: each party, on its own node, is refused every move that
  // ends the dispute, and nothing changes on either node.
  auto view = [&](const DaemonProc& n) {
    return json{{"dispute", n.GetJSON("/api/disputes/" + did)},
                {"task", n.GetJSON("/api/tasks/" + id)["state"]},
                {"publisher", account(n, da)},
                {"claimant", account(n, db)}};
  };
  const json view_a = view(a), view_b = view(b);
  EXPECT_EQ(view_a["dispute"]["state"], "filed");
  EXPECT_EQ(view_a["task"], "disputed");
  EXPECT_EQ(view_a["dispute"], view_b["dispute"]);
  for (const DaemonProc* party : {&a, &b}) {
    for (const auto& c : std::vector<Case>{
             {"/api/disputes/" + did + "/split-verdict",
              {{"split_ratio", 0.7}},
              403,
              "a party cannot decide its own dispute"},
             {"/api/disputes/" + did + "/settle", json::object(), 403,
              "a party cannot decide its own dispute"},
         }) {
      HTTPReply r = party->Post(c.path, c.body.dump());
      EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
      EXPECT_EQ(message(r), c.message) << c.path;
    }
  }
  EXPECT_EQ(view(a), view_a);
  EXPECT_EQ(view(b), view_b);

  // B's evidence package, sent to A by a js peer, is stored once; A restarts, and the same
  // message replayed is still a duplicate there.
  if (!HaveNode()) return;
  auto sql = [&](const std::string& q) {
    ProcResult r =
        RunProcess({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", a.data() + "/velk.db", q});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  sql("UPDATE disputes SET state = 'paneled' WHERE dispute_id = '" + did + "'");
  const identity::Identity kb = identity::Load(b.data() + "/velk/identity.json");
  auto signedByB = [&](std::string type, json body) {
    disputes::disputeMsg m{.Type = std::move(type), .DisputeID = did, .Body = std::move(body)};
    disputes::Sign(m, kb.PrivateKey, kb.DID);
    return disputes::Encode(m);
  };
  const std::string evidence = signedByB(
      "evidence", {{"role", "disputant"}, {"sequence", 2}, {"package_json", R"({"log":"x"})"}});
  velktest::JsPeer js("gossip_peer.mjs", std::vector<std::string>{"/velk/tasks"});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  auto sendToA = [&](const std::string& data) {
    std::string hex;
    for (unsigned char ch : data) hex += fmt::format("{:02x}", ch);
    return js
        .Ask("sendclose " + a.P2PAddr() + " " + std::string(disputes::kDisputeProtocol) + " " + hex,
             {"STREAM", "ERR"}, 20s)
        .value_or("");
  };
  const std::string count_sql =
      "SELECT COUNT(*) FROM dispute_evidence WHERE dispute_id = '" + did + "'";
  EXPECT_EQ(sendToA(evidence).substr(0, 6), "STREAM");
  ASSERT_TRUE(a.WaitLog("applied evidence", 20s)) << a.Log();
  EXPECT_EQ(sql(count_sql), "1\n");

  a.Kill();
  a.Spawn(true);
  EXPECT_EQ(sendToA(evidence).substr(0, 6), "STREAM");
  // A message of its own kind after the replay, whose refusal shows A has read its streams.
  EXPECT_EQ(sendToA(signedByB("after-restart", json::object())).substr(0, 6), "STREAM");
  ASSERT_TRUE(a.WaitLog("refused after-restart", 30s)) << a.Log();
  Settle(1s);  // a second copy of the evidence would be stored by now
  EXPECT_EQ(sql(count_sql), "1\n");
  EXPECT_EQ(a.GetJSON("/api/disputes/" + did)["state"], "paneled");
}

// B files while A, the respondent, is away: the direct stream gives up, the filing waits in B's
// outbox and reaches A once A is back, with B's filing time, so that both count the panel
// time-out alike.
TEST(DisputesProcess, AFilingReachesARespondentThatWasAway) {
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b"};
  ASSERT_TRUE(b.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << b.Log();
  Settle(3s);  // let the gossip meshes form over a few heartbeats
  json t =
      post(a, "/api/tasks", {{"title", "x"}, {"reward", 1000}, {"require_deposit", true}}, 201);
  const std::string id = t["id"];
  ASSERT_EQ(waitSeen(a, b, id), "created") << b.Log();
  post(b, "/api/tasks/" + id + "/claim", json::object());
  ASSERT_EQ(waitState(a, id, "claimed"), "claimed");
  post(b, "/api/tasks/" + id + "/bundle",
       {{"task", {{"title", "x"}}}, {"deliverable", {{"content", "x"}}}});
  post(b, "/api/tasks/" + id + "/submit", {{"result", "x"}});
  ASSERT_EQ(waitState(a, id, "submitted"), "submitted");
  post(a, "/api/tasks/" + id + "/reject", {{"reason", "no"}});
  ASSERT_EQ(waitState(b, id, "rejected"), "rejected");
  post(b, "/api/tasks/" + id + "/dispute", json::object());
  ASSERT_EQ(waitState(a, id, "disputed"), "disputed") << a.Log();

  a.Kill();
  json filed = post(b, "/api/disputes", {{"task_id", id}, {"reason", "it was right"}}, 201);
  const std::string did = filed["dispute_id"];
  ASSERT_TRUE(b.WaitLog("/velk/disputes/1.0.0] failed to notify counterparty", 60s)) << b.Log();

  // A comes back and dials B itself.
  const std::string cfg_path = a.data() + "/config.json";
  json cfg = json::parse(Slurp(cfg_path));
  cfg["bootstrap_peers"] = {b.P2PAddr()};
  { std::ofstream(cfg_path) << cfg.dump(); }
  a.Spawn(true);
  ASSERT_TRUE(
      WaitUntil([&] { return a.Get("/api/disputes/" + did, a.Root()).status == 200; }, 120s, 500ms))
      << a.Log() << "\n--- B:\n"
      << b.Log();
  json held = a.GetJSON("/api/disputes/" + did);
  EXPECT_EQ(held["state"], "filed");
  EXPECT_EQ(held["filed_at"], filed["filed_at"]);
  EXPECT_EQ(held["disputant"], didOf(b));
}

TEST(DisputesProcess, RoutesAnswerTheirErrors) {
  TempDir dir;
  DaemonProc a(dir);
  const std::string none(36, 'f');
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/disputes", "", 200, ""},
           {"POST", "/api/disputes", "", 400, "invalid request body"},
           {"POST", "/api/disputes", "{}", 400, "task_id and disputant required"},
           {"GET", "/api/disputes/a", "", 404, "dispute ID prefix too short (min 2 chars)"},
           {"GET", "/api/disputes/%25%25", "", 404, "dispute not found"},
           {"GET", "/api/disputes/" + none, "", 404, "dispute not found: " + none},
           {"POST", "/api/disputes/" + none + "/settle", "", 400, "dispute not found: " + none},
           {"POST", "/api/disputes/" + none + "/tally", "", 200, ""},
           {"POST", "/api/disputes/" + none + "/commit", "[]", 400, "invalid request body"},
           {"POST", "/api/disputes/" + none + "/arbitrate", R"({"verdict":"maybe"})", 400,
            "verdict must be claimant, publisher, or split"},
           {"POST", "/api/disputes/" + none + "/arbitrate",
            R"({"verdict":"split","split_ratio":1.5})", 400,
            "split_ratio must be between 0.0 and 1.0"},
           {"POST", "/api/disputes/" + none + "/arbitrate", R"({"verdict":"claimant"})", 404,
            "dispute not found: " + none},
           {"POST", "/api/disputes/" + none + "/appeal", "{}", 400,
            "reason and new_evidence_ref required"},
           {"GET", "/api/appeals/" + none, "", 404, "appeal not found: " + none},
           {"POST", "/api/appeals/" + none + "/settle", "{}", 400,
            "outcome required (overturned or upheld)"},
           {"POST", "/api/appeals/" + none + "/settle", R"({"outcome":"maybe"})", 400, ""},
           {"POST", "/api/disputes/check-timeouts", "", 200, ""},
       }) {
    HTTPReply r = call(a, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(message(r), c.message) << c.path;
    }
  }
  EXPECT_EQ(a.GetJSON("/api/disputes"), json::array());
  json sweep = json::parse(a.Post("/api/disputes/check-timeouts", "").body);
  EXPECT_EQ(sweep, (json{{"actions", json::array()}, {"count", 0}}));
  json tally = json::parse(a.Post("/api/disputes/" + none + "/tally", "").body);
  EXPECT_EQ(tally, (json{{"outcome", "split"}, {"majority", 0}, {"total", 0}}));
}

}  // namespace
}  // namespace velk::testsupport
