// Workflow graphs across processes: the knowledge routes of one daemon over real HTTP as a table
// of requests and answers, its index read straight through SQLite and kept across a restart;
// two daemons passing a graph by gossip, a third catching up by sync 20 graphs at a time, two
// nodes each holding over 1 MiB the other lacks completing their exchange; and the commands.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <thread>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/knowledge/exchange.h"
#include "internal/knowledge/graph.h"
#include "internal/knowledge/proof.h"
#include "lib/multiformats/base.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string didOf(const DaemonProc& d) { return d.GetJSON("/api/status")["did"]; }

std::string message(const HTTPReply& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("message", "") : "";
}

// A chain of steps; content_bytes of filler per node.
json dag(const std::string& id, const std::vector<std::string>& intents, size_t content_bytes = 0) {
  json nodes = json::array(), edges = json::array();
  for (size_t i = 0; i < intents.size(); ++i) {
    json n{{"intent", intents[i]}};
    if (content_bytes) n["content"] = std::string(content_bytes, static_cast<char>('a' + i % 26));
    nodes.push_back(n);
    if (i)
      edges.push_back({{"from", "n" + std::to_string(i)},
                       {"to", "n" + std::to_string(i + 1)},
                       {"edge_type", "depends_on"}});
  }
  json g{{"nodes", nodes}, {"edges", edges}};
  if (!id.empty()) g["graph"] = {{"id", id}};
  return g;
}

int graphCount(const DaemonProc& d) {
  HTTPReply r = d.Get("/api/knowledge/feed?limit=100", d.Root());
  if (r.status != 200) return -1;
  return json::parse(r.body)["count"];
}

// One value straight from the database beside the running daemon.
int64_t sqliteCount(const DaemonProc& d, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t out = -1;
  if (sqlite3_open_v2((d.data() + "/velk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

bool integrityOK(const DaemonProc& d) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open((d.data() + "/velk.db").c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    ok = sqlite3_exec(db,
                      "INSERT INTO dag_nodes_fts(dag_nodes_fts) VALUES('integrity-check')",
                      nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return ok;
}

// One text straight from the database beside the running daemon.
std::string sqliteText(const DaemonProc& d, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2((d.data() + "/velk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

ProcResult cli(const DaemonProc& d, std::vector<std::string> args) {
  args.insert(args.begin(), VELK_BIN);
  return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data(), "VELK_NO_TRUNCATE=1"}, 60);
}

TEST(KnowledgeProcess, RoutesOverHTTP) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string did = didOf(d);
  int used = 0;  // requests that took a unit of the hourly allowance
  auto insert = [&](const json& body) {
    ++used;
    return d.Post("/api/knowledge/dag", body.dump());
  };

  // Aliases and local ids: nodes get UUIDs, the edge joins them.
  HTTPReply made = insert(dag("", {"fetch data", "parse data"}));
  ASSERT_EQ(made.status, 201) << made.body;
  const json answer = json::parse(made.body);
  EXPECT_EQ(answer["stored"], true);
  EXPECT_EQ(answer["node_count"], 2);
  EXPECT_EQ(answer["edge_count"], 1);
  const std::string gid = answer["graph_id"];
  EXPECT_EQ(gid.size(), 36u);
  json full = d.GetJSON("/api/knowledge/" + gid.substr(0, 8));
  EXPECT_EQ(full["graph"]["peer_id"], did);
  EXPECT_EQ(full["graph"]["source_type"], "seed");
  EXPECT_EQ(full["graph"]["challenge_id"], "none");
  ASSERT_EQ(full["nodes"].size(), 2u);
  EXPECT_EQ(full["nodes"][0]["local_id"], "n1");
  EXPECT_EQ(full["nodes"][1]["local_id"], "n2");
  EXPECT_EQ(full["nodes"][0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(full["edges"][0]["source_id"], full["nodes"][0]["id"]);
  EXPECT_EQ(full["edges"][0]["target_id"], full["nodes"][1]["id"]);
  EXPECT_TRUE(full["anchors"].is_null());

  json from_content = dag("", {""});
  from_content["nodes"][0]["content"] = std::string(80, 'c');
  HTTPReply fc = insert(from_content);
  ASSERT_EQ(fc.status, 201) << fc.body;
  EXPECT_EQ(d.GetJSON("/api/knowledge/" +
                      json::parse(fc.body)["graph_id"].get<std::string>())["nodes"][0]["intent"],
            std::string(50, 'c'));

  json no_intent = dag("", {"ok", ""});
  std::swap(no_intent["nodes"][0], no_intent["nodes"][1]);
  json task_type = dag("", {"x"});
  task_type["nodes"][0]["node_type"] = "task";
  json untyped = dag("", {"u1", "u2"});
  untyped["edges"][0].erase("edge_type");
  json unknown_local = dag("", {"k1", "k2"});
  unknown_local["edges"][0]["to"] = "n9";
  json bad_source = dag("", {"s"});
  bad_source["graph"] = {{"source_type", "scraped"}};
  json anchored = dag("", {"anchored step"});
  anchored["anchors"] = {{{"node_id", "n1"},
                          {"anchor_type", "wikidata"},
                          {"uri", "https://www.wikidata.org/wiki/Q42"}}};
  json bad_anchor = dag("", {"bad anchor"});
  bad_anchor["anchors"] = {{{"node_id", "n1"}, {"anchor_type", "wikidata"}, {"uri", "wikidata:X"}}};
  const int before = graphCount(d);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", "{", 400, "invalid request body"},
      {"node 0 without intent or content", no_intent.dump(), 400,
       "node 0: content or intent is required"},
      {"node type task", task_type.dump(), 400,
       "node 0: invalid node_type \"task\": must be one of: step, input, output, decision, "
       "validation"},
      {"edge to an unknown local id", unknown_local.dump(), 400,
       "dag: edge references non-existent node (V-5)"},
      {"source type", bad_source.dump(), 400,
       "invalid source_type: must be one of: response, merged, seed, imported"},
      {"bad anchor", bad_anchor.dump(), 400,
       "anchor: URI \"wikidata:X\" has invalid format for type \"wikidata\""},
      {"edge without type", untyped.dump(), 500, ""},
  };
  for (const auto& c : cases) {
    ++used;
    HTTPReply r = d.Post("/api/knowledge/dag", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) EXPECT_EQ(message(r), c.message) << c.name;
  }
  EXPECT_EQ(graphCount(d), before);
  ASSERT_EQ(insert(anchored).status, 201);
  json by_uri = d.GetJSON("/api/knowledge/anchors?uri=wikidata:Q42");
  ASSERT_EQ(by_uri.size(), 1u);
  EXPECT_EQ(by_uri[0]["intent"], "anchored step");
  EXPECT_EQ(d.GetJSON("/api/knowledge/anchors?type=wikidata").size(), 1u);
  EXPECT_EQ(d.GetJSON("/api/knowledge/anchors?type=doi").size(), 0u);
  EXPECT_EQ(message(d.Get("/api/knowledge/anchors", d.Root())), "uri or type parameter required");

  // Publishing, and the search over what was published.
  auto publish = [&](const json& body) {
    ++used;
    return d.Post("/api/knowledge/publish", body.dump());
  };
  for (const char* t : {"数据分析", "send an e-mail", "speech-to-text model"}) {
    HTTPReply p = publish(
        {{"title", t}, {"content", std::string("about ") + t}, {"tags", json::array({"a"})}});
    ASSERT_EQ(p.status, 201) << p.body;
    EXPECT_EQ(json::parse(p.body)["published"], true);
  }
  HTTPReply again = publish({{"title", "数据分析"}, {"content", "once more"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["published"], false);
  EXPECT_EQ(message(publish({{"content", ""}})), "content is required");
  EXPECT_EQ(message(publish({{"content", std::string(50001, 'x')}})),
            "dag: node content exceeds 50000 bytes (V-7)");
  EXPECT_EQ(sqliteCount(d, "SELECT COUNT(*) FROM dag_nodes_fts WHERE dag_nodes_fts MATCH '析*'"),
            1);
  auto search = [&](const std::string& q) {
    return d.Post("/api/knowledge/search", json{{"query", q}, {"max_results", 5}}.dump());
  };
  for (const auto& [q, intent] : std::vector<std::pair<std::string, std::string>>{
           {"析", "数据分析"},
           {"e-mail", "send an e-mail"},
           {"speech-to-text", "speech-to-text model"}}) {
    HTTPReply r = search(q);
    ASSERT_EQ(r.status, 200) << q << ": " << r.body;
    json hits = json::parse(r.body);
    ASSERT_EQ(hits.size(), 1u) << q << ": " << r.body;
    EXPECT_EQ(hits[0]["intent"], intent);
  }
  EXPECT_EQ(json::parse(search("nothing matches this").body), json::array());
  EXPECT_EQ(message(search("*")), "query contains only special characters");
  EXPECT_EQ(message(search(std::string(501, 'q'))), "query too long (max 500 characters)");
  EXPECT_EQ(message(search("")), "query is required");

  // Ids and prefixes.
  ASSERT_EQ(insert(dag("zz-one", {"first of two"})).status, 201);
  ASSERT_EQ(insert(dag("zz-two", {"second of two"})).status, 201);
  EXPECT_EQ(message(d.Get("/api/knowledge/zz", d.Root())),
            "ambiguous knowledge ID prefix \"zz\" (matches 2)");
  EXPECT_EQ(d.Get("/api/knowledge/zz-one", d.Root()).status, 200);
  HTTPReply unknown = d.Get("/api/knowledge/0123456789", d.Root());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message(unknown), "dag: graph not found");

  // Feed limits.
  while (graphCount(d) < 25) {
    ASSERT_EQ(insert(dag("", {"filler " + std::to_string(used)})).status, 201);
  }
  for (const char* limit : {"0", "500", "word"}) {
    EXPECT_EQ(d.GetJSON(std::string("/api/knowledge/feed?limit=") + limit)["count"], 20) << limit;
  }
  EXPECT_EQ(d.GetJSON("/api/knowledge/feed?limit=5")["graphs"].size(), 5u);

  // The allowance: 200 publishing requests a clock hour, whatever they were.
  while (used < 200) {
    HTTPReply r = insert(dag("", {"allowance " + std::to_string(used)}));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  HTTPReply refused = d.Post("/api/knowledge/dag", dag("", {"one too many"}).dump());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(message(refused), "DAG insertion rate limit exceeded (200/hr)");
  EXPECT_EQ(d.Post("/api/knowledge/publish", R"({"content":"x"})").status, 429);

  // Graphs and index survive a restart.
  EXPECT_TRUE(integrityOK(d));
  const int kept = graphCount(d);
  d.Kill();
  d.Spawn(true);
  EXPECT_EQ(graphCount(d), kept);
  EXPECT_EQ(d.GetJSON("/api/knowledge/" + gid)["graph"]["id"], gid);
  EXPECT_EQ(json::parse(search("析").body).size(), 1u);
  EXPECT_TRUE(integrityOK(d));
}

TEST(KnowledgeProcess, Commands) {
  TempDir dir;
  DaemonProc d(dir);
  ProcResult pub =
      cli(d, {"knowledge", "publish", "--title", "T", "--tags", "a,b", "some", "content"});
  ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err;
  EXPECT_NE(pub.out.find("✓ Published"), std::string::npos) << pub.out;
  EXPECT_NE(pub.out.find("tags: a, b"), std::string::npos) << pub.out;
  const std::string gid = d.GetJSON("/api/knowledge/feed")["graphs"][0]["id"];
  ProcResult list = cli(d, {"knowledge", "list"});
  EXPECT_NE(list.out.find(gid.substr(0, 8)), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("1 graph(s)"), std::string::npos) << list.out;
  ProcResult show = cli(d, {"know", "show", gid.substr(0, 8)});
  EXPECT_NE(show.out.find("[n1] T  (type=step, skills=a,b)"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("    some content"), std::string::npos) << show.out;
  ProcResult found = cli(d, {"knowledge", "search", "content"});
  EXPECT_NE(found.out.find("q=\"content\"  1 node(s)"), std::string::npos) << found.out;
  ProcResult js = cli(d, {"--json", "knowledge", "search", "content"});
  EXPECT_EQ(json::parse(js.out, nullptr, false).size(), 1u) << js.out;

  // Edges are named by the local ids the node lines show.
  HTTPReply made = d.Post("/api/knowledge/dag", dag("", {"first", "second"}).dump());
  ASSERT_EQ(made.status, 201);
  ProcResult edges =
      cli(d, {"knowledge", "show", json::parse(made.body)["graph_id"].get<std::string>()});
  EXPECT_NE(edges.out.find("n1 → n2"), std::string::npos) << edges.out;

  ProcResult usage = cli(d, {"knowledge", "publish", "--title", "only a title"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_NE(usage.err.find("usage: velk knowledge publish"), std::string::npos) << usage.err;
  ProcResult unknown = cli(d, {"knowledge", "helps"});
  EXPECT_NE(unknown.err.find("unknown knowledge sub-command: helps"), std::string::npos)
      << unknown.err;
  ProcResult finder = cli(d, {"knowledge", "find", "nothing here"});
  EXPECT_EQ(finder.exit_code, 0) << finder.err;
  EXPECT_EQ(finder.out, "No results found.\n");
}

class SyncInterval {
 public:
  SyncInterval() { ::setenv("VELK_KNOWLEDGE_SYNC_SECONDS", "3", 1); }
  ~SyncInterval() { ::unsetenv("VELK_KNOWLEDGE_SYNC_SECONDS"); }
};

bool connect(const DaemonProc& from, const DaemonProc& to) {
  HTTPReply r = from.Post("/api/peers/connect", json{{"addr", to.P2PAddr()}}.dump());
  return r.status == 200;
}

TEST(KnowledgeProcess, GossipAndSync) {
  SyncInterval quick;
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  const std::string da = didOf(a);
  ASSERT_TRUE(b.WaitLog("[knowledge] subscribed to /velk/knowledge", 10s)) << b.Log();
  SleepPast(3s);  // the gossip mesh forms over a few heartbeats

  HTTPReply p = a.Post("/api/knowledge/publish", R"({"title":"gossiped step","content":"c"})");
  ASSERT_EQ(p.status, 201) << p.body;
  const std::string gid = json::parse(p.body)["graph_id"];
  ASSERT_TRUE(b.WaitLog("[knowledge] gossip received dag graph_id=" + gid, 20s)) << b.Log();
  HTTPReply on_b = b.Get("/api/knowledge/" + gid, b.Root());
  ASSERT_EQ(on_b.status, 200);
  EXPECT_EQ(json::parse(on_b.body)["graph"]["peer_id"], da);

  // A's proof, kept beside the graph on B, verifies with an independent JWS implementation.
  const std::string proof =
      sqliteText(b, "SELECT proof FROM dag_graph_proofs WHERE graph_id = '" + gid + "'");
  ASSERT_FALSE(proof.empty());
  const std::string interop = std::string(VELK_SOURCE_DIR) + "/test/interop";
  if (HaveNode() && fs::Exists(interop + "/node_modules/jose")) {
    json req{{"verify",
              {{{"token", proof},
                {"payload", ""},
                {"x", mf::Base64URLEncode(identity::DIDToPublicKey(da))},
                {"compact", true}}}}};
    const std::string file = dir.Join("jws.json");
    fs::WriteFile(file, req.dump(), 0600);
    ProcResult r = RunNodeScript("jws_check.mjs", {file});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    json res = json::parse(r.out);
    ASSERT_TRUE(res["verify"][0]["ok"].get<bool>()) << r.out;
    EXPECT_EQ(res["verify"][0]["header"]["kid"], da);
    json payload = json::parse(mf::Base64URLDecode(res["verify"][0]["payload"].get<std::string>()));
    EXPECT_EQ(payload["action"], "dag");
    EXPECT_EQ(payload["did"], da);
    EXPECT_EQ(payload["digest"].get<std::string>().size(), 64u);
  }

  for (int i = 1; i < 25; ++i) {
    ASSERT_EQ(a.Post("/api/knowledge/dag", dag("", {"synced " + std::to_string(i)}).dump()).status,
              201);
  }
  // C was not there: it catches up by sync, 20 graphs an exchange. The topic's recent history
  // would hand C some of them by gossip, so B stops and A restarts, which empties it.
  b.Kill();
  a.Kill();
  a.Spawn(true);
  DaemonProc c(dir, true, json::object(), "c");
  ASSERT_TRUE(WaitUntil([&] { return connect(c, a); }, 20s));
  ASSERT_TRUE(c.WaitLog("[knowledge-sync] peer=", 30s)) << c.Log();
  ASSERT_TRUE(WaitUntil([&] { return graphCount(c) == 25; }, 30s, 200ms)) << c.Log();
  const std::string log = c.Log();
  const size_t first = log.find("[knowledge-sync] peer=");
  EXPECT_NE(log.substr(first, log.find('\n', first) - first).find("received=20"), std::string::npos)
      << log;
  EXPECT_EQ(json::parse(c.Get("/api/knowledge/" + gid, c.Root()).body)["graph"]["peer_id"], da);
}

TEST(KnowledgeProcess, LargeExchangeBothWays) {
  SyncInterval quick;
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json::object(), "b");
  // Each holds 15 graphs of about 90 KB the other lacks: over 1 MiB each way.
  for (int i = 0; i < 15; ++i) {
    for (DaemonProc* d : {&a, &b}) {
      const std::string tag = (d == &a ? "a" : "b") + std::to_string(i);
      HTTPReply r =
          d->Post("/api/knowledge/dag", dag("", {tag + " one", tag + " two"}, 45000).dump());
      ASSERT_EQ(r.status, 201) << r.body;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return connect(b, a); }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return graphCount(a) == 30 && graphCount(b) == 30; }, 60s, 250ms))
      << a.Log() << b.Log();
}

// A hostile js-libp2p peer whose key the test holds: on the topic, graphs without their author's
// signature over them are each dropped with their line and change nothing; on the sync stream,
// a flood of streams, a stream that never reads, an id list over the bound and a length over the
// frame limit are refused or time out, and the node's memory stays flat.
TEST(KnowledgeProcess, HostilePeer) {
  if (!HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  SmallQuarantine quarantine;  // freed memory the sanitizer keeps would count as growth
  TempDir dir;
  DaemonProc a(dir);
  const std::string da = didOf(a);
  const identity::Identity m = identity::Generate();
  velktest::JsPeer js(
      "gossip_peer.mjs",
      std::vector<std::string>{"/velk/knowledge", HexEncode(m.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(js.JoinGossip(a.P2PAddr()));

  HTTPReply p = a.Post("/api/knowledge/publish", R"({"title":"a's tip","content":"c"})");
  ASSERT_EQ(p.status, 201) << p.body;
  const std::string gid = json::parse(p.body)["graph_id"];
  const std::string proof_a =
      sqliteText(a, "SELECT proof FROM dag_graph_proofs WHERE graph_id = '" + gid + "'");
  ASSERT_FALSE(proof_a.empty());
  identity::Identity as_a;  // names A as the sender; holds no key
  as_a.DID = da;
  auto graph = [](const std::string& id, const std::string& peer, int nodes) {
    knowledge::FullGraph g;
    g.Graph = {.ID = id,
               .ChallengeID = "none",
               .SourceType = "seed",
               .SourceID = peer,
               .PeerID = peer,
               .NodeCount = nodes};
    for (int i = 0; i < nodes; ++i) {
      g.Nodes.push_back({.ID = id + "-" + std::to_string(i),
                         .GraphID = id,
                         .LocalID = "n" + std::to_string(i + 1),
                         .Intent = id + " step " + std::to_string(i),
                         .NodeType = "step",
                         .Position = i});
    }
    return g;
  };
  auto signedBy = [](const identity::Identity& who, const identity::Identity& sender,
                     const knowledge::FullGraph& g) {
    return knowledge::EncodeGossip(sender, g, knowledge::SignGraphProof(who, g));
  };
  const int before = graphCount(a);
  struct Case {
    const char* name;
    std::string data, line;
  };
  const std::vector<Case> cases = {
      {"no proof", knowledge::EncodeGossip(m, graph("h1", m.DID, 1), ""),
       "[knowledge] dropping unsigned gossip message from " + m.DID},
      {"own key naming A", signedBy(m, as_a, graph("h2", da, 1)),
       "[knowledge] dropping gossip with invalid JWS from " + da},
      {"A's proof on another graph", knowledge::EncodeGossip(as_a, graph("h3", da, 1), proof_a),
       "[knowledge] dropping gossip: sender " + da},
      {"graph naming A", signedBy(m, m, graph("h4", da, 1)),
       "[knowledge] dropping gossip: graph h4 names peer " + da},
      {"101 nodes", signedBy(m, m, graph("h5", m.DID, 101)),
       "[knowledge] gossip validate: dag: exceeds max node count 100 (V-3)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(js.Ask("publish " + c.data, {"PUBLISHED", "ERR"}).value_or(""), "PUBLISHED")
        << c.name;
    EXPECT_TRUE(a.WaitLog(c.line, 20s)) << c.name << "\n" << a.Log();
  }
  EXPECT_EQ(graphCount(a), before);
  // Its own graph under its own signature is taken.
  ASSERT_EQ(
      js.Ask("publish " + signedBy(m, m, graph("h6", m.DID, 2)), {"PUBLISHED", "ERR"}).value_or(""),
      "PUBLISHED");
  EXPECT_TRUE(a.WaitLog("[knowledge] gossip received dag graph_id=h6 nodes=2", 20s)) << a.Log();
  EXPECT_EQ(graphCount(a), before + 1);

  const std::string proto = "/velk/knowledge-sync/1.0.0";
  // The refusals are the only lines of this peer so far; past a burst the log counts them.
  const std::string refused = "[knowledge-sync] peer=";
  const long rss_before = ProcStatusKB(a.pid(), "VmRSS");
  // 50 streams at once that never read: one is taken until its deadline, the others refused.
  auto held = js.Ask("hold " + a.P2PAddr() + " " + proto + " 50", {"HELD", "ERR"}, 60s);
  ASSERT_EQ(held.value_or("").rfind("HELD", 0), 0u) << held.value_or("");
  EXPECT_TRUE(WaitUntil([&] { return a.CountLog(refused) >= 40; }, 30s)) << a.Log();
  // Once the held stream timed out, the peer is served again: 5001 ids are refused.
  std::vector<std::string> ids;
  for (int i = 0; i < 5001; ++i) ids.push_back("i" + std::to_string(i));
  std::string frame_ids = knowledge::SyncIDsFrame(ids);
  const uint32_t n = static_cast<uint32_t>(frame_ids.size());
  const std::string len{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
  const std::string too_many = HexEncode(len + frame_ids);
  EXPECT_TRUE(WaitUntil(
      [&] {
        js.Ask("ask " + a.P2PAddr() + " " + proto + " " + too_many, {"REPLY", "ERR"}, 40s);
        return a.Log().find("sent too many graph IDs (5001), dropping") != std::string::npos;
      },
      90s, 1s))
      << a.Log();
  // A length past the frame limit ends the exchange; the node goes on.
  auto huge = js.Ask("ask " + a.P2PAddr() + " " + proto + " ffffffff", {"REPLY", "ERR"}, 40s);
  EXPECT_TRUE(huge.has_value());
  EXPECT_EQ(a.Get("/api/status").status, 200);
  EXPECT_EQ(graphCount(a), before + 1);
  const long rss_after = ProcStatusKB(a.pid(), "VmRSS");
  EXPECT_LT(rss_after, rss_before + 64 * 1024) << rss_before << " kB before";
}

}  // namespace
}  // namespace velk::testsupport
