// The agent finder across processes: a daemon started with seed files in its data folder, the
// find-agent, orchestration and unified search routes over real HTTP, the seeds loaded once
// and the full-text index intact, the finder commands; and two daemons, where a step of a
// template on one is bound to the other by its name record or its agent card.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/base/fs.h"
#include "test/daemon_proc.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNobody =
    "no ANS records or ADP cards on network — register skills to be discoverable";

std::string message(const HTTPReply& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("message", "") : "";
}

// Runs SQL on the database beside a daemon (stopped, to write); the first column of the first
// row as text, or "error: ..." when it fails.
std::string sql(const DaemonProc& d, const std::string& stmt) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open((d.data() + "/velk.db").c_str(), &db) != SQLITE_OK) return "error: open";
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  const char* rest = stmt.c_str();
  while (rest && *rest) {
    if (sqlite3_prepare_v2(db, rest, -1, &st, &rest) != SQLITE_OK) {
      out = std::string("error: ") + sqlite3_errmsg(db);
      break;
    }
    if (!st) break;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    st = nullptr;
  }
  sqlite3_close(db);
  return out;
}

bool indexIntact(const DaemonProc& d) {
  return sql(d, "INSERT INTO dag_templates_fts(dag_templates_fts) VALUES('integrity-check')")
             .rfind("error", 0) != 0;
}

json seedTemplates() {
  return json::array(
      {{{"id", "sum"},
        {"intent", "summarize long reports"},
        {"description", "Read reports and write a short summary"},
        {"tags", {"summarize", "report"}},
        {"i18n_intents", {{"zh", "总结报告"}}},
        {"slots",
         {{{"id", "s1"}, {"intent", "read the reports"}, {"role", "reader"}, {"skills", {"read"}}},
          {{"id", "s2"},
           {"intent", "write the summary"},
           {"role", "writer"},
           {"skills", {"Summarize"}}}}},
        {"edges", {{{"from", "s1"}, {"to", "s2"}, {"type", "depends_on"}}}}},
       {{"id", "sum"}, {"intent", "a second copy of sum"}},
       {{"id", "trans"}, {"intent", "翻译文档"}, {"slots", {{{"id", "t1"}, {"intent", "翻译"}}}}}});
}

void writeSeeds(TempDir& dir, const std::string& sub, const std::string& templates) {
  const std::string folder = dir.Join(sub + "/data");
  fs::MkdirAll(folder, 0700);
  fs::WriteFile(folder + "/bootstrap_templates.json", templates, 0600);
  fs::WriteFile(folder + "/bootstrap_anchors.json",
                json::array({{{"uri", "wikidata:Q42"}, {"type", "wikidata"}, {"label", "first"}},
                             {{"uri", "wikidata:Q42"}, {"type", "wikidata"}, {"label", "again"}}})
                    .dump(),
                0600);
}

HTTPReply ask(const DaemonProc& d, const json& body,
              const std::string& path = "/api/knowledge/findagent") {
  return d.Post(path, body.dump());
}

ProcResult cli(const DaemonProc& d, std::vector<std::string> args) {
  args.insert(args.begin(), VELK_BIN);
  return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data(), "VELK_NO_TRUNCATE=1"}, 60);
}

TEST(FinderProcess, SeedsRoutesAndCommands) {
  TempDir dir;
  // A damaged file first: named in the log, nothing loaded, loaded at the next start once fixed.
  writeSeeds(dir, "data", R"({"not":"a list"})");
  auto d = std::make_unique<DaemonProc>(dir);
  ASSERT_TRUE(d->WaitLog("[daemon] Velmora ", 30s)) << d->Log();
  EXPECT_TRUE(d->WaitLog("[daemon] WARN: bootstrap templates failed: bootstrap: parse JSON: ", 1s))
      << d->Log();
  EXPECT_EQ(sql(*d, "SELECT COUNT(*) FROM dag_templates"), "0");
  d->Kill();
  writeSeeds(dir, "data", seedTemplates().dump());
  d->Spawn(true);
  ASSERT_TRUE(d->WaitLog("[daemon] loaded 2 bootstrap templates", 30s)) << d->Log();
  EXPECT_EQ(d->CountLog("[daemon] loaded 2 bootstrap anchors"), 1) << d->Log();
  EXPECT_TRUE(indexIntact(*d));

  // English hits come as an array, each step bound.
  HTTPReply hit = ask(*d, {{"query", "summarize long reports"}});
  ASSERT_EQ(hit.status, 200) << hit.body;
  json hits = json::parse(hit.body);
  ASSERT_TRUE(hits.is_array()) << hit.body;
  ASSERT_EQ(hits.size(), 1u) << hit.body;
  EXPECT_EQ(hits[0]["template_id"], "sum");
  EXPECT_EQ(hits[0]["slot_count"], 2);
  ASSERT_EQ(hits[0]["slot_bindings"].size(), 2u);
  for (const auto& b : hits[0]["slot_bindings"]) {
    EXPECT_EQ(b["mode"], "self");
    EXPECT_EQ(b["reason"], kNobody);
  }
  EXPECT_EQ(json::parse(ask(*d, {{"query", "summarize long reports"}}, "/api/findagent").body),
            hits);
  // A Chinese query with a hit over the stricter threshold.
  json zh = json::parse(ask(*d, {{"query", "翻译文档"}}).body);
  EXPECT_EQ(zh["detected_lang"], "zh");
  ASSERT_EQ(zh["results"].size(), 1u) << zh;
  EXPECT_EQ(zh["results"][0]["query_lang"], "zh");
  EXPECT_FALSE(zh.contains("warning"));
  EXPECT_EQ(json::parse(ask(*d, {{"query", "qwertyuiop"}}).body), json::array());

  struct Bad {
    std::string body, message;
  };
  for (const auto& c :
       std::vector<Bad>{{"{}", "query is required"},
                        {"not json", "invalid request body"},
                        {R"({"query":7})", "invalid request body"},
                        {R"({"query":"ab"})", "findagent: query too short (min 3 chars)"},
                        {R"({"query":"   "})", "findagent: query too short (min 3 chars)"}}) {
    for (const char* path : {"/api/knowledge/findagent", "/api/knowledge/findagent/orchestrate"}) {
      HTTPReply r = d->Post(path, c.body);
      EXPECT_EQ(r.status, 400) << path << " " << c.body << ": " << r.body;
      EXPECT_EQ(message(r), c.message) << path << " " << c.body;
    }
  }

  // Orchestration, with and without a stored plan.
  HTTPReply orch = ask(*d, {{"query", "summarize long reports"}, {"auto_plan", true}},
                       "/api/knowledge/findagent/orchestrate");
  ASSERT_EQ(orch.status, 200) << orch.body;
  json plan = json::parse(orch.body);
  EXPECT_EQ(plan["query"], "summarize long reports");
  EXPECT_EQ(plan["best_template"]["template_id"], "sum");
  EXPECT_EQ(plan["self_slots"], 2);
  EXPECT_EQ(plan["outsource_slots"], 0);
  ASSERT_TRUE(plan.contains("plan_id")) << plan;
  EXPECT_EQ(sql(*d, "SELECT status FROM execution_plans WHERE id = '" +
                        plan["plan_id"].get<std::string>() + "'"),
            "ready");
  json no_plan = json::parse(
      ask(*d, {{"query", "summarize long reports"}}, "/api/knowledge/findagent/orchestrate").body);
  EXPECT_FALSE(no_plan.contains("plan_id"));
  EXPECT_EQ(sql(*d, "SELECT COUNT(*) FROM execution_plans"), "1");

  // The commands.
  ProcResult f = cli(*d, {"find", "summarize", "long", "reports"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_NE(f.out.find("1 results:\n  1. summarize long reports (score: "), std::string::npos)
      << f.out;
  EXPECT_NE(f.out.find(", trust: unverified)\n     Read reports and write a short summary\n"),
            std::string::npos)
      << f.out;
  EXPECT_NE(cli(*d, {"knowledge", "find", "qwertyuiop"}).out.find("No results found."),
            std::string::npos);
  ProcResult js = cli(*d, {"--json", "findagent", "summarize", "long", "reports"});
  EXPECT_EQ(json::parse(js.out, nullptr, false), hits) << js.out;
  ProcResult o = cli(*d, {"orchestrate", "summarize", "long", "reports"});
  EXPECT_NE(
      o.out.find("Orchestration Plan\n  Language: en\n\n  Best Match: summarize long reports"),
      std::string::npos)
      << o.out;
  EXPECT_NE(
      o.out.find("Slots (2):\n    1. 👤 read the reports [self] (" + std::string(kNobody) + ")\n"),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Summary: 0 outsourced, 2 self"), std::string::npos) << o.out;
  EXPECT_EQ(sql(*d, "SELECT COUNT(*) FROM execution_plans"), "1");  // the command stores none

  // Tasks for the unified search, each source capped at the limit.
  for (int i = 0; i < 25; ++i) {
    HTTPReply t = d->Post("/api/tasks", json{{"title", "filler job " + std::to_string(i)},
                                             {"description", "d"},
                                             {"tags", "alpha,beta"},
                                             {"reward", 0}}
                                            .dump());
    ASSERT_EQ(t.status, 201) << t.body;
  }

  // A restart loads no seed again; lowered confidences and more templates arrive by hand.
  d->Kill();
  std::string filler;
  for (int i = 0; i < 25; ++i) {
    filler +=
        "INSERT INTO dag_templates (id, intent, intent_norm, tags_json, confidence, "
        "created_at, updated_at) VALUES ('filler" +
        std::to_string(i) + "', 'filler template " + std::to_string(i) +
        "', 'filler template', '[\"filler\"]', 0.5, 'x', 'x');";
  }
  EXPECT_EQ(
      sql(*d, filler + "INSERT INTO dag_templates_fts (rowid, intent, description, tags, "
                       "intents_i18n) SELECT rowid, intent, description, tags_json, intents_i18n "
                       "FROM dag_templates WHERE id LIKE 'filler%';"
                       "UPDATE dag_templates SET confidence = 0.04 WHERE id IN ('sum', 'trans');"),
      "");
  d->Spawn(true);
  ASSERT_TRUE(WaitUntil([&] { return d->CountLog("[daemon] Velmora ") == 3; }, 30s)) << d->Log();
  EXPECT_EQ(d->CountLog("[daemon] loaded"), 2) << d->Log();
  EXPECT_TRUE(indexIntact(*d));

  // A fresh exact match of a Chinese query scores 0.41 and falls below 0.45.
  json dropped = json::parse(ask(*d, {{"query", "翻译文档"}, {"min_confidence", 0.01}}).body);
  EXPECT_EQ(dropped["detected_lang"], "zh");
  EXPECT_EQ(dropped["results"], json::array());
  EXPECT_EQ(dropped["english_hint"],
            "For best match quality, translate your query to English before calling FindAgent. "
            "The template corpus is indexed primarily in English.");
  EXPECT_EQ(dropped["warning"],
            "Results were found but fell below the reliability threshold. Try rephrasing your "
            "query or using English.");
  // English hits all below 0.25.
  json low =
      json::parse(ask(*d, {{"query", "obscure summarize words"}, {"min_confidence", 0.01}}).body);
  ASSERT_TRUE(low.is_object()) << low;
  EXPECT_EQ(low["results"], json::array());
  EXPECT_EQ(low["warning"],
            "Results were found but fell below the reliability threshold. Try rephrasing or "
            "adding more specific terms.");
  json orch_low =
      json::parse(ask(*d, {{"query", "obscure summarize words"}, {"min_confidence", 0.01}},
                      "/api/knowledge/findagent/orchestrate")
                      .body);
  EXPECT_EQ(orch_low["warning"],
            "Results were found but fell below the reliability threshold. Try rephrasing your "
            "query or using more specific terms.");
  EXPECT_FALSE(orch_low.contains("best_template"));

  // The unified search: 20 templates and 20 tasks found, 20 kept.
  json all = d->GetJSON("/api/search?q=filler");
  EXPECT_EQ(all["results"].size(), 20u) << all;
  EXPECT_EQ(all["counts"]["knowledge"], 20) << all["counts"];
  EXPECT_EQ(all["counts"]["task"], 20) << all["counts"];
  EXPECT_EQ(all["counts"]["agent"], 0);
  EXPECT_EQ(all["query"], "filler");
  EXPECT_EQ(all["results"][0]["type"], "task");
  EXPECT_EQ(all["results"][0]["score"], 0.8);
  EXPECT_EQ(all["results"][0]["skills"][0], "alpha");
  EXPECT_EQ(all["results"][0]["skills"][1], "beta");
  EXPECT_EQ(all["results"][0]["source"], "tasks");
  for (const char* limit : {"0", "101", "word"}) {
    EXPECT_EQ(d->GetJSON(std::string("/api/search?q=filler&limit=") + limit)["results"].size(), 20u)
        << limit;
  }
  json wide = d->GetJSON("/api/search?q=filler&limit=25");  // 25 templates and 25 tasks
  EXPECT_EQ(wide["results"].size(), 25u);
  EXPECT_EQ(wide["counts"]["knowledge"].get<int>() + wide["counts"]["task"].get<int>(), 50)
      << wide["counts"];
  json five = d->GetJSON("/api/search?q=filler&limit=5");
  EXPECT_EQ(five["results"].size(), 5u);
  EXPECT_EQ(five["counts"]["task"], 5);
  EXPECT_EQ(d->GetJSON("/api/search?q=beta")["results"][0]["score"], 0.5);  // a word of the tags
  EXPECT_EQ(d->GetJSON("/api/search?q=d")["counts"]["task"], 20);           // the description
  json none = d->GetJSON("/api/search?q=nothingatall");
  EXPECT_TRUE(none["results"].is_null());
  EXPECT_EQ(none["counts"], (json{{"agent", 0}, {"knowledge", 0}, {"task", 0}}));
  HTTPReply blank = d->Get("/api/search?q=%20%20", d->Root());
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(message(blank), "q parameter required");
  EXPECT_EQ(d->Get("/api/search", d->Root()).status, 400);
  ProcResult s = cli(*d, {"search", "filler"});
  EXPECT_NE(s.out.find("Velmora Search  q=\"filler\"  20 result(s)"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("  [1] [task]       filler job "), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("       status: created  reward: 0 Shell\n"), std::string::npos) << s.out;
  ProcResult k = cli(*d, {"search", "template"});
  EXPECT_NE(k.out.find("  [1] [knowledge]  filler template "), std::string::npos) << k.out;
  EXPECT_NE(cli(*d, {"search", "nothingatall"}).out.find("  No results found."), std::string::npos);
  EXPECT_TRUE(indexIntact(*d));
}

std::string peerOf(const DaemonProc& d) {
  const std::string addr = d.P2PAddr();
  return addr.substr(addr.rfind("/p2p/") + 5);
}

std::vector<json> bindings(const DaemonProc& d) {
  json r = json::parse(
      d.Post("/api/knowledge/findagent", json{{"query", "summarize long reports"}}.dump()).body,
      nullptr, false);
  if (!r.is_array() || r.empty()) return {};
  return r[0]["slot_bindings"].get<std::vector<json>>();
}

// B announces first a card and then a name with the skill summarize; the step of A's template
// that needs Summarize is bound to B each time, the other step stays with A.
TEST(FinderProcess, BindsAStepToAnotherNode) {
  TempDir dir;
  writeSeeds(dir, "a", seedTemplates().dump());
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  ASSERT_TRUE(a.WaitLog("[daemon] loaded 2 bootstrap templates", 30s)) << a.Log();
  ASSERT_TRUE(b.WaitLog("[ans] subscribed to /velk/ans", 20s)) << b.Log();
  auto before = bindings(a);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1]["reason"], kNobody);
  const std::string pb = peerOf(b);

  // Only a card: the card's overlap decides.
  ASSERT_TRUE(WaitUntil(
      [&] {
        b.Post("/api/adp/publish", json{{"name", "b's card"}, {"skills", {"summarize"}}}.dump());
        auto now = bindings(a);
        return now.size() == 2 && now[1]["mode"] == "outsource";
      },
      40s, 1s))
      << a.Log();
  auto by_card = bindings(a);
  EXPECT_EQ(by_card[1]["peer_id"], pb);
  EXPECT_EQ(by_card[1]["agent_uri"], "agent://" + pb);
  EXPECT_EQ(by_card[1]["reason"], "ADP match: 1 skill(s) overlapping");
  EXPECT_EQ(by_card[0]["mode"], "self");
  EXPECT_EQ(by_card[0]["reason"],
            "no agent matched skills [read] (checked 0 ANS records, 1 ADP cards)");

  // A name record wins over the card.
  ASSERT_TRUE(WaitUntil(
      [&] {
        b.Post("/api/ans/register", json{{"name", "summarizer"}, {"skills", {"summarize"}}}.dump());
        auto now = bindings(a);
        return now.size() == 2 && now[1].value("reason", "").starts_with("ANS match");
      },
      40s, 1s))
      << a.Log();
  auto by_name = bindings(a);
  EXPECT_EQ(by_name[1]["mode"], "outsource");
  EXPECT_EQ(by_name[1]["agent_uri"], "agent://summarizer");
  EXPECT_EQ(by_name[1]["peer_id"], pb);
  EXPECT_EQ(by_name[1]["reason"], "ANS match: 1 skill(s) matched");

  // The plan binds the outsourced step and is ready.
  json plan =
      json::parse(a.Post("/api/knowledge/findagent/orchestrate",
                         json{{"query", "summarize long reports"}, {"auto_plan", true}}.dump())
                      .body);
  EXPECT_EQ(plan["outsource_slots"], 1);
  EXPECT_EQ(plan["self_slots"], 1);
  ASSERT_TRUE(plan.contains("plan_id")) << plan;
  const std::string id = plan["plan_id"];
  EXPECT_EQ(sql(a, "SELECT status FROM execution_plans WHERE id = '" + id + "'"), "ready");
  json stored = json::parse(
      sql(a, "SELECT bindings_json FROM execution_plans WHERE id = '" + id + "'"), nullptr, false);
  ASSERT_TRUE(stored.is_array()) << stored;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["agent_uri"], "agent://summarizer");
  EXPECT_EQ(stored[0]["method"], "rpc");

  // The unified search lists B by its name (the name store's text score) and by its skill
  // alone (0.9 times the tag lookup's score), once each.
  json by_text = a.GetJSON("/api/search?q=summarizer");
  ASSERT_EQ(by_text["counts"]["agent"], 1) << by_text;
  EXPECT_EQ(by_text["results"][0]["type"], "agent");
  EXPECT_EQ(by_text["results"][0]["id"], pb);
  EXPECT_EQ(by_text["results"][0]["name"], "agent://summarizer");
  EXPECT_GT(by_text["results"][0]["score"].get<double>(), 0);
  json by_tag = a.GetJSON("/api/search?q=please%20summarize");
  ASSERT_EQ(by_tag["counts"]["agent"], 1) << by_tag;
  bool listed = false;
  for (const auto& r : by_tag["results"]) listed |= r["type"] == "agent" && r["id"] == pb;
  EXPECT_TRUE(listed) << by_tag;
  ProcResult s = cli(a, {"search", "summarizer"});
  EXPECT_NE(s.out.find("  [1] [agent]      agent://summarizer"), std::string::npos) << s.out;
}

}  // namespace
}  // namespace velk::testsupport
