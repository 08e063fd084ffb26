// The template library, the find-agent search, plans with their feedback, the collector and the
// seeds, against a real database; the numbers are the formulas' own cases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/timefmt.h"
#include "internal/knowledge/findagent.h"
#include "internal/knowledge/templates.h"
#include "internal/store/errors.h"
#include "internal/store/testutil.h"

namespace velk::knowledge {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDB;

TemplateSlot slot(std::string id, std::string intent, std::vector<std::string> skills = {}) {
  return TemplateSlot{.ID = id,
                      .Intent = intent,
                      .IntentNorm = NormalizeIntent(intent),
                      .Role = "worker",
                      .Skills = std::move(skills)};
}

SubgraphTemplate tmpl(std::string id, std::string intent, double confidence,
                      std::vector<TemplateSlot> slots = {}, std::vector<std::string> tags = {}) {
  SubgraphTemplate t;
  t.ID = id;
  t.Intent = t.Description = intent;
  t.IntentNorm = NormalizeIntent(intent);
  t.Slots = std::move(slots);
  t.Tags = std::move(tags);
  t.SourceDAGs = {"g-" + id};
  t.Confidence = confidence;
  t.CreatedAt = t.UpdatedAt = nowUTC();
  return t;
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

void expectIndexIntact(store::Store& st) {
  EXPECT_NO_THROW(
      st.DB().Exec("INSERT INTO dag_templates_fts(dag_templates_fts) VALUES('integrity-check')"));
}

FullGraph graph(std::string id, std::vector<std::string> intents, bool chain = true) {
  FullGraph g;
  g.Graph.ID = id;
  for (size_t i = 0; i < intents.size(); ++i) {
    g.Nodes.push_back(DAGNode{.ID = id + "-n" + std::to_string(i),
                              .GraphID = id,
                              .LocalID = "n" + std::to_string(i + 1),
                              .Intent = intents[i],
                              .NodeType = "step"});
    if (chain && i) {
      g.Edges.push_back(DAGEdge{.ID = id + "-e" + std::to_string(i),
                                .SourceID = g.Nodes[i - 1].ID,
                                .TargetID = g.Nodes[i].ID,
                                .EdgeType = "depends_on"});
    }
  }
  return g;
}

TEST(TemplateMath, ConfidenceSimilarityAndLayers) {
  struct Conf {
    int64_t sources, usage;
    double rate, want;
  };
  for (const auto& c : std::vector<Conf>{{1, 0, 0, 0.04},
                                         {2, 0, 0, 0.08},
                                         {3, 0, 0, 0.12},
                                         {10, 100, 1, 1.0},
                                         {20, 500, 1, 1.0}}) {
    EXPECT_NEAR(calculateConfidence(c.sources, c.usage, c.rate), c.want, 1e-9) << c.sources;
  }
  SubgraphTemplate a = tmpl("a", "x", 0, {slot("s1", "Fetch"), slot("s2", "parse")});
  SubgraphTemplate b = a;
  EXPECT_DOUBLE_EQ(TemplateSimilarity(a, b), 1.0);
  b.Edges = {{"s1", "s2", "depends_on"}};
  EXPECT_NEAR(TemplateSimilarity(a, b), 0.6, 1e-9);
  SubgraphTemplate c = b;
  c.Edges = {{"s2", "s1", "depends_on"}};
  EXPECT_DOUBLE_EQ(structuralSimilarity(b, c), -1.0);  // not clamped

  const std::vector<TemplateSlot> four = {slot("d", "d"), slot("c", "c"), slot("b", "b"),
                                          slot("a", "a")};
  const std::vector<TemplateEdge> diamond = {
      {"a", "b", ""}, {"a", "c", ""}, {"b", "d", ""}, {"c", "d", ""}};
  EXPECT_EQ(computeLayers(four, diamond),
            (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"d"}}));
  EXPECT_NEAR(estimateParallelism(four, diamond), 1 - 2.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(estimateParallelism(four, {}), 1.0);
  EXPECT_DOUBLE_EQ(estimateParallelism(four, {{"a", "b", ""}, {"b", "c", ""}, {"c", "d", ""}}), 0);
  EXPECT_DOUBLE_EQ(
      estimateParallelism({slot("x", "x"), slot("y", "y")}, {{"x", "y", ""}, {"y", "x", ""}}),
      1.0);  // every slot on a cycle
}

TEST(TemplateLibrary, ExtractStrengthenAndMerge) {
  TempDB db;
  TemplateStore ts(*db.st);
  EXPECT_FALSE(ts.ExtractTemplate(FullGraph{}, "none").has_value());
  EXPECT_TRUE(ts.ListTemplates().empty());

  FullGraph g = graph("g1", {"Fetch data", "Review result"});
  g.Nodes[0].Skills = R"(["Data/ETL","python"])";
  g.Nodes[1].Method = "Review";
  g.Edges.push_back(
      {.ID = "v", .SourceID = g.Nodes[1].ID, .TargetID = g.Nodes[0].ID, .EdgeType = "validates"});
  g.Edges.push_back(
      {.ID = "x", .SourceID = g.Nodes[0].ID, .TargetID = "elsewhere", .EdgeType = "depends_on"});
  auto t = ts.ExtractTemplate(g, "t1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Intent, "fetch data");
  EXPECT_EQ(t->Version, 1);
  EXPECT_NEAR(t->Confidence, 0.04, 1e-9);
  ASSERT_EQ(t->Slots.size(), 2u);
  EXPECT_EQ(t->Slots[0].ID, "slot-n1");
  EXPECT_EQ(t->Slots[0].Role, "worker");
  EXPECT_EQ(t->Slots[1].Role, "review");
  EXPECT_EQ(t->Slots[1].Skills, std::vector<std::string>{});
  ASSERT_EQ(t->Edges.size(), 1u);
  EXPECT_EQ(t->Edges[0].From, "slot-n1");
  EXPECT_EQ(t->Tags, (std::vector<std::string>{"data", "data/etl", "fetch", "python"}));

  // The same steps again strengthen it; the same graph once more adds no second source.
  auto again = ts.ExtractTemplate(graph("g2", {"Fetch data", "Review result"}), "t2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, "t1");
  EXPECT_EQ(again->Version, 2);
  EXPECT_NEAR(again->Confidence, 0.08, 1e-9);
  auto third = ts.ExtractTemplate(graph("g2", {"Fetch data", "Review result"}), "t3");
  EXPECT_EQ(third->Version, 3);
  EXPECT_EQ(third->SourceDAGs, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(ts.ListTemplates().size(), 1u);
  EXPECT_EQ(db.st->DB().QueryRow("SELECT COUNT(*) FROM template_version_log")->Int(0), 3);

  // An older peer copy keeps the local content but takes the larger counters and the unions.
  SubgraphTemplate remote = ts.GetTemplate("t1");
  remote.Intent = "remote intent";
  remote.Slots = {slot("r", "remote")};
  remote.SuccessRate = 0.9;
  remote.Version = 9;
  remote.UsageCount = 7;
  remote.Tags = {"zeta"};
  remote.SourceDAGs = {"g9"};
  remote.UpdatedAt = "2001-01-01T00:00:00Z";
  remote.CreatedAt = "2001-01-01T00:00:00Z";
  ts.MergeRemoteTemplate(remote);
  SubgraphTemplate m = ts.GetTemplate("t1");
  EXPECT_EQ(m.Intent, "fetch data");
  EXPECT_EQ(m.Slots.size(), 2u);
  EXPECT_DOUBLE_EQ(m.SuccessRate, 0);
  EXPECT_EQ(m.Version, 9);
  EXPECT_EQ(m.UsageCount, 7);
  EXPECT_EQ(m.SourceDAGs, (std::vector<std::string>{"g1", "g2", "g9"}));
  EXPECT_EQ(m.Tags.back(), "zeta");
  EXPECT_EQ(m.CreatedAt, "2001-01-01T00:00:00Z");
  // A newer copy brings its content; an unknown one is stored as it is.
  remote.UpdatedAt = "2999-01-01T00:00:00Z";
  ts.MergeRemoteTemplate(remote);
  EXPECT_EQ(ts.GetTemplate("t1").Intent, "remote intent");
  remote.ID = "fresh";
  ts.MergeRemoteTemplate(remote);
  EXPECT_EQ(ts.GetTemplate("fresh").Version, 9);
  EXPECT_EQ(failure([&] { ts.GetTemplate("nope"); }), "findagent: template not found");
  expectIndexIntact(*db.st);
}

TEST(FindAgentQuery, Parsing) {
  FindAgentQuery q = ParseFindAgentQuery("Translate the document", {}, 0, 0);
  EXPECT_EQ(q.Tags,
            (std::vector<std::string>{"translate", "translation", "localize", "localization",
                                      "convert-language", "interpret", "document", "documentation",
                                      "docs", "readme", "guide", "manual"}));
  EXPECT_EQ(q.DetectedLang, "en");
  EXPECT_EQ(q.MaxResults, 10);
  EXPECT_DOUBLE_EQ(q.MinConfidence, 0.1);
  EXPECT_EQ(ParseFindAgentQuery("x y", {" Data/ETL ", "data/etl", "", "test"}, 80, 0.5).Tags,
            (std::vector<std::string>{"data/etl", "test"}));
  // However many tags and words come, a search looks up a bounded number of them.
  std::vector<std::string> many;
  std::string words;
  for (int i = 0; i < 1000; ++i) {
    many.push_back("tag" + std::to_string(i));
    words += " word" + std::to_string(i);
  }
  EXPECT_EQ(ParseFindAgentQuery(words, many, 0, 0).Tags.size(), kMaxQueryTags);
  EXPECT_EQ(ParseFindAgentQuery(words, {"a1"}, 0, 0).Tags.front(), "a1");
  EXPECT_EQ(ParseFindAgentQuery(words, {}, 0, 0).Tags.size(), kMaxQueryTags);
  EXPECT_EQ(ParseFindAgentQuery("test", {}, 80, 0.5).MaxResults, 50);
  EXPECT_DOUBLE_EQ(ParseFindAgentQuery("test", {}, 80, 0.5).MinConfidence, 0.5);
  struct Lang {
    std::string text, want;
  };
  for (const auto& c : std::vector<Lang>{{"翻译", "zh"},
                                         {"привет 안녕", "ko"},
                                         {"翻訳 テスト", "ja"},
                                         {"перевод", "ru"},
                                         {"plain words", "en"}}) {
    EXPECT_EQ(ParseFindAgentQuery(c.text, {}, 0, 0).DetectedLang, c.want) << c.text;
  }
  for (const char* short_query : {"  ab  ", "", "\t\n"}) {
    EXPECT_EQ(failure([&] { ParseFindAgentQuery(short_query, {}, 0, 0); }),
              "findagent: query too short (min 3 chars)");
  }
  // A Chinese query without blanks is one word; the stop words match whole words only.
  EXPECT_EQ(ExpandQueryTokens({"帮我", "帮我翻译"}), std::vector<std::string>{"帮我翻译"});
  EXPECT_EQ(ExpandQueryTokens({"Design"}),
            (std::vector<std::string>{"design", "ui", "ux", "layout", "wireframe", "prototype"}));
  EXPECT_EQ(ParseFindAgentQuery("design", {}, 0, 0).Tags,
            (std::vector<std::string>{"design", "layout", "wireframe", "prototype"}));

  struct Trust {
    double c;
    int64_t u;
    double s;
    std::string want;
  };
  for (const auto& t : std::vector<Trust>{{0.7, 50, 0.8, "trusted"},
                                          {0.69, 50, 0.8, "established"},
                                          {0.5, 20, 0.6, "established"},
                                          {0.5, 19, 0.6, "emerging"},
                                          {0.3, 5, 0, "emerging"},
                                          {0.3, 4, 1, "unverified"},
                                          {0.29, 100, 1, "unverified"}}) {
    EXPECT_EQ(PoITrustLevel(t.c, t.u, t.s), t.want) << t.c << " " << t.u << " " << t.s;
  }
}

TEST(FindAgentSearch, RanksAndBounds) {
  TempDB db;
  TemplateStore ts(*db.st);
  ts.InsertTemplate(tmpl("exact", "summarize long reports", 0.04, {slot("s1", "summarize")}));
  FindAgentQuery q = ParseFindAgentQuery("summarize long reports", {}, 0, 0.01);
  auto hits = ts.FindAgent(q);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].Score, 0.41, 1e-9);
  EXPECT_EQ(hits[0].PoITrust, "unverified");
  EXPECT_EQ(hits[0].SlotCount, 1);
  // Below the minimum confidence no search returns it.
  EXPECT_TRUE(
      ts.FindAgent(ParseFindAgentQuery("summarize long reports", {"summarize"}, 0, 0)).empty());

  // Words with punctuation find their templates instead of failing the search.
  for (const auto& [id, intent] :
       std::vector<std::pair<std::string, std::string>>{{"mail", "send an e-mail"},
                                                        {"yaml", "edit config.yaml"},
                                                        {"stt", "speech-to-text model"},
                                                        {"quote", "say \"hi\" loudly"}}) {
    ts.InsertTemplate(tmpl(id, intent, 0.5));
    auto found = ts.FindAgent(ParseFindAgentQuery(intent, {}, 0, 0));
    ASSERT_FALSE(found.empty()) << intent;
    EXPECT_EQ(found[0].TemplateID, id) << intent;
  }
  EXPECT_NO_THROW(ts.FindAgent(ParseFindAgentQuery("*** ((( \"", {}, 0, 0)));

  // Tag and prefix hits: one template found by several tags comes once; data/etl matches data.
  ts.InsertTemplate(tmpl("etl", "pipeline", 0.5, {}, {"data/etl", "cron"}));
  auto tagged = ts.FindAgent(ParseFindAgentQuery("data schedule", {}, 0, 0));
  EXPECT_EQ(std::count_if(tagged.begin(), tagged.end(),
                          [](const FindAgentResult& h) { return h.TemplateID == "etl"; }),
            1);
  // A Chinese query finds the translation of a template and says its language.
  SubgraphTemplate zh = tmpl("zh", "translate documents", 0.5);
  zh.IntentsI18n = {{"zh", "翻译文档"}};
  ts.InsertTemplate(zh);
  auto cn = ts.FindAgent(ParseFindAgentQuery("翻译", {}, 0, 0));
  ASSERT_FALSE(cn.empty());
  EXPECT_EQ(cn[0].TemplateID, "zh");
  EXPECT_EQ(cn[0].QueryLang, "zh");
  EXPECT_EQ(cn[0].IntentsI18n.at("zh"), "翻译文档");

  // Many templates: at most the maximum comes back.
  for (int i = 0; i < 80; ++i) {
    ts.InsertTemplate(
        tmpl("many" + std::to_string(i), "common task " + std::to_string(i), 0.5, {}, {"common"}));
  }
  EXPECT_EQ(ts.FindAgent(ParseFindAgentQuery("common task", {}, 80, 0)).size(), 50u);
  EXPECT_EQ(ts.FindAgent(ParseFindAgentQuery("common task", {}, 3, 0)).size(), 3u);
  expectIndexIntact(*db.st);
}

TEST(ExecutionPlans, MovesFeedbackAndRatings) {
  TempDB db;
  TemplateStore ts(*db.st);
  ts.InsertTemplate(tmpl("t", "one step", 0.04, {slot("s", "step")}));
  ExecutionPlan missing{.ID = "p0", .TemplateID = "absent"};
  EXPECT_EQ(failure([&] { ts.CreateExecutionPlan(missing); }), "findagent: template not found");
  db.st->DB().Exec("UPDATE dag_templates SET version = 3 WHERE id = 't'");
  ExecutionPlan p{.ID = "p1", .TemplateID = "t"};
  ts.CreateExecutionPlan(p);
  EXPECT_EQ(p.TemplateVersion, 3);
  EXPECT_EQ(ts.GetExecutionPlan("p1").Status, "pending");
  EXPECT_EQ(
      db.st->DB().QueryRow("SELECT bindings_json FROM execution_plans WHERE id='p1'")->Text(0),
      "null");
  EXPECT_EQ(failure([&] { ts.GetExecutionPlan("nope"); }), "findagent: execution plan not found");

  ts.UpdatePlanStatus("p1", "completed");
  EXPECT_FALSE(ts.GetExecutionPlan("p1").FinishedAt.empty());
  EXPECT_EQ(failure([&] { ts.CancelPlan("p1"); }), "findagent: plan already completed or failed");
  ts.UpdatePlanStatus("p1", "ready");
  EXPECT_TRUE(ts.GetExecutionPlan("p1").FinishedAt.empty());
  ts.CancelPlan("p1");
  EXPECT_EQ(ts.GetExecutionPlan("p1").Status, "cancelled");
  EXPECT_EQ(failure([&] { ts.UpdatePlanStatus("nope", "ready"); }),
            "findagent: execution plan not found");

  ts.CreateStepExecution({.ID = "st",
                          .PlanID = "p1",
                          .SlotID = "s",
                          .AgentURI = "self",
                          .Status = "pending",
                          .RetryCount = 1});
  for (int i = 0; i < 3; ++i) ts.UpdateStepExecution("st", "retrying", "", "", 0);
  EXPECT_EQ(ts.GetStepExecutions("p1")[0].RetryCount, 4);
  ts.UpdateStepExecution("st", "success", "{}", "", 5);
  EXPECT_FALSE(ts.GetStepExecutions("p1")[0].FinishedAt.empty());
  EXPECT_EQ(failure([&] { ts.UpdateStepExecution("x", "success", "", "", 0); }),
            "step execution \"x\" not found");

  ts.RecordFeedback(
      {.ID = "f1", .TemplateID = "t", .PlanID = "p1", .Success = true, .UserRating = 5});
  SubgraphTemplate after = ts.GetTemplate("t");
  EXPECT_EQ(after.UsageCount, 1);
  EXPECT_DOUBLE_EQ(after.SuccessRate, 1);
  EXPECT_NEAR(after.Confidence, 0.056, 1e-9);
  ts.RecordFeedback({.ID = "f2", .TemplateID = "t", .PlanID = "p1", .Success = false});
  EXPECT_EQ(ts.GetTemplate("t").UsageCount, 2);
  EXPECT_DOUBLE_EQ(ts.GetTemplate("t").SuccessRate, 0.5);
  const std::string refused = failure([&] {
    ts.RecordFeedback({.ID = "f3", .TemplateID = "t", .PlanID = "ghost", .Success = true});
  });
  EXPECT_EQ(refused.rfind("insert feedback: ", 0), 0u) << refused;
  EXPECT_EQ(ts.GetTemplate("t").UsageCount, 2);

  ExecutionPlan done{.ID = "p2", .TemplateID = "t", .Status = "completed"};
  ts.CreateExecutionPlan(done);
  const double before = ts.GetTemplate("t").Confidence;
  EXPECT_NEAR(ts.RateExecution("p2", 4).Confidence, before + 0.01, 1e-9);
  EXPECT_NEAR(ts.RateExecution("p2", 3).Confidence, before + 0.01, 1e-9);
  ExecutionPlan ready{.ID = "p3", .TemplateID = "t", .Status = "ready"};
  ts.CreateExecutionPlan(ready);
  EXPECT_EQ(failure([&] { ts.RateExecution("p3", 5); }),
            "findagent: can only rate completed plans");
  expectIndexIntact(*db.st);
}

TEST(TemplateCollector, RemovesStaleTemplatesWhole) {
  TempDB db;
  TemplateStore ts(*db.st);
  ts.InsertTemplate(tmpl("stale", "old unused template", 0.04, {slot("s", "x")}));
  SubgraphTemplate three = tmpl("three", "three sources", 0.12);
  three.SourceDAGs = {"a", "b", "c"};
  ts.InsertTemplate(three);
  SubgraphTemplate used = tmpl("used", "used once", 0.04);
  used.UsageCount = 1;
  ts.InsertTemplate(used);
  ts.InsertTemplate(tmpl("young", "recent template", 0.04));
  ExecutionPlan p{.ID = "plan", .TemplateID = "stale"};
  ts.CreateExecutionPlan(p);
  ts.CreateStepExecution(
      {.ID = "step", .PlanID = "plan", .SlotID = "s", .AgentURI = "self", .Status = "pending"});
  db.st->DB().Exec(
      "INSERT INTO template_feedback (id, template_id, plan_id, success, created_at) VALUES "
      "('fb', 'stale', 'plan', 0, 'x')");
  db.st->DB().Exec(
      "INSERT INTO template_version_log (template_id, version, source_dag_id, created_at) VALUES "
      "('stale', 1, 'g', 'x')");
  const std::string old = FormatRFC3339(std::chrono::system_clock::now() - 24h * 91);
  db.st->DB().Exec("UPDATE dag_templates SET updated_at = ? WHERE id <> 'young'", old);
  EXPECT_EQ(ts.GCTemplates(24h * 90), 1);
  std::vector<std::string> left;
  for (const auto& t : ts.ListTemplates()) left.push_back(t.ID);
  EXPECT_EQ(left, (std::vector<std::string>{"three", "used", "young"}));
  for (const char* table :
       {"execution_plans", "step_executions", "template_feedback", "template_version_log"}) {
    EXPECT_EQ(db.st->DB().QueryRow(std::string("SELECT COUNT(*) FROM ") + table)->Int(0), 0)
        << table;
  }
  for (const auto& h : ts.FindAgent(ParseFindAgentQuery("old unused template", {}, 0, 0.01))) {
    EXPECT_NE(h.TemplateID, "stale");
  }
  EXPECT_EQ(ts.GCTemplates(24h * 90), 0);
  expectIndexIntact(*db.st);
}

// A removal the database refuses part-way removes no template at all, index rows included.
TEST(TemplateCollector, FailedRemovalRemovesNothing) {
  TempDB db;
  TemplateStore ts(*db.st);
  ts.InsertTemplate(tmpl("first", "stale one", 0.04));
  ts.InsertTemplate(tmpl("second", "stale two", 0.04));
  db.st->DB().Exec(
      "INSERT INTO template_version_log (template_id, version, source_dag_id, created_at) VALUES "
      "('second', 1, 'g', 'x')");
  db.st->DB().Exec(
      "CREATE TRIGGER keep BEFORE DELETE ON template_version_log BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  const std::string old = FormatRFC3339(std::chrono::system_clock::now() - 24h * 91);
  db.st->DB().Exec("UPDATE dag_templates SET updated_at = ?", old);
  EXPECT_EQ(failure([&] { ts.GCTemplates(24h * 90); }), "refused");
  EXPECT_EQ(ts.ListTemplates().size(), 2u);
  EXPECT_EQ(ts.FindAgent(ParseFindAgentQuery("stale", {}, 0, 0.01)).size(), 2u);
  expectIndexIntact(*db.st);
}

TEST(TemplateSeeds, LoadOnceAllOrNothing) {
  TempDB db;
  const std::string dir = ::testing::TempDir() + "/seeds-" + std::to_string(::getpid());
  fs::MkdirAll(dir, 0700);
  TemplateStore ts(*db.st, dir);
  EXPECT_EQ(ts.LoadBootstrapTemplates(), 0);  // no file: no seeds, no error
  fs::WriteFile(dir + "/bootstrap_templates.json", R"({"id":"not a list"})", 0600);
  EXPECT_EQ(failure([&] { ts.LoadBootstrapTemplates(); }).rfind("bootstrap: parse JSON: ", 0), 0u);
  fs::WriteFile(dir + "/bootstrap_templates.json",
                R"([{"id":"a","intent":" Translate Docs ","slots":[{"id":"s1","intent":" Read ",
                     "role":"reader","skills":["read"]}],"edges":[],"i18n_intents":{"zh":"翻译"}},
                    {"id":"a","intent":"duplicate"},
                    {"id":"b","intent":"second","tags":[],"description":"d"}])",
                0600);
  EXPECT_EQ(ts.LoadBootstrapTemplates(), 2);
  SubgraphTemplate a = ts.GetTemplate("a");
  EXPECT_EQ(a.IntentNorm, "translate docs");
  EXPECT_DOUBLE_EQ(a.Confidence, 0.8);
  EXPECT_EQ(a.Slots[0].IntentNorm, "read");
  EXPECT_EQ(a.IntentsI18n.at("zh"), "翻译");
  EXPECT_EQ(db.st->DB().QueryRow("SELECT tags_json FROM dag_templates WHERE id='b'")->Text(0),
            "[]");
  EXPECT_EQ(ts.LoadBootstrapTemplates(), 0);  // the table has rows
  expectIndexIntact(*db.st);

  fs::WriteFile(dir + "/bootstrap_anchors.json",
                R"([{"uri":"wikidata:Q1","type":"wikidata","label":"one","aliases":["uno"]},
                    {"uri":"wikidata:Q1","type":"wikidata","label":"again"},
                    {"uri":"doi:10.1/x","type":"doi"}])",
                0600);
  EXPECT_EQ(ts.LoadBootstrapAnchors(), 3);
  EXPECT_EQ(ts.LookupAnchor("wikidata:Q1")->Label, "one");
  EXPECT_EQ(ts.LookupAnchor("wikidata:Q1")->Aliases, std::vector<std::string>{"uno"});
  EXPECT_FALSE(ts.LookupAnchor("unknown").has_value());
  EXPECT_EQ(ts.LoadBootstrapAnchors(), 0);
}

// A seed that the database refuses for another reason than a taken id leaves the table empty.
TEST(TemplateSeeds, FailedSeedLoadsNothing) {
  TempDB db;
  const std::string dir = ::testing::TempDir() + "/seeds-fail-" + std::to_string(::getpid());
  fs::MkdirAll(dir, 0700);
  db.st->DB().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON dag_templates WHEN NEW.id = 'bad' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  fs::WriteFile(dir + "/bootstrap_templates.json",
                R"([{"id":"good","intent":"fine"},{"id":"bad","intent":"refused"}])", 0600);
  TemplateStore ts(*db.st, dir);
  EXPECT_EQ(failure([&] { ts.LoadBootstrapTemplates(); }), "bootstrap: insert bad: refused");
  EXPECT_TRUE(ts.ListTemplates().empty());
  expectIndexIntact(*db.st);
}

// Random texts and tags from outside reach the parser and the search: the parser refuses only
// what is too short, and the search never fails whatever reaches the full-text engine.
TEST(FindAgentFuzz, OutsideQueriesNeverFailTheSearch) {
  TempDB db;
  TemplateStore ts(*db.st);
  ts.InsertTemplate(tmpl("t", "data pipeline with e-mail", 0.5, {}, {"data/etl"}));
  static const std::string alphabet =
      "ab yz09-_.\"'*():^{}+%/\\\t\n\xe7\xbf\xbb\xe8\xaf\x91\xd0\xbf\xff\xc3\x80 NEAR AND OR NOT";
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<size_t> len(0, 48), pick(0, alphabet.size() - 1);
  auto text = [&] {
    std::string s;
    for (size_t i = len(rng); i > 0; --i) s += alphabet[pick(rng)];
    return s;
  };
  for (int i = 0; i < 1500; ++i) {
    const std::string q = text();
    FindAgentQuery parsed;
    try {
      parsed =
          ParseFindAgentQuery(q, {text(), text()}, static_cast<int>(i % 120) - 10, (i % 7) / 10.0);
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, store::ErrQueryTooShort)) << e.what();
      continue;
    }
    EXPECT_GE(parsed.MaxResults, 1);
    EXPECT_LE(parsed.MaxResults, 50);
    EXPECT_NO_THROW(ts.FindAgent(parsed)) << q;
  }
}

}  // namespace
}  // namespace velk::knowledge
