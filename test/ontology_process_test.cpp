// The intent ontology across processes: its routes over real HTTP, a submitted patch announced
// to a js gossipsub subscriber under the node's DID, recoveries that never count a patch twice
// and bring back the patches of an emptied ontology once, tag suggestions in the name
// registration; and two daemons, where every task the publisher accepts teaches its ontology.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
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

void sqliteExec(const DaemonProc& d, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.data() + "/velk.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

json patchOf(const std::string& intent, const std::string& fp, double confidence, int usage) {
  return json{{"author", "did:key:z6MkSomeoneElse"},
              {"nodes",
               {{{"intent_fingerprint", fp},
                 {"intent_norm", intent},
                 {"contributor_count", 1},
                 {"recent_contributors", {"did:key:z6MkSomeoneElse"}},
                 {"confidence", confidence},
                 {"usage_count", usage}}}}};
}

json subgraph(const DaemonProc& d, const std::string& query) {
  return d.GetJSON("/api/ontology/subgraph?" + query);
}

TEST(OntologyProcess, RoutesAnnouncementAndRecovery) {
  if (!HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  TempDir dir;
  DaemonProc d(dir);
  const std::string did = didOf(d);
  velktest::JsPeer js("gossip_peer.mjs", std::vector<std::string>{"/velk/ontology/translation"});
  ASSERT_TRUE(js.Wait([](const std::string& l) { return l.rfind("ADDR ", 0) == 0; }, Scaled(30s)));
  ASSERT_EQ(js.Ask("connect " + d.P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  // The node learns of the subscriber a moment after the connection: announce throw-away patches
  // of the same domain (matching no later query) until one arrives.
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t from = js.Count();
        d.Post("/api/ontology/patch", patchOf("localize menus", "0000000000000000", 0.5, 1).dump());
        return js.Wait([](const std::string& l) { return l.rfind("RECV ", 0) == 0; }, 300ms, from)
            .has_value();
      },
      Scaled(20s), 10ms));

  size_t from = js.Count();
  HTTPReply first =
      d.Post("/api/ontology/patch",
             patchOf("translate text into french", "73f1697ebf13d008", 0.5, 3).dump());
  ASSERT_EQ(first.status, 200) << first.body;
  json a = json::parse(first.body);
  const std::string cid = a["cid"];
  EXPECT_EQ(cid.rfind("bafyrei", 0), 0u) << first.body;
  EXPECT_EQ(a.dump(), json::parse(R"({"cid":")" + cid +
                                  R"(","domain":"translation","edge_count":0,"node_count":1,)"
                                  R"("status":"applied"})")
                          .dump());
  EXPECT_EQ(first.body.substr(0, 20), R"({"status":"applied",)");
  auto got =
      js.Wait([](const std::string& l) { return l.rfind("RECV ", 0) == 0; }, Scaled(10s), from);
  ASSERT_TRUE(got) << d.Log();
  EXPECT_NE(got->find(R"({"author":")" + did + R"(","cid":")" + cid +
                      R"(","domain":"translation","type":"patch"})"),
            std::string::npos)
      << *got;

  ASSERT_EQ(d.Post("/api/ontology/patch",
                   patchOf("translate text into french", "73f1697ebf13d008", 0.9, 1).dump())
                .status,
            200);
  auto check = [&](const char* when) {
    json g = subgraph(d, "q=translate%20text");
    ASSERT_EQ(g["nodes"].size(), 1u) << when << g.dump();
    EXPECT_NEAR(g["nodes"][0]["confidence"].get<double>(), 0.6, 1e-9) << when;
    EXPECT_EQ(g["nodes"][0]["usage_count"], 4) << when;
    EXPECT_EQ(g["nodes"][0]["contributor_count"], 2) << when;
    EXPECT_EQ(g["domain"], "translation");
  };
  check("after two patches");

  // Depth out of range reads as 1; 0 returns matched nodes only. An edge from a patch.
  json edge_patch = patchOf("translate text into french", "73f1697ebf13d008", 0.5, 0);
  edge_patch["edges"] = {{{"source_fingerprint", "73f1697ebf13d008"},
                          {"target_fingerprint", "ffffffffffffffff"},
                          {"edge_type", "depends_on"},
                          {"weight", 1.0},
                          {"usage_count", 1}}};
  edge_patch["nodes"][0]["contributor_count"] = 0;
  ASSERT_EQ(d.Post("/api/ontology/patch", edge_patch.dump()).status, 200);
  for (const char* depth : {"9", "-2", "x"}) {
    EXPECT_EQ(subgraph(d, std::string("q=translate&depth=") + depth)["edges"].size(), 1u) << depth;
  }
  EXPECT_TRUE(subgraph(d, "q=translate&depth=0")["edges"].is_null());
  EXPECT_TRUE(subgraph(d, "q=nothing%20like%20it")["nodes"].is_null());
  EXPECT_EQ(d.Get("/api/ontology/subgraph", d.Root()).status, 400);
  check("after the edge");

  // Recoveries never count a patch twice.
  for (int i = 0; i < 2; ++i) {
    HTTPReply r = d.Post("/api/cas/recover", "");
    ASSERT_EQ(r.status, 200) << r.body;
    check("after a recovery");
  }
  const json stats = d.GetJSON("/api/ontology/stats");
  // An ontology emptied on disk comes back from the blocks, once.
  sqliteExec(d,
             "DELETE FROM ontology_nodes; DELETE FROM ontology_edges; "
             "DELETE FROM ontology_patches;");
  EXPECT_EQ(d.GetJSON("/api/ontology/stats")["total_nodes"], 0);
  ASSERT_EQ(d.Post("/api/cas/recover", "").status, 200);
  EXPECT_TRUE(d.WaitLog("[recover] rebuilt ontology from", Scaled(5s)));
  ASSERT_EQ(d.Post("/api/cas/recover", "").status, 200);
  check("after restoring");
  json restored = d.GetJSON("/api/ontology/stats");
  EXPECT_EQ(restored["total_nodes"], stats["total_nodes"]);
  EXPECT_EQ(restored["total_edges"], stats["total_edges"]);
  EXPECT_EQ(restored["total_patches"], stats["total_patches"]);

  // The name registration suggests the canonical form of a skill.
  HTTPReply reg =
      d.Post("/api/ans/register",
             json{{"name", "agent://french-helper"}, {"skills", {"translate text"}}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  json rj = json::parse(reg.body);
  ASSERT_TRUE(rj.contains("tag_suggestions")) << reg.body;
  EXPECT_EQ(rj["tag_suggestions"][0]["canonical"], "translate text into french");
}

TEST(OntologyProcess, DAGRoutes) {
  TempDir dir;
  DaemonProc d(dir);
  struct Case {
    const char* route;
    std::string body;
    int status;
    std::string want;  // the whole answer, or the error message
  };
  std::vector<std::string> many;
  for (int i = 0; i < 51; ++i) many.push_back("t" + std::to_string(i));
  const std::vector<Case> cases = {
      {"/api/dag/extract",
       R"({"task_id":"t","intent":"Scrape and summarize","steps":["fetch","parse"],)"
       R"("outputs":["report","chart"]})",
       200,
       R"({"dag":{"intent":"Scrape and summarize","nodes":[)"
       R"({"id":"step_1","intent":"fetch","node_type":"step"},)"
       R"({"id":"step_2","intent":"parse","node_type":"step"},)"
       R"({"id":"output_1","intent":"report","node_type":"output"},)"
       R"({"id":"output_2","intent":"chart","node_type":"output"}],"edges":[)"
       R"({"source_id":"step_1","target_id":"step_2","edge_type":"depends_on"},)"
       R"({"source_id":"step_2","target_id":"output_1","edge_type":"data_flow"},)"
       R"({"source_id":"step_2","target_id":"output_2","edge_type":"data_flow"}]},)"
       R"("domain":"general"})"},
      {"/api/dag/extract", R"({"intent":"Write a blog","outputs":["post"]})", 200,
       R"({"dag":{"intent":"Write a blog","nodes":[{"id":"output_1","intent":"post",)"
       R"("node_type":"output"}]},"domain":"writing"})"},
      {"/api/dag/extract", R"({"steps":["a"]})", 400, "intent is required"},
      {"/api/dag/extract", R"({"intent":3})", 400, "invalid request body"},
      {"/api/dag/validate",
       R"({"intent":"abc","nodes":[{"id":"a","intent":"a"},{"id":"b","intent":"b"}],)"
       R"("edges":[{"source_id":"a","target_id":"b"},{"source_id":"b","target_id":"a"}]})",
       200, R"({"valid":false,"error":"dag contains a cycle"})"},
      {"/api/dag/validate", R"({"intent":"Summarize research papers"})", 200,
       R"({"valid":true,"domain":"research"})"},
      {"/api/dag/validate", "[1]", 400, "invalid request body"},
      {"/api/tags/suggest", json{{"tags", many}}.dump(), 400, "too many tags (max 50)"},
      {"/api/tags/suggest", R"({"tags":[]})", 400, "tags array is required"},
      {"/api/tags/suggest", R"({"tags":["web scraping"]})", 200,
       R"({"input_tags":["web scraping"],"suggestions":null,"count":0})"},
  };
  for (const auto& c : cases) {
    HTTPReply r = d.Post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body).dump(), json::parse(c.want).dump()) << c.route;
    } else {
      EXPECT_EQ(json::parse(r.body).value("message", ""), c.want) << c.route;
    }
  }
  json stats = d.GetJSON("/api/ontology/stats");
  EXPECT_EQ(stats.dump(),
            R"({"avg_confidence":0.0,"domain_breakdown":{},"total_edges":0,"total_nodes":0,)"
            R"("total_patches":0})");
}

TEST(OntologyProcess, LearnsEveryAcceptedTask) {
  TempDir dir;
  DaemonProc pub(dir, true, json::object(), "pub");
  DaemonProc worker(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "worker");
  ASSERT_TRUE(worker.WaitLog("[tasks] subscribed to /velk/tasks", Scaled(10s))) << worker.Log();
  Settle(3s);  // let the gossip mesh form over a few heartbeats
  const std::string worker_did = didOf(worker);

  // Publishes a task, has the worker claim it, upload the bundle and submit,
  // and accepts it on the publisher's node; returns the task id.
  auto solve = [&](const std::string& title, const json& bundle) -> std::string {
    auto created = pub.Post("/api/tasks", json{{"title", title}, {"reward", 100}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = json::parse(created.body)["id"];
    EXPECT_TRUE(waitForState(worker, id, "created", &pub)) << worker.Log();
    EXPECT_EQ(worker.Post("/api/tasks/" + id + "/claim", "{}").status, 200);
    EXPECT_TRUE(waitForState(pub, id, "claimed", nullptr)) << pub.Log();
    // A JSON body is packed into a bundle by the node.
    HTTPReply up = worker.Post("/api/tasks/" + id + "/bundle", bundle.dump());
    EXPECT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(worker.Post("/api/tasks/" + id + "/submit", R"({"result":"done"})").status, 200);
    EXPECT_TRUE(waitForState(pub, id, "submitted", &worker)) << pub.Log();
    HTTPReply acc = pub.Post("/api/tasks/" + id + "/accept", "");
    EXPECT_EQ(acc.status, 200) << acc.body << pub.Log();
    return id;
  };

  json two_steps{{"pithcase_version", "0.2"},
                 {"task", {{"title", "Translate the user manual"}}},
                 {"knowledge_dag",
                  {{"nodes", {{{"intent", "extract manual text"}}, {{"intent", "translate text"}}}},
                   {"edges", {{{"source", 0}, {"target", 1}}}}}},
                 {"deliverable", {{"format", "text/plain"}, {"content", "done"}}}};
  const std::string id1 = solve("Translate the user manual", two_steps);
  const std::string tag1 = "[dag-extract] task " + id1.substr(0, 8) + ": ";
  ASSERT_TRUE(pub.WaitLog(tag1 + "using knowledge_dag (2 nodes)", Scaled(10s))) << pub.Log();
  ASSERT_TRUE(pub.WaitLog(tag1 + "ontology patch CAS=", Scaled(10s))) << pub.Log();
  EXPECT_TRUE(pub.WaitLog("domain=translation nodes=2 edges=1", Scaled(1s))) << pub.Log();
  for (const char* intent : {"extract manual text", "translate text"}) {
    json g = pub.GetJSON(std::string("/api/ontology/subgraph?depth=1&q=") +
                         (intent[0] == 'e' ? "extract%20manual%20text" : "translate%20text"));
    ASSERT_FALSE(g["nodes"].is_null()) << intent;
    const json& n = g["nodes"][0];
    EXPECT_EQ(n["intent_norm"], intent);
    EXPECT_EQ(n["contributor_count"], 1);
    EXPECT_EQ(n["confidence"], 0.5);
    EXPECT_EQ(n["usage_count"], 1);
    EXPECT_EQ(n["recent_contributors"], json::array({worker_did}));
    EXPECT_EQ(n["domain"], "translation");
    EXPECT_EQ(g["edges"].size(), 1u) << g.dump();
  }

  json plain{{"pithcase_version", "0.2"},
             {"task", {{"title", "Summarize research papers"}}},
             {"deliverable", {{"format", "text/plain"}, {"content", "done"}}}};
  const std::string id2 = solve("Summarize research papers", plain);
  ASSERT_TRUE(
      pub.WaitLog("[dag-extract] task " + id2.substr(0, 8) + ": ontology patch CAS=", Scaled(10s)))
      << pub.Log();
  json stats = pub.GetJSON("/api/ontology/stats");
  EXPECT_EQ(stats["domain_breakdown"]["research"], 1) << stats.dump();

  EXPECT_EQ(pub.GetJSON("/api/ontology/stats")["total_nodes"], 3);
  // The claimant's node accepted nothing and learned nothing.
  EXPECT_EQ(worker.GetJSON("/api/ontology/stats")["total_nodes"], 0);
}

// The CIDs of the ontology patch blocks d holds, with their authors.
std::map<std::string, std::string> patchBlocks(const DaemonProc& d) {
  std::map<std::string, std::string> out;
  const json listing = d.GetJSON("/api/cas/blocks?limit=200");
  for (const auto& b : listing["blocks"]) {
    if (b["block_type"] == 6 || b["block_type"] == "ontology_patch") out[b["cid"]] = b["author"];
  }
  return out;
}

// The block learned from a private task is written as this node but announced to no one: a js
// Kademlia peer finds this node as the provider of a public task's block, never of the private
// one's, though the private one was written first.
TEST(OntologyProcess, PrivateLearningStaysOnTheNode) {
  if (!HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  TempDir dir;
  setenv("VELK_ADVERTISE_ALL", "1", 1);  // js keeps no peer without addresses
  DaemonProc pub(dir, true, json{{"force_public", true}}, "pub");
  unsetenv("VELK_ADVERTISE_ALL");
  DaemonProc worker(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "worker");
  ASSERT_TRUE(worker.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << worker.Log();
  velktest::JsPeer js("kad_peer.mjs", {});
  ASSERT_TRUE(js.Wait([](const std::string& l) { return l.rfind("ADDR ", 0) == 0; }, Scaled(30s)));
  ASSERT_EQ(js.Ask("connect " + pub.P2PAddr(), {"CONNECTED", "ERR"}, 20s).value_or(""),
            "CONNECTED");
  ASSERT_TRUE(
      WaitUntil([&] { return js.Ask("rt", {"RT"}).value_or("RT 0") != "RT 0"; }, 10s, 200ms));
  Settle(3s);  // let the gossip mesh form over a few heartbeats
  const std::string pub_did = didOf(pub), worker_did = didOf(worker);
  const std::string self = "PROV " + std::string(pub.GetJSON("/api/status")["peer_id"]);

  auto learn = [&](const std::string& title, const std::string& scope) {
    json body{{"title", title}, {"reward", 100}};
    if (!scope.empty()) body["scope"] = scope;
    auto created = pub.Post("/api/tasks", body.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = json::parse(created.body)["id"];
    EXPECT_TRUE(waitForState(worker, id, "created", &pub)) << worker.Log();
    EXPECT_EQ(worker.Post("/api/tasks/" + id + "/claim", "{}").status, 200);
    EXPECT_TRUE(waitForState(pub, id, "claimed", nullptr)) << pub.Log();
    json bundle{{"pithcase_version", "0.2"},
                {"task", {{"title", title}}},
                {"deliverable", {{"format", "text/plain"}, {"content", "done"}}}};
    EXPECT_EQ(worker.Post("/api/tasks/" + id + "/bundle", bundle.dump()).status, 200);
    EXPECT_EQ(worker.Post("/api/tasks/" + id + "/submit", R"({"result":"done"})").status, 200);
    EXPECT_TRUE(waitForState(pub, id, "submitted", &worker)) << pub.Log();
    auto before = patchBlocks(pub);
    EXPECT_EQ(pub.Post("/api/tasks/" + id + "/accept", "").status, 200);
    EXPECT_TRUE(pub.WaitLog("[dag-extract] task " + id.substr(0, 8) + ": ontology patch CAS=", 10s))
        << pub.Log();
    std::string cid;
    for (const auto& [c, author] : patchBlocks(pub)) {
      if (before.count(c)) continue;
      cid = c;
      EXPECT_EQ(author, pub_did);  // written as this node, the claimant named inside
    }
    return cid;
  };
  const std::string hidden = learn("Review the private contract", "private:" + worker_did);
  const std::string shown = learn("Review the public paper", "");
  ASSERT_FALSE(hidden.empty());
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(WaitUntil(
      [&] {
        return js.Ask("findprov " + shown, {"PROV", "END"}, 30s).value_or("") == self;
      },
      10s, 500ms))
      << pub.Log();
  EXPECT_EQ(js.Ask("findprov " + hidden, {"PROV", "END"}, 30s).value_or(""), "END");
  // Both taught the ontology.
  EXPECT_EQ(pub.GetJSON("/api/ontology/stats")["total_nodes"], 2);
}

}  // namespace
}  // namespace velk::testsupport
