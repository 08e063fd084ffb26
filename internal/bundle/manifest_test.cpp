#include "internal/bundle/manifest.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/error.h"

namespace velk::bundle {
namespace {

using json = nlohmann::json;

TEST(Manifest, EmptyManifestKeepsRequiredObjectsAndDropsOptionalRecords) {
  Manifest m;
  auto j = json::parse(Serialize(m));
  EXPECT_EQ(j["tags"], json::object());
  EXPECT_EQ(j["publisher"], json::object());
  EXPECT_EQ(j["context"], json::object());
  EXPECT_EQ(j["files"], (json{{"total_count", 0}, {"total_size_bytes", 0}}));
  for (const char* k :
       {"apis", "credentials", "acceptance", "harness", "resources", "completeness", "compression",
        "execution", "knowledge_dag", "extensions", "expires_at", "parent_id"}) {
    EXPECT_FALSE(j.contains(k)) << k;
  }
  m.KnowledgeDAG = KnowledgeDAG{};
  EXPECT_TRUE(json::parse(Serialize(m))["knowledge_dag"]["nodes"].is_null());
}

TEST(Manifest, NewManifestDefaultsInWriterOrder) {
  Manifest m = NewManifest();
  m.Task.Title = "t";
  std::string text = Serialize(m);
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pithcase_version", "bundle_type", "id", "created_at",
                                            "task", "tags", "publisher", "context", "files",
                                            "harness", "completeness", "compression"}));
  EXPECT_EQ(j["harness"]["context_budget_hint"], 0.35);
  EXPECT_EQ(j["harness"]["checkpoints"], true);
  EXPECT_EQ(j["completeness"], (json{{"status", "draft"}}));
  EXPECT_TRUE(RE2::FullMatch(m.CreatedAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << m.CreatedAt;
  EXPECT_EQ(text.find("  \"pithcase_version\": \"0.2.0\""), 2u) << "two-space indentation";
  // Reading what was written gives the same text again; unknown members are ignored.
  auto back = json::parse(text);
  back["unknown"] = 1;
  back["extensions"] = {{"z", 1}, {"a", {1, 2}}};
  Manifest again = ManifestFromJSON(back);
  EXPECT_EQ(again.Extensions["a"], json({1, 2}));
  again.Extensions = json::object();
  EXPECT_EQ(Serialize(again), text);
}

TEST(Manifest, GenerateIDShapeAndUniqueness) {
  std::string a = GenerateID(), b = GenerateID();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.size(), 40u);
    EXPECT_TRUE(
        RE2::FullMatch(id, "pit-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))
        << id;
  }
}

// Manifests come from other machines: whatever the text, the parser answers or throws
// velk::Error, never anything else.
TEST(Manifest, ParserFuzzTable) {
  std::vector<std::string> inputs = {"",
                                     "{",
                                     "[]",
                                     "null",
                                     "42",
                                     "\"x\"",
                                     "{\"task\": []}",
                                     "{\"task\": {\"title\": 5}}",
                                     "{\"files\": {\"tree\": {}}}",
                                     "{\"files\": {\"tree\": [1]}}",
                                     "{\"files\": {\"total_count\": \"x\"}}",
                                     "{\"harness\": {\"context_budget_hint\": \"high\"}}",
                                     "{\"execution\": 1}",
                                     "{\"execution\": {\"nodes\": [{\"id\": []}]}}",
                                     "{\"knowledge_dag\": {\"nodes\": 3}}",
                                     "{\"extensions\": []}",
                                     "{\"tags\": {\"custom\": 1}}",
                                     "{\"credentials\": {\"scopes\": [null]}}",
                                     "{\"resources\": {\"repos\": \"x\"}}",
                                     "{\"id\": \"\\ud800\"}",
                                     std::string("{\"a\":\"\0\"}", 10),
                                     std::string(100000, '['),
                                     "{\"task\": {\"title\": \"t\"}, \"task\": 1}"};
  // and every cut of a full manifest
  Manifest full = NewManifest();
  full.Execution = ExecutionDAG{.Nodes = {ExecutionNode{.ID = "a", .Intent = "i"}}};
  full.KnowledgeDAG =
      KnowledgeDAG{.Nodes = {{.Intent = "x"}}, .Edges = {{.Source = 0, .Target = 0}}};
  std::string text = Serialize(full);
  for (size_t i = 0; i < text.size(); i += 7) inputs.push_back(text.substr(0, i));
  for (const auto& in : inputs) {
    try {
      ParseManifest(in);
    } catch (const Error&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "non-velk error for " << in.substr(0, 60) << ": " << e.what();
    }
  }
  EXPECT_EQ(ParseManifest(text).Execution->Nodes[0].ID, "a");
}

TEST(Graph, LayersValidationAndInput) {
  auto node = [](std::string id, std::string runtime = "shell") {
    ExecutionNode n{.ID = id, .Intent = "do " + id};
    n.Context.Runtime = runtime;
    return n;
  };
  ExecutionDAG d{.Nodes = {node("c"), node("b"), node("a")},
                 .Edges = {{.From = "a", .To = "c"}, {.From = "b", .To = "c"}}};
  d.Validate();
  EXPECT_EQ(d.Layers, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  ExecutionDAG free{.Nodes = {node("z"), node("a")}};
  free.ComputeLayers();
  EXPECT_EQ(free.Layers, (std::vector<std::vector<std::string>>{{"a", "z"}}));

  struct Case {
    ExecutionDAG dag;
    std::string want;
  };
  for (auto& c : std::vector<Case>{
           {{}, "pithcase: DAG has no nodes"},
           {{.Nodes = {node("x", ""), node("")}}, "pithcase: node \"x\" has no runtime"},
           {{.Nodes = {node("x"), node("x")}}, "pithcase: duplicate node ID \"x\""},
           {{.Nodes = {node("x")}, .Edges = {{.From = "q", .To = "x"}}},
            "pithcase: edge references unknown source \"q\""},
           {{.Nodes = {node("a"), node("b"), node("c")},
           .Edges = {{.From = "a", .To = "b"}, {.From = "b", .To = "a"}}},
            "pithcase: DAG contains a cycle (1 of 3 nodes reachable)"}}) {
    try {
      c.dag.Validate();
      ADD_FAILURE() << "no error, want " << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }

  ExecutionDAG in{.Nodes = {node("step-1"), node("t")}, .Edges = {{.From = "step-1", .To = "t"}}};
  EXPECT_EQ(ResolveNodeInput(in, "nope", {}), "{}");
  EXPECT_EQ(ResolveNodeInput(in, "t", {{"step-1", "42"}}), R"({"from_step_1":42})");
  EXPECT_EQ(ResolveNodeInput(in, "t", {{"step-1", "not json"}}), R"({"from_step_1":null})");
  in.Edges[0].DataMap = {{"url", "target"}};
  EXPECT_EQ(ResolveNodeInput(in, "t", {{"step-1", R"({"url":"u","x":1})"}}), R"({"target":"u"})");
  EXPECT_EQ(ResolveNodeInput(in, "t", {{"step-1", "[1]"}}), "{}");
  auto j = json::parse(ToJSON(in).dump());
  EXPECT_TRUE(j["layers"].is_null());
  EXPECT_TRUE(j["nodes"][0]["evidence"].is_null());
  EXPECT_EQ(j["nodes"][0]["execution_context"], (json{{"runtime", "shell"}}));
}

}  // namespace
}  // namespace velk::bundle
