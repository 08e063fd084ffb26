#include <gtest/gtest.h>

#include <random>

#include "internal/base/error.h"
#include "internal/bundle/graph.h"
#include "internal/bundle/manifest.h"
#include "internal/bundle/pit.h"
#include "internal/knowledge/ontology.h"
#include "internal/knowledge/pitdag.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk::knowledge {
namespace {

using json = nlohmann::json;
using store::testing::TempDB;

TEST(IntentText, FingerprintsIgnoreOrderCasePunctuationAndEndings) {
  struct Case {
    std::string intent, want;
  } cases[] = {
      {"Translate documents", "ecb7f4e45b3b9e4c"},
      {"documents, TRANSLATE!", "ecb7f4e45b3b9e4c"},
      {"", "e3b0c44298fc1c14"},
      {"  !!  ", "e3b0c44298fc1c14"},
      {"translate text into french", "73f1697ebf13d008"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntentFingerprint(c.intent), c.want) << c.intent;
  EXPECT_NE(IntentFingerprint("Documents translated"), IntentFingerprint("Translate documents"));
  EXPECT_NE(IntentFingerprint("the the"), IntentFingerprint("the"));
}

TEST(IntentText, StemsAndWords) {
  std::pair<std::string, std::string> stems[] = {
      {"ness", "nes"}, {"classification", "classific"}, {"running", "runn"}, {"sing", "sing"},
      {"is", "is"},    {"translated", "translat"}};
  for (const auto& [in, want] : stems) EXPECT_EQ(simpleStem(in), want) << in;
  EXPECT_EQ(tokenize("数据分析 report"), (std::vector<std::string>{"数据分析", "report"}));
  EXPECT_EQ(tokenize("a-b,c\xff"
                     "d"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(IntentText, DomainsWithTiesToTheFirstListed) {
  std::pair<std::string, std::string> cases[] = {
      {"Summarize research papers", "research"},
      {"Translate the user manual into Japanese", "translation"},
      {"hello world", "general"},
      {"", "general"},
      {"build a blog", "software-dev"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ClassifyDomain(text), want) << text;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ClassifyDomain("build a blog"), "software-dev");
}

TEST(IntentText, TagSimilarity) {
  EXPECT_DOUBLE_EQ(tagSimilarity("data", "data analysis"), 4.0 / 13.0);
  EXPECT_DOUBLE_EQ(tagSimilarity("web scraping", "scraping tools"), 0.5);
  EXPECT_DOUBLE_EQ(tagSimilarity("", "x"), 0.0);
  EXPECT_DOUBLE_EQ(tagSimilarity("", ""), 1.0);
}

OntologyNode node(std::string intent, double confidence, int64_t usage,
                  std::vector<std::string> methods = {}) {
  return OntologyNode{.IntentFingerprint = IntentFingerprint(intent),
                      .IntentNorm = intent,
                      .Methods = std::move(methods),
                      .ContributorCount = 1,
                      .RecentContributors = {"did:key:a"},
                      .Confidence = confidence,
                      .UsageCount = usage,
                      .Domain = ClassifyDomain(intent)};
}

class OntologyTest : public ::testing::Test {
 protected:
  void SetUp() override { ont.CreateOntologyTables(); }
  std::optional<OntologyNode> get(const std::string& intent) {
    auto [nodes, edges] = ont.QueryOntologySubgraph(intent, 0, 0);
    for (auto& n : nodes) {
      if (n.IntentNorm == intent) return n;
    }
    return std::nullopt;
  }
  TempDB db;
  OntologyStore ont{*db.st};
};

TEST_F(OntologyTest, MergeWeighsConfidenceByUsage) {
  ont.ApplyOntologyPatch({.Author = "a", .Nodes = {node("translate text", 0.5, 3, {"m"})}});
  ont.ApplyOntologyPatch({.Author = "b", .Nodes = {node("translate text", 0.9, 1)}});
  auto n = get("translate text");
  ASSERT_TRUE(n);
  EXPECT_NEAR(n->Confidence, 0.6, 1e-12);
  EXPECT_EQ(n->UsageCount, 4);
  EXPECT_EQ(n->ContributorCount, 2u);
  EXPECT_TRUE(n->Methods.empty());  // replaced by the patch's, even an empty list

  ont.ApplyOntologyPatch({.Author = "a", .Nodes = {node("zero use", 0.9, 0)}});
  ont.ApplyOntologyPatch({.Author = "a", .Nodes = {node("zero use", 0.9, 0)}});
  EXPECT_DOUBLE_EQ(get("zero use")->Confidence, 0.0);

  // Two nodes of one fingerprint in one patch: the second merges into the first's row.
  ont.ApplyOntologyPatch({.Author = "a", .Nodes = {node("twice", 0.5, 1), node("twice", 0.5, 1)}});
  EXPECT_EQ(get("twice")->UsageCount, 2);
}

TEST_F(OntologyTest, FailingPatchLeavesNothingAndNamesItsPosition) {
  // A trigger that refuses one intent makes the third row fail inside the transaction.
  db.st->DB().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON ontology_nodes WHEN NEW.intent_norm = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  OntologyPatch p{
      .Author = "a",
      .Nodes = {node("one", 0.5, 1), node("two", 0.5, 1), node("bad", 0.5, 1)},
      .Edges = {{IntentFingerprint("one"), IntentFingerprint("two"), "depends_on", 1.0, 1}}};
  try {
    ont.ApplyOntologyPatch(p, "bafyfail");
    FAIL() << "patch applied";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("apply node 2: "), std::string::npos) << e.what();
  }
  auto s = ont.GetOntologyStats();
  EXPECT_EQ(s.TotalNodes, 0);
  EXPECT_EQ(s.TotalEdges, 0);
  EXPECT_EQ(s.TotalPatches, 0);
  EXPECT_FALSE(ont.PatchRecorded("bafyfail"));
}

TEST_F(OntologyTest, RecordedPatchMergesOnce) {
  OntologyPatch p{.Author = "a", .Nodes = {node("translate text", 0.5, 1)}};
  EXPECT_TRUE(ont.ApplyOntologyPatch(p, "bafyone"));
  EXPECT_FALSE(ont.ApplyOntologyPatch(p, "bafyone"));
  EXPECT_EQ(get("translate text")->UsageCount, 1);
  EXPECT_EQ(ont.GetOntologyStats().TotalPatches, 1);
}

TEST_F(OntologyTest, SingleUpsertsMergeLikePatches) {
  OntologyNode n = node("alpha", 0.5, 1);
  ont.UpsertOntologyNode(n);
  n.RecentContributors = {"did:key:b"};
  ont.UpsertOntologyNode(n);
  auto got = get("alpha");
  EXPECT_EQ(got->UsageCount, 2);
  EXPECT_EQ(got->ContributorCount, 2u);
  EXPECT_EQ(got->RecentContributors, std::vector<std::string>{"did:key:b"});  // replaced
  // A patch keeps the stored contributors.
  n.RecentContributors = {"did:key:c"};
  ont.ApplyOntologyPatch({.Author = "c", .Nodes = {n}});
  EXPECT_EQ(get("alpha")->RecentContributors, std::vector<std::string>{"did:key:b"});

  OntologyEdge e{.SourceFingerprint = "a",
                 .TargetFingerprint = "b",
                 .EdgeType = "depends_on",
                 .Weight = 1.0,
                 .UsageCount = 3};
  ont.UpsertOntologyEdge(e);
  e.Weight = 0.2, e.UsageCount = 1;
  ont.UpsertOntologyEdge(e);
  auto row = db.st->DB().QueryRow("SELECT weight, usage_count FROM ontology_edges");
  ASSERT_TRUE(row);
  EXPECT_NEAR(row->Double(0), 0.8, 1e-12);
  EXPECT_EQ(row->Int(1), 4);
}

TEST_F(OntologyTest, SubgraphDepthAndConfidence) {
  // a -> b -> c, and d apart: a query for a reaches b at depth 1, c at depth 2.
  const auto fa = IntentFingerprint("alpha"), fb = IntentFingerprint("beta"),
             fc = IntentFingerprint("gamma");
  ont.ApplyOntologyPatch({.Author = "x",
                          .Nodes = {node("alpha", 0.8, 1), node("beta", 0.5, 1),
                                    node("gamma", 0.5, 1), node("alphabet", 0.2, 1)},
                          .Edges = {{fa, fb, "depends_on", 1, 1}, {fb, fc, "depends_on", 1, 1}}});
  auto [n0, e0] = ont.QueryOntologySubgraph("alpha", 0, 0);
  EXPECT_EQ(n0.size(), 2u);  // alpha and alphabet by LIKE, confidence first
  EXPECT_EQ(n0[0].IntentNorm, "alpha");
  EXPECT_TRUE(e0.empty());
  auto [n1, e1] = ont.QueryOntologySubgraph("alpha", 1, 0);
  EXPECT_EQ(e1.size(), 1u);
  auto [n2, e2] = ont.QueryOntologySubgraph("alpha", 2, 0);
  EXPECT_EQ(n2.size(), 2u);  // only matched nodes are read
  EXPECT_EQ(e2.size(), 2u);
  auto [nh, eh] = ont.QueryOntologySubgraph("alpha", 2, 0.9);
  EXPECT_TRUE(nh.empty());
  EXPECT_TRUE(eh.empty());
  // '_' matches only itself in the LIKE part.
  ont.ApplyOntologyPatch({.Author = "x", .Nodes = {node("a_b", 0.5, 1), node("axb", 0.5, 1)}});
  auto [nu, eu] = ont.QueryOntologySubgraph("a_b", 0, 0);
  ASSERT_EQ(nu.size(), 1u);
  EXPECT_EQ(nu[0].IntentNorm, "a_b");
}

TEST_F(OntologyTest, StatsAndTagSuggestions) {
  auto empty = ont.GetOntologyStats();
  EXPECT_EQ(empty.TotalNodes, 0);
  EXPECT_EQ(empty.AvgConfidence, 0);
  EXPECT_TRUE(empty.DomainBreakdown.empty());

  ont.ApplyOntologyPatch({.Author = "x",
                          .Nodes = {node("data analysis", 0.9, 2), node("web scraping", 0.6, 2),
                                    node("rare thing", 0.9, 1)}});
  auto s = ont.GetOntologyStats();
  EXPECT_EQ(s.TotalNodes, 3);
  EXPECT_EQ(s.DomainBreakdown["data-analysis"], 1);

  auto got = ont.SuggestCanonicalTags({"  data  ", "data analysis", "", "  ", "rare", "web"});
  // "data": 4/13 × 0.9 ≈ 0.277 is not above 0.3; "web": 3/12 × 0.6 too low; "data analysis" is
  // canonical; "rare" matches only a node used once.
  EXPECT_TRUE(got.empty());
  auto hit = ont.SuggestCanonicalTags({"data analysi"});
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].Canonical, "data analysis");

  // A best score of exactly 0.3 is no suggestion: containment 0.5 × confidence 0.6.
  ont.ApplyOntologyPatch({.Author = "x", .Nodes = {node("abcd", 0.6, 2)}});
  EXPECT_DOUBLE_EQ(tagSimilarity("ab", "abcd") * 0.6, 0.3);
  EXPECT_TRUE(ont.SuggestCanonicalTags({"ab"}).empty());
}

TEST(PitDAGTest, ValidationMessages) {
  auto dag = [](std::string intent, std::vector<PitDAGNode> nodes, std::vector<PitDAGEdge> edges) {
    return PitDAG{std::move(intent), std::move(nodes), std::move(edges)};
  };
  PitDAGNode a{.ID = "a", .Intent = "a"}, b{.ID = "b", .Intent = "b"}, c{.ID = "c", .Intent = "c"};
  PitDAGNode bt = b;
  bt.NodeType = "task";
  struct Case {
    PitDAG d;
    std::optional<std::string> want;
  } cases[] = {
      {dag("  ab  ", {}, {}), "dag.intent too short (min 3 chars)"},
      {dag("   ", {}, {}), "dag.intent is required"},
      {dag("abc", {}, {}), std::nullopt},
      {dag("数据", {}, {}), std::nullopt},
      {dag("abc", {a, bt}, {{"a", "b", ""}}), "invalid node_type \"task\" for node b"},
      {dag("abc", {a, a}, {}), "duplicate node id: a"},
      {dag("abc", {{.ID = ""}}, {}), "dag node missing id"},
      {dag("abc", {}, {{"x", "y", ""}}), std::nullopt},
      {dag("abc", {}, {{"x", "x", ""}}), "self-loop edge: x \u2192 x"},
      {dag("abc", {a}, {{"a", ""}}), "edge missing source_id or target_id"},
      {dag("abc", {a}, {{"z", "a"}}), "edge source_id \"z\" not found in nodes"},
      {dag("abc", {a}, {{"a", "z"}}), "edge target_id \"z\" not found in nodes"},
      {dag("abc", {a, b, c}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}), "dag contains a cycle"},
      {dag("abc", {a, b, c}, {{"a", "b"}, {"a", "c"}}), std::nullopt},
      {dag("abc", {a, b, c}, {}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidatePitDAG(&c.d), c.want) << ToJSON(c.d).dump();
  EXPECT_EQ(ValidatePitDAG(nullptr), "dag section is required in pithcase.yaml v2");
}

TEST(PitDAGTest, ConversionsAndPatch) {
  bundle::KnowledgeDAG k;
  k.Nodes.resize(2);
  k.Nodes[0].Intent = "fetch", k.Nodes[0].Methods = {"http", "x"};
  k.Nodes[1].Intent = "parse";
  k.Edges.resize(1);
  k.Edges[0].Source = 0, k.Edges[0].Target = 1;
  k.Domain = "ignored";
  PitDAG d = knowledgeDAGToPitDAG(k, "Fetch and parse pages");
  EXPECT_EQ(ToJSON(d).dump(),
            R"({"intent":"Fetch and parse pages","nodes":[{"id":"k_0","intent":"fetch","method":)"
            R"("http","node_type":"step"},{"id":"k_1","intent":"parse","node_type":"step"}],)"
            R"("edges":[{"source_id":"k_0","target_id":"k_1","edge_type":"depends_on"}]})");

  bundle::ExecutionDAG x;
  x.Nodes.resize(3);
  x.Nodes[0].ID = "in", x.Nodes[0].Input.Required = {"file"};
  x.Nodes[1].ID = "run", x.Nodes[1].Intent = "run it", x.Nodes[1].Context.Runtime = "python";
  x.Nodes[2].ID = "out", x.Nodes[2].Intent = "save", x.Nodes[2].Output.SideEffects = {"disk"};
  x.Edges.resize(2);
  x.Edges[0].From = "in", x.Edges[0].To = "run";
  x.Edges[1].From = "run", x.Edges[1].To = "out", x.Edges[1].Type = "data_flow";
  PitDAG e = executionDAGToPitDAG(x, "title");
  EXPECT_EQ(e.Nodes[0].NodeType, "input");
  EXPECT_EQ(e.Nodes[1].NodeType, "step");
  EXPECT_EQ(e.Nodes[1].Method, "python");
  EXPECT_EQ(e.Nodes[2].NodeType, "output");
  EXPECT_EQ(e.Edges[0].EdgeType, "");

  PitDAG same{"Translate documents",
              {{.ID = "a", .Intent = "Translate"}, {.ID = "b", .Intent = "translate"}},
              {{"a", "b", ""}, {"ghost", "b", "x"}}};
  OntologyPatch p = dagToOntologyPatch(same, "did:key:b", "t1");
  EXPECT_EQ(p.Domain, "translation");
  ASSERT_EQ(p.Nodes.size(), 2u);
  EXPECT_EQ(p.Nodes[0].IntentFingerprint, p.Nodes[1].IntentFingerprint);
  EXPECT_EQ(p.Nodes[0].IntentNorm, "translate");
  EXPECT_EQ(p.Nodes[0].RecentContributors, std::vector<std::string>{"did:key:b"});
  ASSERT_EQ(p.Edges.size(), 1u);  // the edge from a missing node is left out
  EXPECT_EQ(p.Edges[0].EdgeType, "depends_on");
  TempDB db;
  OntologyStore ont(*db.st);
  ont.CreateOntologyTables();
  ont.ApplyOntologyPatch(p);
  auto [nodes, edges] = ont.QueryOntologySubgraph("translate", 0, 0);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].UsageCount, 2);
}

std::string bundleOf(const std::string& title, std::optional<bundle::KnowledgeDAG> k,
                     std::optional<bundle::ExecutionDAG> x = std::nullopt) {
  bundle::Manifest m = bundle::NewManifest();
  m.Task.Title = title;
  m.KnowledgeDAG = std::move(k);
  m.Execution = std::move(x);
  return bundle::NewBundle(m).PackToBytes();
}

bundle::KnowledgeDAG steps(int n) {
  bundle::KnowledgeDAG k;
  for (int i = 0; i < n; ++i) {
    k.Nodes.emplace_back();
    k.Nodes.back().Intent = "step " + std::to_string(i);
  }
  return k;
}

TEST(PitDAGTest, WhatABundleTeaches) {
  bundle::ExecutionDAG x;
  x.Nodes.resize(1);
  x.Nodes[0].ID = "run", x.Nodes[0].Intent = "run it";
  struct Case {
    const char* name;
    std::string bytes, task_title;
    std::vector<std::string> lines;
    size_t nodes;  // 0: no DAG
  } cases[] = {
      {"no bundle", "", "Has a title", {"no bundle found, skipping DAG extraction"}, 0},
      {"not a bundle", "PIT?garbage", "t", {}, 0},
      {"knowledge dag",
       bundleOf("Translate the manual", steps(2)),
       "t",
       {"using knowledge_dag (2 nodes)"},
       2},
      {"execution dag", bundleOf("Run the job", std::nullopt, x), "t", {}, 1},
      {"title only", bundleOf("", std::nullopt), "Summarize research papers", {}, 1},
      {"knowledge dag without title",
       bundleOf("", steps(2), x),
       "Task title",
       {"using knowledge_dag (2 nodes)", "no DAG could be extracted"},
       0},
      {"short title",
       bundleOf("", std::nullopt),
       "ab",
       {"DAG validation failed: dag.intent too short (min 3 chars)"},
       0},
      {"too large",
       bundleOf("Huge", steps(101)),
       "t",
       {"using knowledge_dag (101 nodes)", "DAG validation failed: dag has 101 nodes (max 100)"},
       0},
  };
  for (const auto& c : cases) {
    LearnedDAG got = DAGFromBundle(c.bytes, c.task_title);
    if (std::string(c.name) == "not a bundle") {
      ASSERT_EQ(got.Lines.size(), 1u);
      EXPECT_EQ(got.Lines[0].rfind("failed to parse bundle: ", 0), 0u) << got.Lines[0];
    } else {
      EXPECT_EQ(got.Lines, c.lines) << c.name;
    }
    EXPECT_EQ(got.DAG ? got.DAG->Nodes.size() : 0, c.nodes) << c.name;
  }
  LearnedDAG plain = DAGFromBundle(bundleOf("", std::nullopt), "Summarize research papers");
  ASSERT_TRUE(plain.DAG);
  OntologyPatch p = dagToOntologyPatch(*plain.DAG, "did:key:b", "t");
  EXPECT_EQ(p.Domain, "research");
  EXPECT_EQ(p.Nodes[0].IntentNorm, "summarize research papers");
}

// Outside JSON of every shape decodes or fails with an Error, never worse, and a decoded patch
// merges or fails whole.
TEST(OntologyFuzz, PatchAndDAGDecoders) {
  TempDB db;
  OntologyStore ont(*db.st);
  ont.CreateOntologyTables();
  std::mt19937 rng(11);
  const std::string seeds[] = {
      R"({"author":"a","nodes":[{"intent_fingerprint":"ab","intent_norm":"x","methods":["m"],)"
      R"("usage_count":1,"confidence":0.5}],"edges":[{"source_fingerprint":"ab","weight":1}]})",
      R"({"intent":"abc","nodes":[{"id":"a","intent":"a"},{"id":"b"}],"edges":[{"source_id":"a",)"
      R"("target_id":"b"}]})",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string s = seeds[i % 2];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; ++k) s[rng() % s.size()] = static_cast<char>(rng() % 128);
    json j = json::parse(s, nullptr, false);
    if (j.is_discarded()) continue;
    try {
      auto p = PatchFromJSON(j);
      ont.ApplyOntologyPatch(p);
    } catch (const std::exception&) {
    }
    try {
      auto d = PitDAGFromJSON(j);
      (void)ValidatePitDAG(&d);
      (void)dagToOntologyPatch(d, "a", "t");
    } catch (const std::exception&) {
    }
  }
  (void)ont.GetOntologyStats();
}

}  // namespace
}  // namespace velk::knowledge
