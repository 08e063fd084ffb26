#include <gtest/gtest.h>

#include "internal/bundle/manifest.h"
#include "internal/kanban/spec.h"

namespace velk::kanban {
namespace {

TaskSpec valid() { return TaskSpec{.Schema = "velk.taskspec.v1", .Goal = "write the report"}; }

std::vector<std::string> texts(const TaskSpec& s) {
  std::vector<std::string> out;
  for (const auto& e : Check(s)) out.push_back(e.Text());
  return out;
}

TEST(SpecValidate, CasesReportEveryFailureInCheckOrder) {
  struct Case {
    std::string name;
    TaskSpec spec;
    std::vector<std::string> want;
  };
  auto with = [](auto f) {
    TaskSpec s = valid();
    f(s);
    return s;
  };
  std::vector<Case> cases = {
      {"valid", valid(), {}},
      {"later version", with([](TaskSpec& s) { s.Schema = "velk.taskspec.v2"; }), {}},
      {"family without v",
       with([](TaskSpec& s) { s.Schema = "velk.taskspec."; }),
       {"taskspec.schema: unknown schema family: velk.taskspec."}},
      {"empty schema",
       with([](TaskSpec& s) { s.Schema = ""; }),
       {"taskspec.schema: required; expected velk.taskspec.v1"}},
      {"blank goal", with([](TaskSpec& s) { s.Goal = "   "; }), {"taskspec.goal: required"}},
      {"capital Auto",
       with([](TaskSpec& s) { s.AcceptanceMode = "Auto"; }),
       {"taskspec.acceptance_mode: must be auto | human | agent_reviewer"}},
      {"delivery mode",
       with([](TaskSpec& s) { s.OrchestratorDeliveryMode = "wrap"; }),
       {"taskspec.orchestrator_delivery_mode: must be auto_aggregate | manual_wrap | "
        "require_review_aggregation"}},
      {"budget once",
       with([](TaskSpec& s) { s.Budget = Budget{.Tokens = 100, .USDCents = -1, .MaxTurns = -1}; }),
       {"taskspec.budget: all caps must be >= 0"}},
      {"top-level max_turns unchecked", with([](TaskSpec& s) { s.MaxTurns = -1; }), {}},
      {"retries and deadline",
       with([](TaskSpec& s) {
         s.MaxRetries = -1;
         s.DeadlineMs = -5;
       }),
       {"taskspec.max_retries: must be >= 0", "taskspec.deadline_ms: must be >= 0"}},
      {"context cid",
       with([](TaskSpec& s) {
         s.Context = {{.CID = "bafy"}, {.Kind = "doc"}};
       }),
       {"taskspec.context[1].cid: required"}},
      // The four-line example: goal, reviewer, the tool server's name, then its url.
      {"four lines",
       TaskSpec{
           .Schema = "velk.taskspec.v1", .MCPServers = {{}}, .AcceptanceMode = "agent_reviewer"},
       {"taskspec.goal: required",
        "taskspec.reviewer: required when acceptance_mode=agent_reviewer",
        "taskspec.mcp_servers[0].name: required", "taskspec.mcp_servers[0].url: required"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.spec), c.want) << c.name;
}

TEST(SpecValidate, ThrowsOneErrorJoiningTheLinesAndKeepingTheValues) {
  EXPECT_THROW(Validate(nullptr), Error);
  try {
    Validate(nullptr);
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "nil TaskSpec");
  }
  TaskSpec s{.Schema = "velk.taskspec.v1", .MCPServers = {{}}, .AcceptanceMode = "agent_reviewer"};
  try {
    Validate(s);
    FAIL();
  } catch (const SpecError& e) {
    EXPECT_EQ(std::string(e.what()),
              "taskspec.goal: required\ntaskspec.reviewer: required when "
              "acceptance_mode=agent_reviewer\ntaskspec.mcp_servers[0].name: required\n"
              "taskspec.mcp_servers[0].url: required");
    ASSERT_EQ(e.Errors().size(), 4u);
    EXPECT_EQ(e.Errors()[2], (ValidationError{"mcp_servers[0].name", "required"}));
  }
  EXPECT_NO_THROW(Validate(valid()));
}

TEST(SpecDefaults, FillOnlyWhatIsEmptyAndLeaveTheInputAlone) {
  TaskSpec in{.Goal = "g"};
  TaskSpec out = WithDefaults(in);
  EXPECT_EQ(out.Schema, "velk.taskspec.v1");
  EXPECT_EQ(out.AcceptanceMode, "auto");
  EXPECT_EQ(out.OrchestratorDeliveryMode, "auto_aggregate");
  EXPECT_EQ(out.MaxRetries, 2);
  EXPECT_EQ(in, (TaskSpec{.Goal = "g"}));
  TaskSpec five{.Schema = "velk.taskspec.v9",
                .AcceptanceMode = "human",
                .OrchestratorDeliveryMode = "manual_wrap",
                .MaxRetries = 5};
  EXPECT_EQ(WithDefaults(five), five);
}

TEST(SpecJSON, KeysInFieldOrderEmptyOnesLeftOutAndReadBack) {
  EXPECT_EQ(ToJSON(nullptr), "{}");
  EXPECT_EQ(ToJSON(TaskSpec{.Schema = "velk.taskspec.v1", .Goal = "g"}),
            R"({"schema":"velk.taskspec.v1","goal":"g"})");
  TaskSpec full{.Schema = "velk.taskspec.v1",
                .Goal = "ship <it> & go",
                .MustDo = {"a"},
                .MustNotDo = {"b"},
                .DoneWhen = {"c"},
                .RequiredArtifacts = {{.Path = "out.md", .MinBytes = 10, .MustContain = {"x"}}},
                .ToolWhitelist = {"bash"},
                .SkillWhitelist = {"s"},
                .MCPServers = {{.Name = "n", .URL = "u"}},
                .SubAgentAllowed = true,
                .SpawnSubtaskAllowed = true,
                .Budget = Budget{.Tokens = 5, .MaxTurns = 3},
                .DeadlineMs = 9,
                .Reviewer = "did:key:zR",
                .AcceptanceMode = "agent_reviewer",
                .OrchestratorDeliveryMode = "manual_wrap",
                .FirstTurnConstraint = {"read"},
                .MaxRetries = 4,
                .MaxTurns = 7,
                .Context = {{.CID = "bafy", .Kind = "doc"}}};
  std::string text = ToJSON(full);
  EXPECT_EQ(text.find("<"), std::string::npos);
  EXPECT_NE(text.find(R"(ship \u003cit\u003e \u0026 go)"), std::string::npos);
  EXPECT_EQ(text.find(R"({"schema":)"), 0u);
  EXPECT_LT(text.find("\"goal\""), text.find("\"must_do\""));
  EXPECT_LT(text.find("\"budget\""), text.find("\"deadline_ms\""));
  EXPECT_LT(text.find("\"max_turns\":7"), text.find("\"context\""));
  auto back = DecodeStoredSpec(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(SpecJSON, StoredTextThatIsNoSpecReadsAsNone) {
  for (std::string_view text : {"", "{}", "not json", "[1]", R"({"goal":5})",
                                R"({"budget":"lots"})", R"({"max_retries":1e400})"}) {
    EXPECT_FALSE(DecodeStoredSpec(text)) << text;
  }
  auto s = DecodeStoredSpec(R"({"schema":"velk.taskspec.v1","goal":"g","unknown":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Goal, "g");
}

bundle::Manifest manifest() {
  bundle::Manifest m = bundle::NewManifest();
  m.BundleType = "delivery";
  return m;
}

TEST(SpecFromManifest, TakesGoalChecklistReviewAndConstraints) {
  bundle::Manifest m = manifest();
  m.Task.Title = "  ";
  m.Task.Summary = "Summarise the quarterly numbers.";
  m.Acceptance = bundle::Acceptance{.HumanReviewRequired = true, .Checklist = {"one", "two"}};
  m.Harness = bundle::Harness{.Constraints = {"no network"}};
  TaskSpec s = FromPithcaseManifest(&m);
  EXPECT_EQ(s.Schema, "velk.taskspec.v1");
  EXPECT_EQ(s.Goal, "Summarise the quarterly numbers.");
  EXPECT_EQ(s.DoneWhen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s.AcceptanceMode, "human");
  EXPECT_EQ(s.MustNotDo, std::vector<std::string>{"no network"});
  EXPECT_TRUE(s.ToolWhitelist.empty());

  m.Task.Title = " Title kept untrimmed ";
  m.Acceptance->HumanReviewRequired = false;
  s = FromPithcaseManifest(&m);
  EXPECT_EQ(s.Goal, " Title kept untrimmed ");
  EXPECT_EQ(s.AcceptanceMode, "");
}

TEST(SpecFromManifest, RefusesNullInvalidAndGoalless) {
  try {
    FromPithcaseManifest(nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "nil pithcase.Manifest");
  }
  bundle::Manifest bad = manifest();
  bad.ID.clear();
  bad.BundleType.clear();
  try {
    FromPithcaseManifest(&bad);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "invalid pithcase manifest: Missing required field: bundle_type; Missing required "
              "field: id");
  }
  bundle::Manifest blank = manifest();
  std::optional<TaskSpec> got;
  try {
    FromPithcaseManifest(&blank, &got);
    FAIL();
  } catch (const SpecError& e) {
    EXPECT_EQ(std::string(e.what()), "taskspec.goal: required");
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Schema, "velk.taskspec.v1");
}

}  // namespace
}  // namespace velk::kanban
