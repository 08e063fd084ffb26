#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "internal/base/error.h"
#include "internal/bundle/graph.h"
#include "internal/bundle/manifest.h"
#include "internal/bundle/pit.h"
#include "internal/knowledge/ontology.h"
#include "internal/knowledge/receipts.h"
#include "internal/knowledge/templates.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk::knowledge {
namespace {

using store::testing::TempDB;

std::vector<std::pair<std::string, std::string>> namesKinds(const std::vector<KrecEntity>& es) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : es) out.emplace_back(e.Name, e.Kind);
  return out;
}

TEST(ReceiptVocabulary, Kinds) {
  struct Case {
    std::string name, verb, want;
  } entity[] = {
      {"Production", "", "environment"}, {"Kubernetes", "", "service"},
      {"docker", "", "service"},         {"git", "", "tool"},
      {"report.csv", "", "resource"},    {"catalog", "", "resource"},
      {"widget", "deploy", "project"},   {"widget", "summarize", "document"},
      {"widget", "fetch", "resource"},   {"widget", "", "concept"},
  };
  for (const auto& c : entity) EXPECT_EQ(inferEntityKind(c.name, c.verb), c.want) << c.name;
  EXPECT_EQ(inferTargetKind("prod", "fetch"), "environment");
  EXPECT_EQ(inferTargetKind("widget", "migrate"), "environment");
  EXPECT_EQ(inferTargetKind("widget", "integrate"), "service");
  EXPECT_EQ(inferTargetKind("widget", "write"), "concept");
  EXPECT_EQ(inferSourceKind("payments-api"), "endpoint");
  EXPECT_EQ(inferSourceKind("userdb"), "resource");
  EXPECT_EQ(inferSourceKind("widget"), "service");
  EXPECT_EQ(inferSourceKind("redis"), "service");
}

TEST(ReceiptVocabulary, CleaningAndChineseVerbs) {
  EXPECT_EQ(cleanEntityName("  spaced  "), "spaced");
  EXPECT_EQ(cleanEntityName("The Parser"), "Parser");
  EXPECT_EQ(cleanEntityName("a b"), "a b");
  EXPECT_EQ(cleanEntityName("another"), "another");
  std::pair<std::string, std::string> zh[] = {{"安全性分析", "audit"}, {"代码审计", "audit"},
                                              {"部署一下", "deploy"},  {"性能测试", "test"},
                                              {"随便", "execute"},     {" 分析 ", "analyze"}};
  for (const auto& [in, want] : zh) EXPECT_EQ(zhVerbToEnglish(in), want) << in;
  EXPECT_EQ(CanonicalVerb("Deploying"), "deploy");
  EXPECT_EQ(CanonicalVerb("push"), "execute");
  EXPECT_EQ(intentToVerb("  Testing the parser"), "test");
  EXPECT_EQ(intentToVerb("documentation"), "document");
  EXPECT_EQ(intentToVerb("   "), "execute");
  EXPECT_EQ(taskStateToVerb("accepted", "Nightly repository scan"), "execute");
}

TEST(ReceiptVocabulary, Keywords) {
  std::string longHan;
  for (int i = 0; i < 70; ++i) longHan += "数";
  auto es = extractKeywordsFromText(longHan, true);
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Name.size(), 64u * 3);
  EXPECT_TRUE(extractKeywordsFromText("支付服务很好", false).size() <= 1);
  EXPECT_EQ(namesKinds(extractKeywordsFromText("AI模型", true)),
            (std::vector<std::pair<std::string, std::string>>{{"模型", "concept"},
                                                              {"ai模型", "concept"}}));
  EXPECT_EQ(namesKinds(extractKeywordsFromText(
                "use Kafka, and git abc " + std::string(129, 'z') + " please", false)),
            (std::vector<std::pair<std::string, std::string>>{{"kafka", "service"}}));
  // Invalid bytes and a cut inside a character never break the extraction.
  std::string text(4095, 'a');
  text += "数据";
  EXPECT_NO_THROW(extractKeywordsFromText(text + "\xff\xfe", true));
}

TEST(ReceiptExtraction, Templates) {
  using NK = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string title, verb;
    NK entities;
  } cases[] = {
      {"Deploy the billing service to production",
       "deploy",
       {{"billing service", "project"}, {"production", "environment"}}},
      {"Push api gateway onto staging",
       "execute",
       {{"api gateway", "project"}, {"staging", "environment"}}},
      {"Fetch prices from the stock api",
       "fetch",
       {{"prices", "concept"}, {"stock api", "endpoint"}}},
      {"Summarize the quarterly report", "summarize", {{"quarterly report", "resource"}}},
      {"Build the site using webpack", "build", {{"site", "concept"}, {"webpack", "tool"}}},
      {"Scan and fix parser", "scan", {{"parser", "project"}}},
      {"Write and test parser", "write", {{"and test parser", "document"}}},
      {"部署支付服务到生产", "deploy", {{"支付服务", "concept"}, {"生产", "environment"}}},
      {"对代码进行审计", "audit", {{"代码", "concept"}}},
      {"写文档说明", "write", {{"文档说明", "document"}}},
      {"将数据库迁移到线上", "migrate", {{"数据库", "resource"}, {"线上", "environment"}}},
  };
  for (const auto& c : cases) {
    auto r = ExtractL2(c.title, "", "", "t1");
    ASSERT_TRUE(r) << c.title;
    EXPECT_EQ(namesKinds(r->Entities), c.entities) << c.title;
    ASSERT_EQ(r->Actions.size(), 1u);
    EXPECT_EQ(r->Actions[0].Verb, c.verb) << c.title;
    EXPECT_EQ(r->Actions[0].ID, "t1_a1");
    EXPECT_EQ(r->Actions[0].Target, r->Entities[0].ID);
    EXPECT_EQ(r->Level, 2);
  }
  EXPECT_FALSE(ExtractL2("Nightly repository scan", "lots of words here", "a, b", "t"));
  EXPECT_FALSE(ExtractL2("   ", "", "", "t"));
}

TEST(ReceiptExtraction, TagsAndKeywordsWiden) {
  auto r = ExtractL2("Deploy billing to prod", "", "x, , y, x", "t");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      namesKinds(r->Entities),
      (std::vector<std::pair<std::string, std::string>>{
          {"billing", "project"}, {"prod", "environment"}, {"x", "concept"}, {"y", "concept"}}));
  std::string desc;
  for (int i = 0; i < 30; ++i)
    desc += "keyword" + std::string(1, char('a' + i % 26)) + std::to_string(i) + " ";
  r = ExtractL2("Deploy billing to prod", desc, "", "t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Entities.size(), 21u);
  // A title longer than 512 bytes is cut at a character boundary before matching.
  std::string title = "Deploy " + std::string(502, 'x') + " to 数据库";
  EXPECT_NO_THROW(ExtractL2(title, "", "", "t"));
}

TEST(ReceiptExtraction, LevelOneAndOutcomes) {
  ReceiptTask t{.ID = "task-1",
                .Title = "Nightly repository scan",
                .State = "accepted",
                .Claimant = "did:key:b",
                .Publisher = "did:key:a"};
  auto d = BuildReceipt(t, 1700000000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Level, 1);
  EXPECT_EQ(namesKinds(d->Entities),
            (std::vector<std::pair<std::string, std::string>>{{"Nightly repository scan", "task"},
                                                              {"nightly", "concept"},
                                                              {"repository", "concept"},
                                                              {"scan", "concept"}}));
  ASSERT_EQ(d->Actions.size(), 1u);
  EXPECT_EQ(d->Actions[0].Verb, "execute");
  EXPECT_EQ(d->Actions[0].Target, IntentFingerprint("Nightly repository scan"));
  EXPECT_EQ(d->Actions[0].ID.size(), 36u);
  EXPECT_EQ(d->Edges.size(), 6u);
  EXPECT_DOUBLE_EQ(d->Receipt.Confidence, 0.65);
  EXPECT_EQ(d->Receipt.Executor, "did:key:b");
  EXPECT_EQ(d->Receipt.Outcome, "success");
  EXPECT_EQ(d->Receipt.CreatedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(d->Receipt.EntityCount, 4);

  struct Case {
    std::string state, claimant, outcome;
  } states[] = {{"rejected", "", "failure"},   {"slashed", "b", "failure"},
                {"abandoned", "b", "failure"}, {"released", "b", "partial"},
                {"expired", "b", ""},          {"cancelled", "b", ""},
                {"created", "b", ""}};
  for (const auto& c : states) {
    ReceiptTask s = t;
    s.State = c.state;
    s.Claimant = c.claimant;
    auto r = BuildReceipt(s, 1);
    EXPECT_EQ(r.has_value(), !c.outcome.empty()) << c.state;
    if (!r) continue;
    EXPECT_EQ(r->Receipt.Outcome, c.outcome);
    EXPECT_EQ(r->Receipt.Executor, c.claimant.empty() ? "did:key:a" : c.claimant);
  }
}

TEST(ReceiptExtraction, RejectionReasonArtifactsAndBundleActions) {
  ReceiptTask t{.ID = "t2",
                .Title = "Deploy the billing service to production",
                .State = "rejected",
                .Claimant = "b",
                .Result = "output\nRejection reason:   too slow  ",
                .RunEvidence = "ev-cid"};
  auto d = BuildReceipt(t, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Actions[0].Params, R"({"error":"too slow"})");
  EXPECT_DOUBLE_EQ(d->Receipt.Confidence, 0.85);
  ASSERT_EQ(d->Artifacts.size(), 2u);
  EXPECT_EQ(d->Artifacts[0].Kind, "evidence");
  EXPECT_EQ(d->Artifacts[0].Hash, "ev-cid");
  EXPECT_EQ(d->Artifacts[1].Kind, "result");
  EXPECT_EQ(d->Artifacts[1].Hash, hashString(t.Result));
  EXPECT_EQ(d->Artifacts[1].Hash.size(), 32u);
  for (std::string result : {"Rejection reason:    ", "too slow"}) {
    t.Result = result;
    EXPECT_EQ(BuildReceipt(t, 1)->Actions[0].Params, "") << result;
  }

  // Three bundle intents replace the one extracted action; the reason goes with them.
  t.Result = "Rejection reason: broke";
  d = BuildReceipt(t, 1, {"deploy the billing service", "Testing it", "billing service"});
  ASSERT_EQ(d->Actions.size(), 3u);
  EXPECT_EQ(d->Actions[0].Verb, "deploy");
  EXPECT_EQ(d->Actions[1].Verb, "test");
  EXPECT_EQ(d->Actions[2].Seq, 3);
  EXPECT_EQ(d->Actions[2].Target, IntentFingerprint("billing service"));
  EXPECT_EQ(d->Actions[1].Target, "");
  EXPECT_EQ(d->Actions[0].Params, R"({"error":"broke"})");
  // As many bundle actions as extracted ones keep the extracted ones.
  d = BuildReceipt(t, 1, {"scan"});
  EXPECT_EQ(d->Actions[0].ID, "t2_a1");
  EXPECT_TRUE(BundleIntents("not a bundle").empty());
  EXPECT_EQ(FallbackReceiptID("t", 5), hashString("t5"));
}

TEST(ReceiptExtraction, BundleIntentsFromTheManifest) {
  auto bytes = [](std::optional<bundle::KnowledgeDAG> k, std::optional<bundle::ExecutionDAG> x) {
    bundle::Manifest m = bundle::NewManifest();
    m.Task.Title = "t";
    m.KnowledgeDAG = std::move(k);
    m.Execution = std::move(x);
    return bundle::NewBundle(m).PackToBytes();
  };
  bundle::ExecutionDAG exec;
  exec.Nodes.push_back({.ID = "n1", .Intent = "scan the repo"});
  bundle::KnowledgeDAG three{
      .Nodes = {{.Intent = "fetch data"}, {.Intent = "analyze data"}, {.Intent = "write report"}}};
  EXPECT_EQ(BundleIntents(bytes(three, exec)),
            (std::vector<std::string>{"fetch data", "analyze data", "write report"}));
  EXPECT_TRUE(BundleIntents(bytes(bundle::KnowledgeDAG{}, exec)).empty());
  EXPECT_EQ(BundleIntents(bytes(std::nullopt, exec)), (std::vector<std::string>{"scan the repo"}));
  auto d = BuildReceipt({.ID = "b", .Title = "Nightly repository scan", .State = "accepted"}, 1,
                        BundleIntents(bytes(three, std::nullopt)));
  ASSERT_EQ(d->Actions.size(), 3u);
  EXPECT_EQ(d->Actions[0].Verb, "fetch");
  EXPECT_EQ(d->Actions[1].Verb, "analyze");
  EXPECT_EQ(d->Actions[2].Verb, "write");
  EXPECT_EQ(d->Actions[2].Seq, 3);
}

TEST(ReceiptStore, IngestIsWholeOnceAndIndexed) {
  TempDB db;
  ReceiptStore rs(*db.st);
  rs.CreateKrecTables();
  rs.CreateKrecTables();
  ReceiptTask t{.ID = "t1",
                .Title = "Deploy the billing service to production",
                .State = "accepted",
                .Claimant = "b",
                .Result = "ok"};
  auto d = BuildReceipt(t, 1700000000);
  d->Receipt.ReceiptCID = "cid1";
  ASSERT_TRUE(rs.IngestReceipt(d->Receipt, d->Entities, d->Actions, d->Artifacts, d->Edges));
  EXPECT_FALSE(rs.IngestReceipt(d->Receipt, d->Entities, d->Actions, d->Artifacts, d->Edges));
  auto got = rs.GetReceipt("t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ReceiptCID, "cid1");
  EXPECT_EQ(ToJSON(*got).dump(),
            R"({"task_id":"t1","receipt_cid":"cid1","executor":"b","outcome":"success",)"
            R"("domain":"software-dev","confidence":0.85,"timestamp":1700000000,)"
            R"("entity_count":2,"action_count":1,"artifact_count":1,)"
            R"("created_at":"2023-11-14T22:13:20Z"})");
  auto ents = rs.GetReceiptEntities("t1");
  ASSERT_EQ(ents.size(), 2u);
  for (const auto& e : ents) EXPECT_EQ(e.MentionCount, 1) << e.Name;

  // A second task naming the same entity; the old name, kind and first sighting stay.
  Krec r2 = d->Receipt;
  r2.TaskID = "t2";
  r2.Outcome = "failure";
  KrecEntity prod{.ID = IntentFingerprint("production"),
                  .Name = "PRODUCTION",
                  .Kind = "tool",
                  .AltKinds = "service",
                  .URI = "https://prod"};
  std::vector<KrecAction> acts = {{.TaskID = "t2", .Seq = 2, .Verb = "test"},
                                  {.TaskID = "t2", .Seq = 1, .Verb = "deploy"}};
  ASSERT_TRUE(rs.IngestReceipt(r2, {prod, prod}, acts, {}, {}));
  auto e = rs.GetKrecEntity(prod.ID);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "production");
  EXPECT_EQ(e->Kind, "environment");
  EXPECT_EQ(e->MentionCount, 3);
  EXPECT_EQ(e->URI, "https://prod");
  EXPECT_EQ(e->AltKinds, "service");
  prod.URI = "";
  prod.AltKinds = "other";
  Krec r3 = r2;
  r3.TaskID = "t3";
  ASSERT_TRUE(rs.IngestReceipt(r3, {prod}, {}, {}, {}));
  e = rs.GetKrecEntity(prod.ID);
  EXPECT_EQ(e->URI, "https://prod");
  EXPECT_EQ(e->AltKinds, "service");
  auto got2 = rs.GetReceiptActions("t2");
  ASSERT_EQ(got2.size(), 2u);
  EXPECT_EQ(got2[0].Verb, "deploy");
  EXPECT_EQ(got2[0].ID.size(), 36u);

  // A refused outcome stores nothing; an action of another task rolls everything back.
  Krec bad = r2;
  bad.TaskID = "t4";
  bad.Outcome = "great";
  EXPECT_FALSE(rs.IngestReceipt(bad, {prod}, {}, {}, {}));
  bad.Outcome = "success";
  EXPECT_THROW(rs.IngestReceipt(bad, {prod}, {{.TaskID = "nope", .Seq = 1, .Verb = "x"}}, {}, {}),
               std::exception);
  EXPECT_FALSE(rs.GetReceipt("t4"));
  EXPECT_FALSE(rs.GetReceipt("nope"));
  EXPECT_EQ(rs.GetKrecEntity(prod.ID)->MentionCount, 4);

  // Entities learned later are found by name; search text is never query syntax.
  rs.UpsertKrecEntity({.ID = IntentFingerprint("Parser"), .Name = "Parser", .Kind = "concept"},
                      "t1");
  rs.UpsertKrecEntity({.ID = IntentFingerprint("Parser"), .Name = "Parser", .Kind = "concept"}, "");
  EXPECT_EQ(rs.GetReceiptEntities("t1").size(), 3u);
  ASSERT_EQ(rs.SearchKrecEntities("parser", 0).size(), 1u);
  EXPECT_EQ(rs.SearchKrecEntities("parser", 0)[0].MentionCount, 2);
  EXPECT_EQ(rs.SearchKrecEntities("environment", 0).size(), 1u);
  EXPECT_EQ(rs.SearchKrecEntities("billing", 0).size(), 1u);
  for (std::string q : {"e-mail", "name:x", "\"", "a OR", "*", ""})
    EXPECT_NO_THROW(rs.SearchKrecEntities(q, 0)) << q;
  EXPECT_TRUE(db.st->DB()
                  .Exec("INSERT INTO krec_entities_fts(krec_entities_fts, rank) "
                        "VALUES ('integrity-check', 1)")
                  .RowsAffected >= 0);

  EXPECT_EQ(rs.ListReceipts(0, -3).size(), 3u);
  EXPECT_EQ(rs.ListReceipts(1, 1).size(), 1u);
  EXPECT_EQ(rs.ListKrecEntities(0, 0).front().ID, prod.ID);
  auto verbs = rs.EntityTopVerbs(prod.ID, 0);
  ASSERT_EQ(verbs.size(), 2u);  // deploy in t1 and t2, test in t2; t3 has none
  EXPECT_EQ(verbs[0].Verb, "deploy");
  EXPECT_EQ(verbs[0].RawCount, 2);
  EXPECT_DOUBLE_EQ(verbs[0].SuccessRate, 0.5);
  EXPECT_GT(verbs[0].WeightedFreq, 0);
  auto agents = rs.EntityTopAgents(prod.ID, 0);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].TaskCount, 3);
  EXPECT_NEAR(agents[0].SuccessRate, 1.0 / 3, 1e-9);
  EXPECT_TRUE(rs.EntityTopVerbs("unknown", 0).empty());
}

TEST(ReceiptStore, RoutingDangerAndStages) {
  TempDB db;
  ReceiptStore rs(*db.st);
  rs.CreateKrecTables();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Three tasks deploying the billing service, one of them failed; two failed migrations.
  struct Case {
    std::string id, title, state, claimant;
  } tasks[] = {
      {"d1", "Deploy the billing service to production", "accepted", "did:a"},
      {"d2", "Deploy the billing service to production", "accepted", "did:b"},
      {"d3", "Deploy the billing service to production", "rejected", "did:b"},
      {"m1", "Migrate userdb to staging", "rejected", "did:c"},
      {"m2", "Migrate userdb to staging", "rejected", "did:c"},
  };
  for (const auto& c : tasks) {
    auto d =
        BuildReceipt({.ID = c.id, .Title = c.title, .State = c.state, .Claimant = c.claimant}, now);
    d->Receipt.ReceiptCID = "x";
    ASSERT_TRUE(rs.IngestReceipt(d->Receipt, d->Entities, d->Actions, d->Artifacts, d->Edges));
  }
  auto danger = rs.DangerousOperations(0, 0);
  ASSERT_EQ(danger.size(), 2u);  // deploy on billing service and on production
  for (const auto& d : danger) {
    EXPECT_EQ(d.Verb, "deploy");
    EXPECT_EQ(d.Total, 3);
    EXPECT_EQ(d.Failures, 1);
    EXPECT_DOUBLE_EQ(d.FailureRate, 0.33);
  }
  EXPECT_EQ(rs.DangerousOperations(2, 0.9).size(), 2u);  // the migrations: two of two failed
  EXPECT_EQ(ToJSON(danger[0]).begin().key(), "verb");

  EXPECT_TRUE(rs.RouteTask("Fix the API", "", 0).empty());
  // Only "production" names an entity ("billing" alone is none); both agents score 1.0: one
  // success, against one success and one failure.
  auto route = rs.RouteTask("Ship billing", "production, x", 0);
  ASSERT_EQ(route.size(), 2u);
  std::sort(route.begin(), route.end(),
            [](const auto& a, const auto& b) { return a.Executor < b.Executor; });
  EXPECT_EQ(route[0].Executor, "did:a");
  EXPECT_DOUBLE_EQ(route[0].SuccessRate, 1.0);
  EXPECT_NEAR(route[0].Score, 1.0, 0.01);
  EXPECT_EQ(route[0].Domains, "software-dev");
  EXPECT_EQ(route[1].Executor, "did:b");
  EXPECT_EQ(route[1].TaskCount, 2);
  EXPECT_DOUBLE_EQ(route[1].SuccessRate, 0.5);
  EXPECT_NEAR(route[1].Score, 1.0, 0.01);
  EXPECT_EQ(rs.RouteTask("", "userdb", 1).size(), 1u);

  auto stats = rs.KrecSystemStats();
  EXPECT_EQ(stats.TotalReceipts, 5);
  EXPECT_DOUBLE_EQ(stats.AvgSuccessRate, 0.4);
  EXPECT_EQ(stats.Stage, "infant");
  std::pair<int64_t, std::string> stages[] = {{49, "infant"},     {50, "toddler"},
                                              {499, "toddler"},   {500, "juvenile"},
                                              {4999, "juvenile"}, {5000, "mature"}};
  for (const auto& [n, want] : stages) EXPECT_EQ(KrecStage(n), want) << n;
}

// Five tasks of deploy, test, monitor; executors all distinct or all one.
void ingestSequences(ReceiptStore& rs, const std::string& prefix, bool one_executor) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = prefix + std::to_string(i);
    Krec r{.TaskID = id,
           .ReceiptCID = "c",
           .Executor = one_executor ? "did:one" : "did:" + std::to_string(i),
           .Outcome = "success",
           .Timestamp = 1,
           .CreatedAt = "x"};
    std::vector<KrecAction> acts;
    const char* verbs[] = {"deploy", "test", "monitor"};
    for (int k = 0; k < 3; ++k) acts.push_back({.TaskID = id, .Seq = k + 1, .Verb = verbs[k]});
    // Steps two apart form no pair.
    acts.push_back({.TaskID = id, .Seq = 10, .Verb = "audit"});
    acts.push_back({.TaskID = id, .Seq = 12, .Verb = "scan"});
    ASSERT_TRUE(rs.IngestReceipt(r, {}, acts, {}, {}));
  }
}

TEST(ReceiptPatterns, CrystallizeAndBridge) {
  struct Case {
    bool one_executor;
    double rate;
    std::string description;
  } cases[] = {
      {false, 1.0, "deploy → test (freq=5, success=100%, diversity=100%)"},
      {true, 0.2, "deploy → test (freq=5, success=20%, diversity=20%)"},
  };
  for (const auto& c : cases) {
    TempDB db;
    ReceiptStore rs(*db.st);
    rs.CreateKrecTables();
    ingestSequences(rs, "t", c.one_executor);
    auto ps = rs.CrystallizePatterns(0, 0);
    std::vector<std::string> ids;
    for (const auto& p : ps) ids.push_back(p.ID);
    std::sort(ids.begin(), ids.begin() + std::min<size_t>(2, ids.size()));  // a tie: any order
    EXPECT_EQ(ids, (std::vector<std::string>{"p2_deploy_test", "p2_test_monitor",
                                             "p3_deploy_test_monitor"}));
    for (const auto& p : ps) {
      EXPECT_EQ(p.Frequency, 5);
      EXPECT_DOUBLE_EQ(p.SuccessRate, c.rate);
      EXPECT_DOUBLE_EQ(p.FailureRate, 0);
    }
    for (const auto& p : ps) {
      if (p.ID == "p2_deploy_test") EXPECT_EQ(p.Description, c.description);
    }
    EXPECT_EQ(ps[2].Verbs, R"(["deploy","test","monitor"])");
    if (c.one_executor) continue;

    TemplateStore lib(*db.st);
    KrecPattern p3 = ps[2];
    SubgraphTemplate t = rs.PatternToTemplate(p3, lib);
    EXPECT_EQ(t.ID, "krec_p3_deploy_test_monitor");
    ASSERT_EQ(t.Slots.size(), 3u);
    EXPECT_EQ(t.Slots[0].ID, "s1_deploy");
    EXPECT_EQ(t.Slots[2].ID, "s3_monitor");
    ASSERT_EQ(t.Edges.size(), 2u);
    EXPECT_EQ(t.Edges[1].From, "s2_test");
    EXPECT_EQ(t.Edges[1].To, "s3_monitor");
    EXPECT_EQ(lib.GetTemplate(t.ID).Slots.size(), 3u);
    EXPECT_EQ(rs.PatternToTemplate(p3, lib).ID, t.ID);  // linked: the existing template
    KrecPattern unlinked = ps[2];
    EXPECT_THROW(rs.PatternToTemplate(unlinked, lib), std::exception);
    KrecPattern broken{.ID = "p9", .Verbs = "[]"};
    try {
      rs.PatternToTemplate(broken, lib);
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "pattern p9: cannot parse verbs: <nil>");
    }

    // A second run keeps the creation time and the link.
    auto before = rs.ListKrecPatterns(0);
    rs.CrystallizePatterns(3, 0.5);
    for (const auto& p : rs.ListKrecPatterns(0)) {
      if (p.ID != "p3_deploy_test_monitor") continue;
      EXPECT_EQ(p.TemplateID, "krec_p3_deploy_test_monitor");
    }
    EXPECT_EQ(rs.ListKrecPatterns(0).size(), 3u);
    EXPECT_EQ(before.front().CreatedAt, rs.ListKrecPatterns(0).front().CreatedAt);
    EXPECT_TRUE(rs.CrystallizePatterns(6, 0).empty());
  }
}

TEST(ReceiptDelegation, ResultsAndSources) {
  auto es = L3EntitiesFromResult(
      R"(Here: [{"name":"Parser","kind":"framework"}, {"NAME":"prod","Kind":"environment",)"
      R"("relation":"uses"}, {"name":""}] and [{"name":"Second"}] done)");
  EXPECT_EQ(namesKinds(es), (std::vector<std::pair<std::string, std::string>>{
                                {"Parser", "concept"}, {"prod", "environment"}}));
  EXPECT_EQ(es[0].ID, IntentFingerprint("Parser"));
  std::string many = "[";
  for (int i = 0; i < 60; ++i)
    many += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(i) + R"(","kind":"tool"})";
  EXPECT_EQ(L3EntitiesFromResult(many + "]").size(), 50u);
  for (std::string bad : {"no array", "[ unclosed", "[1, 2]", R"([{"name": 5}])", "[}"})
    EXPECT_THROW(L3EntitiesFromResult(bad), std::exception) << bad;
  EXPECT_TRUE(L3EntitiesFromResult("[]").empty());
  EXPECT_EQ(L3SourceTask("krec,entity-extraction,llm,poi,source:abc-1,help-wanted"), "abc-1");
  EXPECT_EQ(L3SourceTask("krec, poi"), "");
}

TEST(ReceiptDelegation, OnlyThinReceiptsOfOrdinaryTasksAreDelegated) {
  struct Case {
    std::string title, description, tags;
    int level;
    size_t entities;
    bool is_public, want;
  } cases[] = {
      {"Nightly repository scan", "scan it", "", 1, 4, true, true},
      {"Deploy the parser", "ship it", "", 2, 1, true, true},
      {"Deploy the parser", "ship it", "", 2, 2, true, false},
      {"Nightly repository scan", "", "", 1, 4, true, false},
      {"Nightly repository scan", "scan it", "", 1, 4, false, false},
      {"[krec-L3] Extract entities: x", "req", "", 1, 3, true, false},
      {"[krec-L3] anything", "req", "", 1, 3, true, false},
      {"Scan", "req", "poi, krec ,source:x", 1, 2, true, false},
      {"Scan", "req", R"(["llm","krec"])", 1, 2, true, false},
      {"Scan", "req", "krecs,krec-like", 1, 2, true, true},
  };
  for (const auto& c : cases) {
    ReceiptTask t{.ID = "t", .Title = c.title, .Description = c.description, .Tags = c.tags};
    EXPECT_EQ(WantsL3Extraction(t, c.level, c.entities, c.is_public), c.want)
        << c.title << " | " << c.tags << " | " << c.is_public;
  }
}

TEST(ReceiptDelegation, TheExtractionTask) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string title, want;
  } titles[] = {
      {sixty, "[krec-L3] Extract entities: " + sixty},
      {sixty + "b", "[krec-L3] Extract entities: " + sixty + "..."},
      {std::string(59, 'a') + "部署",
       "[krec-L3] Extract entities: " + std::string(59, 'a') + "..."},
  };
  for (const auto& c : titles) EXPECT_EQ(L3TaskFor({.ID = "s1", .Title = c.title}).Title, c.want);
  L3Task l3 = L3TaskFor(
      {.ID = "s-1", .Title = "Nightly scan", .Description = "Look at it", .Tags = "ops, x"});
  EXPECT_EQ(l3.Tags, "krec,entity-extraction,llm,poi,source:s-1");
  EXPECT_EQ(L3SourceTask(l3.Tags + ",help-wanted"), "s-1");
  EXPECT_EQ(l3.Description,
            "Extract structured entities from this task. Return JSON array of objects with "
            "fields: name (string), kind (one of: project, tool, endpoint, resource, document, "
            "service, library, concept, environment, agent), relation (optional: uses, "
            "produces, depends_on).\n"
            "\n"
            "Task title: Nightly scan\n"
            "Task description: Look at it\n"
            "Task tags: ops, x\n"
            "\n"
            "Example output:\n"
            "[\n"
            "  {\"name\": \"Velmora\", \"kind\": \"project\"},\n"
            "  {\"name\": \"Docker\", \"kind\": \"tool\", \"relation\": \"uses\"},\n"
            "  {\"name\": \"production\", \"kind\": \"environment\"}\n"
            "]");
}

TEST(ReceiptStore, AVerdictReplacesTheReceiptWithoutCountingTwice) {
  TempDB db;
  ReceiptStore rs(*db.st);
  rs.CreateKrecTables();
  ReceiptTask t{.ID = "t1",
                .Title = "Deploy the billing service to production",
                .State = "rejected",
                .Claimant = "b",
                .Result = "x\n---\nRejection reason: slow"};
  auto rejected = BuildReceipt(t, 1700000000);
  rejected->Receipt.ReceiptCID = "cid1";
  ASSERT_TRUE(rs.IngestReceipt(rejected->Receipt, rejected->Entities, rejected->Actions,
                               rejected->Artifacts, rejected->Edges));
  rs.UpsertKrecEntity({.ID = IntentFingerprint("Parser"), .Name = "Parser", .Kind = "concept"},
                      "t1");
  auto mentions = [&] {
    std::map<std::string, int64_t> out;
    for (const auto& e : rs.GetReceiptEntities("t1")) out[e.Name] = e.MentionCount;
    return out;
  };
  const auto before = mentions();
  ASSERT_EQ(before.size(), 3u);

  t.State = "released";
  auto released = BuildReceipt(t, 1700000100);
  released->Receipt.ReceiptCID = "cid2";
  ASSERT_TRUE(rs.ReplaceReceipt(released->Receipt, released->Entities, released->Actions,
                                released->Artifacts, released->Edges));
  auto got = rs.GetReceipt("t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Outcome, "partial");
  EXPECT_EQ(got->ReceiptCID, "cid2");
  EXPECT_EQ(mentions(), before);  // the learned entity stays, nothing is counted again
  auto acts = rs.GetReceiptActions("t1");
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].Params, "");  // the rejection's reason went with the failure
  EXPECT_EQ(rs.KrecSystemStats().TotalReceipts, 1);
  // The same outcome again, or a receipt of an unknown outcome, changes nothing.
  released->Receipt.ReceiptCID = "cid3";
  EXPECT_FALSE(rs.ReplaceReceipt(released->Receipt, released->Entities, released->Actions,
                                 released->Artifacts, released->Edges));
  Krec odd = released->Receipt;
  odd.Outcome = "great";
  EXPECT_FALSE(rs.ReplaceReceipt(odd, {}, {}, {}, {}));
  EXPECT_EQ(rs.GetReceipt("t1")->ReceiptCID, "cid2");
  EXPECT_EQ(rs.GetReceiptActions("t1").size(), 1u);
  // A task without a receipt gets its first one.
  Krec fresh = released->Receipt;
  fresh.TaskID = "t2";
  EXPECT_TRUE(rs.ReplaceReceipt(fresh, {}, {}, {}, {}));
  EXPECT_TRUE(db.st->DB()
                  .Exec("INSERT INTO krec_entities_fts(krec_entities_fts, rank) "
                        "VALUES ('integrity-check', 1)")
                  .RowsAffected >= 0);
}

TEST(ReceiptFuzz, ExtractionNeverFailsOnArbitraryText) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a",       "Z",     " ",    "\t",   "to",   "部署", "到",
                                  "对",      "进行",  "的",   "\xff", "\xe6", ",",    "→",
                                  "deploy ", " and ", "分析", "(",    "\""};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int n = rng() % 24;
    for (int j = 0; j < n; ++j) s += alphabet[rng() % std::size(alphabet)];
    ReceiptTask t{
        .ID = "f", .Title = s, .Description = s + s, .Tags = s, .State = "accepted", .Result = s};
    EXPECT_NO_THROW(BuildReceipt(t, 1)) << s;
    EXPECT_LE(L3TaskFor(t).Title.size(), kL3TitlePrefix.size() + 63) << s;
    try {
      L3EntitiesFromResult("[" + s + "]");
    } catch (const Error&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
}

}  // namespace
}  // namespace velk::knowledge
