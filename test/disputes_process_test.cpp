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

std::string toHex(const std::string& data) {
  std::string hex;
  for (unsigned char ch : data) hex += fmt::format("{:02x}", ch);
  return hex;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A length-prefixed frame of the sync stream.
std::string frame(const std::string& body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xff);
  return out + body;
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

  std::string id;
  ASSERT_NO_FATAL_FAILURE(disputedTask(a, b, {&b}, {}, id));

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

  // The sync stream with hostile peers, whose keys the test holds. A stranger to the dispute
  // asks A for it, in its own name and in B's: A hands over nothing.
  const identity::Identity ks = identity::Generate(), stranger = identity::Generate();
  velktest::JsPeer asker(
      "gossip_peer.mjs",
      std::vector<std::string>{"/velk/tasks", toHex(stranger.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(asker.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  auto held = [&] {
    return json{{"dispute", a.GetJSON("/api/disputes/" + did)},
                {"panel", a.GetJSON("/api/disputes/" + did + "/panel")},
                {"evidence", sql(count_sql)},
                {"publisher", account(a, da)},
                {"claimant", account(a, db)}};
  };
  const std::string sync_proto(disputes::kDisputeSyncProtocol);
  for (const std::string& as : {stranger.DID, db}) {
    disputes::syncRequest req{.DID = as, .Tasks = {id}};
    req.Disputes[did] = {};
    const std::string reply = asker
                                  .Ask("ask " + a.P2PAddr() + " " + sync_proto + " " +
                                           toHex(frame(disputes::EncodeSyncRequest(req))),
                                       {"REPLY", "ERR"}, 20s)
                                  .value_or("");
    if (as == stranger.DID) {
      ASSERT_EQ(reply.substr(0, 6), "REPLY ") << reply;
      const std::string bytes = fromHex(reply.substr(6));
      ASSERT_GE(bytes.size(), 4u) << reply;
      EXPECT_TRUE(disputes::DecodeSyncAnswer(bytes.substr(4)).Messages.empty()) << bytes;
    } else {
      EXPECT_EQ(reply.find("REPLY 0"), std::string::npos) << reply;  // the stream is reset
    }
  }
  EXPECT_TRUE(a.WaitLog("the DID named is not the peer's", 20s)) << a.Log();

  // As a seat of the dispute on A, it is asked in turn when it connects, and answers with a
  // replay, a forgery, a vote out of order, a message of another dispute and one over the
  // bound; asked again, with a frame over the bound. Nothing changes on A.
  sql("INSERT INTO dispute_panel (dispute_id, arbitrator, deposit, accepted_at) VALUES ('" + did +
      "', '" + ks.DID + "', 300, '2026-01-01T00:00:00Z')");
  const json unchanged = held();
  velktest::JsPeer hostile(
      "gossip_peer.mjs",
      std::vector<std::string>{"/velk/tasks", toHex(ks.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(hostile.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  auto signedBy = [&](const identity::Identity& k, std::string type, std::string dispute, json body,
                      std::string as = "") {
    disputes::disputeMsg m{
        .Type = std::move(type), .DisputeID = std::move(dispute), .Body = std::move(body)};
    disputes::Sign(m, k.PrivateKey, k.DID);
    if (!as.empty()) m.Sender = std::move(as);
    return disputes::Encode(m);
  };
  disputes::syncAnswer hostile_answer{
      .Messages = {evidence,
                   signedBy(ks, "evidence", did, {{"role", "disputant"}, {"sequence", 3}}, db),
                   signedBy(ks, "reveal", did,
                            {{"verdict_type", "favor-respondent"},
                             {"reasoning_hash", "h"},
                             {"nonce", "n"}}),
                   signedBy(kb, "evidence", "0dd00000-0000-4000-8000-000000000001",
                            {{"role", "disputant"}, {"sequence", 1}}),
                   std::string(disputes::kMaxDisputeMessage + 1, 'x')},
      .More = true};
  std::string over(4, '\0');
  over[0] = 0x7f;  // a length field far past the answer's bound
  ASSERT_EQ(hostile
                .Ask("serve " + sync_proto + " " +
                         toHex(frame(disputes::EncodeSyncAnswer(hostile_answer))) + " " +
                         toHex(over + "xxxx"),
                     {"SERVING", "ERR"}, 20s)
                .value_or(""),
            "SERVING");
  ASSERT_EQ(hostile.Ask("connect " + a.P2PAddr(), {"CONNECTED", "ERR"}, 20s).value_or(""),
            "CONNECTED");
  ASSERT_TRUE(a.WaitLog(
      "synced with " + ks.DID.substr(0, 16) + ": 0 applied, 2 known, 2 refused, 1 ignored", 30s))
      << a.Log();
  a.Post("/api/disputes/check-timeouts", "");
  Settle(1s);  // the vote out of order is tried again meanwhile
  EXPECT_EQ(held(), unchanged);

  // The same kinds on the direct stream: a message of a dispute A does not hold, one over the
  // bound, the vote out of order, the replay; then one of its own kind whose refusal shows A has
  // read the others.
  auto sendByAsker = [&](const std::string& data) {
    return asker
        .Ask("sendclose " + a.P2PAddr() + " " + std::string(disputes::kDisputeProtocol) + " " +
                 toHex(data),
             {"STREAM", "ERR"}, 20s)
        .value_or("");
  };
  for (const std::string& m :
       {hostile_answer.Messages[3], std::string(disputes::kMaxDisputeMessage + 1, '{'),
        hostile_answer.Messages[2], evidence}) {
    (void)sendByAsker(m);
  }
  EXPECT_TRUE(a.WaitLog("keeping evidence for dispute 0dd00000", 20s)) << a.Log();
  (void)sendByAsker(signedBy(kb, "after-direct", did, json::object()));
  ASSERT_TRUE(a.WaitLog("refused after-direct", 30s)) << a.Log();
  EXPECT_EQ(held(), unchanged);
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
  std::string id;
  ASSERT_NO_FATAL_FAILURE(disputedTask(a, b, {&b}, {&a}, id));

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
