// Knowledge receipts across two daemons: the publisher's node makes one receipt for every task
// it settles (accepted or rejected), written as a block under its own DID, served by the
// receipt routes; a task given back to the market makes none, and the claimant's node none. A
// thin receipt is deepened through an extraction task the other node answers, and a dispute's
// verdict after a rejection replaces the rejection's receipt.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Removes a task's receipt with everything stored beside it, as if it had never been made.
void forgetReceipt(const DaemonProc& d, const std::string& id) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.data() + "/velk.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = "DELETE FROM krec_actions WHERE task_id = '" + id +
                          "'; DELETE FROM krec_artifacts WHERE task_id = '" + id +
                          "'; DELETE FROM krec_edges WHERE task_id = '" + id +
                          "'; DELETE FROM krec_entity_mentions WHERE task_id = '" + id +
                          "'; DELETE FROM krec_receipts WHERE task_id = '" + id + "';";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(ReceiptsProcess, OneReceiptPerSettledTask) {
  TempDir dir;
  DaemonProc pub(dir, true, json::object(), "pub");
  DaemonProc worker(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "worker");
  ASSERT_TRUE(worker.WaitLog("[tasks] subscribed to /velk/tasks", Scaled(10s))) << worker.Log();
  std::optional<velktest::JsPeer> js;
  if (HaveNode()) {
    js.emplace("gossip_peer.mjs", std::vector<std::string>{"/velk/tasks"});
    ASSERT_TRUE(
        js->Wait([](const std::string& l) { return l.rfind("ADDR ", 0) == 0; }, Scaled(30s)));
    ASSERT_EQ(js->Ask("connect " + pub.P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  }
  Settle(3s);  // let the gossip mesh form over a few heartbeats
  const std::string pub_did = didOf(pub), worker_did = didOf(worker);
  EXPECT_EQ(pub.Get("/api/krec/receipts", pub.Root()).body, "null\n");

  // Publishes a task and has the worker claim it; submits when asked.
  auto claimed = [&](const std::string& title, const std::string& tags = "",
                     const std::string& description = "") -> std::string {
    json body{{"title", title}, {"reward", 100}};
    if (!tags.empty()) body["tags"] = tags;
    if (!description.empty()) body["description"] = description;
    auto created = pub.Post("/api/tasks", body.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = json::parse(created.body)["id"];
    EXPECT_TRUE(waitForState(worker, id, "created", &pub)) << worker.Log();
    EXPECT_EQ(worker.Post("/api/tasks/" + id + "/claim", "{}").status, 200);
    EXPECT_TRUE(waitForState(pub, id, "claimed", nullptr)) << pub.Log();
    return id;
  };
  auto submit = [&](const std::string& id, const std::string& result = "done") {
    json bundle{{"pithcase_version", "0.2"},
                {"task", {{"title", "work"}}},
                {"deliverable", {{"format", "text/plain"}, {"content", "done"}}}};
    HTTPReply up = worker.Post("/api/tasks/" + id + "/bundle", bundle.dump());
    EXPECT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(worker.Post("/api/tasks/" + id + "/submit", json{{"result", result}}.dump()).status,
              200);
    EXPECT_TRUE(waitForState(pub, id, "submitted", &worker)) << pub.Log();
  };

  const std::string ok = claimed("Deploy the billing service to production");
  submit(ok);
  ASSERT_EQ(pub.Post("/api/tasks/" + ok + "/accept", "").status, 200);
  ASSERT_TRUE(pub.WaitLog("[krec] task " + ok.substr(0, 8) +
                              ": receipt ingested outcome=success entities=2 actions=1 "
                              "domain=software-dev level=L2",
                          Scaled(10s)))
      << pub.Log();
  json r = pub.GetJSON("/api/krec/receipts/" + ok);
  EXPECT_EQ(r["receipt"]["outcome"], "success");
  EXPECT_EQ(r["receipt"]["executor"], worker_did);
  EXPECT_EQ(r["receipt"]["domain"], "software-dev");
  EXPECT_EQ(r["receipt"]["confidence"], 0.85);
  const std::string cid = r["receipt"]["receipt_cid"];
  EXPECT_EQ(cid.rfind("bafy", 0), 0u) << r.dump();
  ASSERT_EQ(r["entities"].size(), 2u) << r.dump();
  std::map<std::string, std::string> kinds;
  for (const auto& e : r["entities"]) kinds[e["name"]] = e["kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"billing service", "project"},
                                                       {"production", "environment"}}));
  ASSERT_EQ(r["actions"].size(), 1u);
  EXPECT_EQ(r["actions"][0]["id"], ok + "_a1");
  EXPECT_EQ(r["actions"][0]["verb"], "deploy");
  // The block is the node's own: written under its DID, with the executor named inside.
  json blocks = pub.GetJSON("/api/cas/blocks?limit=200");
  bool found = false;
  for (const auto& b : blocks["blocks"]) {
    if (b["cid"] != cid) continue;
    found = true;
    EXPECT_EQ(b["author"], pub_did);
  }
  EXPECT_TRUE(found) << blocks.dump();
  // The executor is rated by the outcome, once.
  json att = pub.GetJSON("/api/reputation/" + worker_did + "/attestations");
  int rated = 0;
  for (const auto& x : att) {
    if (x.value("ref_id", "") != ok) continue;
    ++rated;
    EXPECT_EQ(x["ref_type"], "task_receipt");
    EXPECT_EQ(x["signal"], 0.9);
    EXPECT_EQ(x["attester"], pub_did);
  }
  EXPECT_EQ(rated, 1) << att.dump();
  if (js) {
    auto note = js->Wait(
        [](const std::string& l) { return l.find("receipt_created") != std::string::npos; },
        Scaled(10s));
    ASSERT_TRUE(note) << pub.Log();
    EXPECT_NE(note->find(R"({"action":"receipt_created","domain":"software-dev",)"
                         R"("entities":["billing service","production"],"outcome":"success",)"
                         R"("receipt_cid":")" +
                         cid + R"(","sender":")" + pub_did + R"(","task_id":")" + ok + R"("})"),
              std::string::npos)
        << *note;
  }

  const std::string bad = claimed("Nightly repository scan");
  submit(bad);
  ASSERT_EQ(pub.Post("/api/tasks/" + bad + "/reject", R"({"reason":"too slow"})").status, 200);
  ASSERT_TRUE(pub.WaitLog("[krec] task " + bad.substr(0, 8) + ": receipt ingested outcome=failure",
                          Scaled(10s)))
      << pub.Log();
  r = pub.GetJSON("/api/krec/receipts/" + bad);
  EXPECT_EQ(r["receipt"]["confidence"], 0.65);
  EXPECT_EQ(r["actions"][0]["params"], R"({"error":"too slow"})") << r.dump();

  // Given back by the claimant: the task is on the market again and makes no receipt.
  const std::string back = claimed("Summarize the quarterly report");
  ASSERT_EQ(worker.Post("/api/tasks/" + back + "/abandon", "{}").status, 200);
  EXPECT_TRUE(waitForState(pub, back, "created", &worker)) << pub.Log();

  HTTPReply missing = pub.Get("/api/krec/receipts/" + back, pub.Root());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["message"], "receipt not found");
  EXPECT_EQ(pub.GetJSON("/api/krec/receipts").size(), 2u);
  EXPECT_EQ(pub.GetJSON("/api/krec/stats")["total_receipts"], 2);
  EXPECT_EQ(worker.Get("/api/krec/receipts", worker.Root()).body, "null\n");
  // Nothing is left to backfill.
  EXPECT_EQ(pub.Post("/api/krec/backfill", "").body, "{\"backfilled\":0}\n");
  json found_entities = pub.GetJSON("/api/krec/entities?q=billing");
  ASSERT_EQ(found_entities.size(), 1u);
  json route = pub.GetJSON("/api/krec/route?title=Ship%20to%20production");
  ASSERT_EQ(route.size(), 1u) << route.dump();
  EXPECT_EQ(route[0]["executor"], worker_did);

  // The routes' edges: missing things, defaults and a crystallisation with nothing to find.
  struct Case {
    std::string method, path;
    int status;
    std::string want;  // the body, or the error message
  } cases[] = {
      {"GET", "/api/krec/route", 400, "title or tags required"},
      {"GET", "/api/krec/entities/0000000000000000", 404, "entity not found"},
      {"GET", "/api/krec/entities/0000000000000000/route", 404, "entity not found"},
      {"GET", "/api/krec/patterns", 200, "null"},
      {"GET", "/api/krec/patterns/dangerous?min_failure_rate=x", 200, "null"},
      {"GET", "/api/krec/route?tags=nothing%20known", 200, "null"},
      {"POST", "/api/krec/crystallize", 200,
       R"({"patterns_found":0,"templates_bridged":0,"patterns":null})"},
  };
  for (const auto& c : cases) {
    HTTPReply h = c.method == "GET" ? pub.Get(c.path, pub.Root()) : pub.Post(c.path, "not json");
    EXPECT_EQ(h.status, c.status) << c.path << h.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(h.body).dump(), json::parse(c.want).dump()) << c.path;
    } else {
      EXPECT_EQ(json::parse(h.body).value("message", ""), c.want) << c.path;
    }
  }
  const std::string prod = pub.GetJSON("/api/krec/entities?q=production")[0]["id"];
  json entity = pub.GetJSON("/api/krec/entities/" + prod);
  EXPECT_EQ(entity["entity"]["kind"], "environment");
  EXPECT_EQ(entity["top_verbs"][0]["verb"], "deploy");
  EXPECT_EQ(entity["top_agents"][0]["executor"], worker_did);

  // A thin receipt of a task with a description asks the network for its entities: the
  // publisher's node publishes a zero-reward extraction task, the worker answers it, and the
  // accepted answer's entities are attached to the source task.
  const std::string thin =
      claimed("Nightly repository scan", "", "Look for leaked keys in the parser module");
  submit(thin);
  ASSERT_EQ(pub.Post("/api/tasks/" + thin + "/accept", "").status, 200);
  ASSERT_TRUE(pub.WaitLog("for receipt " + thin.substr(0, 8), Scaled(10s))) << pub.Log();
  auto extraction_tasks = [&] {
    std::vector<json> out;
    for (const auto& t : pub.GetJSON("/api/tasks/board?limit=100")) {
      if (t.value("title", "").rfind("[krec-L3] ", 0) == 0) out.push_back(t);
    }
    return out;
  };
  std::vector<json> asks = extraction_tasks();
  ASSERT_EQ(asks.size(), 1u);
  const json& ask = asks[0];
  EXPECT_EQ(ask["title"], "[krec-L3] Extract entities: Nightly repository scan");
  EXPECT_EQ(ask.value("reward", -1), 0);
  EXPECT_EQ(ask["mode"], "help_wanted");
  EXPECT_EQ(ask["publisher"], pub_did);
  EXPECT_EQ(ask["tags"], "krec,entity-extraction,llm,poi,source:" + thin + ",help-wanted");
  EXPECT_NE(ask.value("description", "").find("Task description: Look for leaked keys"),
            std::string::npos);
  const std::string l3 = ask["id"];
  ASSERT_TRUE(waitForState(worker, l3, "created", &pub)) << worker.Log();
  ASSERT_EQ(worker.Post("/api/tasks/" + l3 + "/claim", "{}").status, 200);
  ASSERT_TRUE(waitForState(pub, l3, "claimed", nullptr)) << pub.Log();
  submit(l3, R"(Here: [{"name":"Parser","kind":"framework"}] done)");
  ASSERT_EQ(pub.Post("/api/tasks/" + l3 + "/accept", "").status, 200);
  ASSERT_TRUE(pub.WaitLog(
      "[krec] L3 extraction: ingested 1 entities from PoI task " + l3.substr(0, 8), Scaled(10s)))
      << pub.Log();
  ASSERT_TRUE(pub.WaitLog("[krec] task " + l3.substr(0, 8) + ": receipt ingested", Scaled(10s)))
      << pub.Log();
  json parser = pub.GetJSON("/api/krec/entities?q=parser");
  ASSERT_EQ(parser.size(), 1u) << parser.dump();
  EXPECT_EQ(parser[0]["kind"], "concept");
  bool attached = false;
  const json source = pub.GetJSON("/api/krec/receipts/" + thin);
  for (const auto& e : source["entities"]) attached = attached || e["name"] == "Parser";
  EXPECT_TRUE(attached);
  // Settled tasks without receipts are taken up by the route and at start.
  forgetReceipt(pub, bad);
  EXPECT_EQ(pub.Post("/api/krec/backfill", R"({"limit":0})").body, "{\"backfilled\":1}\n");
  EXPECT_EQ(pub.GetJSON("/api/krec/receipts/" + bad)["receipt"]["outcome"], "failure");
  forgetReceipt(pub, ok);
  pub.Kill();
  pub.Spawn(true);
  EXPECT_TRUE(pub.WaitLog("[krec] backfilled 1 historical receipts", Scaled(10s))) << pub.Log();
  EXPECT_EQ(pub.GetJSON("/api/krec/receipts/" + ok)["receipt"]["executor"], worker_did);
  EXPECT_EQ(pub.GetJSON("/api/krec/stats")["total_receipts"], 4);
  // The extraction task's own receipt, long stored by now, asked for no further one.
  EXPECT_EQ(extraction_tasks().size(), 1u);
}

// A rejected task the claimant disputes and a verdict ends: the publisher's receipt of the
// rejection gives way to one of the verdict's outcome, and so does its rating of the claimant.
// The dispute windows are shortened, so that the sweep's panel time-out ends the dispute by a
// split within seconds.
TEST(ReceiptsProcess, AVerdictReplacesTheReceiptOfTheRejection) {
  struct ShortWindows {
    ShortWindows() {
      setenv("VELK_DISPUTE_HOUR", "200ms", 1);
      setenv("VELK_DISPUTE_TIMER_TICK", "500ms", 1);
    }
    ~ShortWindows() {
      unsetenv("VELK_DISPUTE_HOUR");
      unsetenv("VELK_DISPUTE_TIMER_TICK");
    }
  } windows;
  TempDir dir;
  DaemonProc pub(dir, true, json::object(), "pub");
  DaemonProc worker(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "worker");
  ASSERT_TRUE(worker.WaitLog("[tasks] subscribed to /velk/tasks", Scaled(10s))) << worker.Log();
  Settle(3s);  // let the gossip mesh form over a few heartbeats
  const std::string worker_did = didOf(worker);

  std::string id;
  ASSERT_NO_FATAL_FAILURE(disputedTask(pub, worker, {&worker}, {&pub}, id));
  ASSERT_TRUE(pub.WaitLog("[krec] task " + id.substr(0, 8) + ": receipt ingested outcome=failure",
                          Scaled(10s)))
      << pub.Log();
  const json before = pub.GetJSON("/api/krec/receipts/" + id);
  ASSERT_EQ(before["entities"].size(), 1u) << before.dump();
  const std::string entity = before["entities"][0]["id"];
  EXPECT_EQ(before["entities"][0]["mention_count"], 1);
  auto ratings = [&] {
    std::vector<double> out;
    for (const auto& a : pub.GetJSON("/api/reputation/" + worker_did + "/attestations")) {
      if (a.value("ref_id", "") == id) out.push_back(a["signal"]);
    }
    return out;
  };
  EXPECT_EQ(ratings(), std::vector<double>{0.1});

  // No panel is seated: the panel time-out splits the escrow, and the task is released.
  ASSERT_EQ(waitState(pub, id, "released", 60s), "released") << pub.Log();
  ASSERT_TRUE(pub.WaitLog("[krec] task " + id.substr(0, 8) +
                              ": receipt replaced after the verdict outcome=partial entities=1",
                          Scaled(20s)))
      << pub.Log();
  const json after = pub.GetJSON("/api/krec/receipts/" + id);
  EXPECT_EQ(after["receipt"]["outcome"], "partial");
  EXPECT_EQ(after["receipt"]["executor"], worker_did);
  EXPECT_NE(after["receipt"]["receipt_cid"], before["receipt"]["receipt_cid"]);
  EXPECT_EQ(after["actions"].size(), 1u);
  EXPECT_EQ(pub.GetJSON("/api/krec/entities/" + entity)["entity"]["mention_count"], 1);
  EXPECT_EQ(pub.GetJSON("/api/krec/stats")["total_receipts"], 1);
  EXPECT_EQ(ratings(), std::vector<double>{0.5});
  // The claimant's node applied the same verdict and keeps no receipt of the task.
  EXPECT_EQ(waitState(worker, id, "released"), "released");
  EXPECT_EQ(worker.Get("/api/krec/receipts", worker.Root()).body, "null\n");
}

}  // namespace
}  // namespace velk::testsupport
