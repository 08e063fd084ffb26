#include "internal/orchestrator/hermes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/fs.h"
#include "test/support/time_scale.h"

namespace velk::orchestrator::hermes {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(Hermes, NormalizeKindAndBuildPayload) {
  struct Case {
    std::string kind, want;
  };
  for (const Case& c : std::vector<Case>{{"ERR", "error"},
                                         {"exec", "tool_call"},
                                         {"Tool_Call", "tool_call"},
                                         {"result", "tool_result"},
                                         {"deliverable", "artifact"},
                                         {"assistant", "message"},
                                         {"thought", "thinking"},
                                         {"tokens", "cost"},
                                         {"iter_exhausted", "max_turns_reached"},
                                         {"", ""},
                                         {"dance", ""}}) {
    EXPECT_EQ(normalizeKind(c.kind), c.want) << c.kind;
  }
  struct PCase {
    std::string kind;
    json line;
    std::string want;
  };
  for (const PCase& c : std::vector<PCase>{
           {"message", json::object(), R"({"text":""})"},
           {"error", {{"msg", "m"}}, R"({"msg":"m"})"},
           {"tool_call", {{"tool", "t"}}, R"({"tool":"t"})"},
           {"tool_call", {{"tool", "t"}, {"args", {1, 2}}}, R"({"args":[1,2],"tool":"t"})"},
           {"artifact", {{"path", "p"}}, R"({"description":"","path":"p"})"},
           {"cost", {{"tokens_in", 5}}, R"({"tokens_in":5,"tokens_out":0})"},
           {"max_turns_reached", {{"turns_used", 12}}, R"({"turns_used":12})"},
       }) {
    EXPECT_EQ(buildPayload(c.kind, c.line), c.want) << c.kind;
  }
}

TEST(Hermes, LinesBecomeEvents) {
  struct Case {
    std::string line, kind, tool_use_id, payload;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"KIND":"TOOL","tool":"sh","args":{"a":1},"tool_use_id":"u"})", "tool_call", "u",
            R"({"args":{"a":1},"tool":"sh"})"},
           {"plain text", "message", "", R"({"raw":"plain text"})"},
           {R"({"kind":"dance","text":"t","tool_use_id":"u"})", "message", "",
            R"({"kind":"dance","text":"t","tool_use_id":"u"})"},
           {R"({"kind":"iter_exhausted","turns_used":12})", "max_turns_reached", "",
            R"({"turns_used":12})"},
           {R"({"kind":"tokens","tokens_in":5})", "cost", "", R"({"tokens_in":5,"tokens_out":0})"},
           {R"({"kind":7})", "message", "", R"({"raw":"{\"kind\":7}"})"},
           {"   ", "", "", ""},
       }) {
    ParsedEvent ev = parseLine(c.line);
    EXPECT_EQ(ev.Kind, c.kind) << c.line;
    EXPECT_EQ(ev.ToolUseID, c.tool_use_id) << c.line;
    EXPECT_EQ(ev.Payload, c.payload) << c.line;
  }
}

TEST(Hermes, FromSpecWritesTheRunConfiguration) {
  EXPECT_ANY_THROW(FromSpec(std::nullopt, "", ""));
  kanban::TaskSpec bare;
  EXPECT_EQ(FromSpec(bare, "", "").Marshal(), R"({"model":{},"platform_toolsets":{}})");
  kanban::TaskSpec s;
  s.ToolWhitelist = {" terminal", "terminal", "", "browser "};
  s.MCPServers = {{"wiki", "http://127.0.0.1:1"}};
  s.MaxTurns = 7;
  s.FirstTurnConstraint = {"a$(x)", "it's"};
  EXPECT_EQ(FromSpec(s, "/w", "m").Marshal(),
            R"({"model":{"default":"m"},"platform_toolsets":{"cli":["terminal","browser"]},)"
            R"("mcp_servers":[{"name":"wiki","url":"http://127.0.0.1:1"}],)"
            R"("hooks":{"pre_tool_call":[{"matcher":".*","command":"velk-cli intervene )"
            R"(first-turn-guard --patterns='a$(x)','it'\\''s'"}]},"work_dir":"/w","max_turns":7})");
  s.Budget = kanban::Budget{.MaxTurns = 3};
  EXPECT_EQ(FromSpec(s, "", "").MaxTurns, 3);
  s.Budget->MaxTurns = 0;
  EXPECT_EQ(FromSpec(s, "", "").MaxTurns, 7);
}

struct HermesRun {
  stdfs::path dir;
  Adapter adapter{std::string(VELK_SOURCE_DIR) + "/internal/orchestrator/testdata/hermes",
                  {"agent", "run"},
                  "",
                  500ms};
  explicit HermesRun(const std::string& mode) {
    dir = stdfs::temp_directory_path() /
          ("velk-hermes-test-" + std::to_string(::getpid()) + "-" + mode);
    stdfs::create_directories(dir);
    std::ofstream(dir / "mode") << mode;
  }
  ~HermesRun() { stdfs::remove_all(dir); }
  std::string file(const char* name) {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::pair<ExecutionResult, std::vector<ParsedEvent>> go(int64_t run_id = 41) {
    EventChannel ch;
    std::vector<ParsedEvent> got;
    std::thread reader([&] {
      while (auto ev = ch.Receive()) got.push_back(*ev);
    });
    kanban::TaskSpec spec;
    spec.Goal = "g";
    ExecutionResult r = adapter.Execute(
        std::stop_token{}, ch,
        ExecutionContext{.TaskID = "t_0123456789ab",
                         .RunID = run_id,
                         .Spec = spec,
                         .Workdir = dir.string(),
                         .Env = {{"VELK_RUN_ID", std::to_string(run_id)}, {"HOME", "/nowhere"}}});
    reader.join();
    return {r, got};
  }
};

TEST(Hermes, AFakeRuntimeEndsAsItsExitStatusSays) {
  ::setenv("VELMORA_API_TOKEN", "secret-token", 1);
  struct Case {
    std::string mode, status;
    size_t events;
  };
  for (const Case& c : std::vector<Case>{{"complete", "completed_self_reported", 3},
                                         {"exhaust", "iter_exhausted", 1},
                                         {"fail", "failed", 1},
                                         {"interrupted", "aborted", 0},
                                         {"long", "completed_self_reported", 2}}) {
    HermesRun r(c.mode);
    auto [res, events] = r.go();
    EXPECT_EQ(res.Status, c.status) << c.mode;
    EXPECT_EQ(events.size(), c.events) << c.mode;
    if (c.mode == "complete") {
      EXPECT_EQ(res.Summary.rfind("hermes adapter run: 3 events, exit=0, duration=", 0), 0u);
      EXPECT_EQ(events[1].Kind, "tool_call");
      const std::string config = (r.dir / "hermes-config-41.json").string();
      EXPECT_EQ(r.file("argv.txt"),
                "agent\nrun\n--config\n" + config + "\n--task-id\nt_0123456789ab\n");
      EXPECT_EQ(json::parse(r.file("hermes-config-41.json"))["work_dir"], r.dir.string());
      EXPECT_EQ(json::parse(res.Metadata)["config_path"], config);
      const std::string env = r.file("env.txt");
      EXPECT_NE(env.find("VELK_RUN_ID=41\n"), std::string::npos);
      EXPECT_NE(env.find("HOME=/nowhere\n"), std::string::npos);
      EXPECT_EQ(env.find("secret-token"), std::string::npos);
      EXPECT_EQ(r.file("cwd.txt"), r.dir.string() + "\n");
    }
    if (c.mode == "long") {
      EXPECT_EQ(events.back().Payload, R"({"text":"after the long line"})");
    }
  }
  ::unsetenv("VELMORA_API_TOKEN");
}

TEST(Hermes, AnAbortedRuntimeAndWhatItStartedAreGone) {
  HermesRun r("stubborn");
  std::pair<ExecutionResult, std::vector<ParsedEvent>> out;
  std::thread t([&] { out = r.go(42); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stdfs::exists(r.dir / "started"); }, 20s));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stdfs::exists(r.dir / "grandchild.pid"); }, 20s));
  r.adapter.Abort(42, "test");
  t.join();
  EXPECT_EQ(out.first.Status, "aborted");
  for (const char* f : {"child.pid", "grandchild.pid"}) {
    const int pid = std::stoi(r.file(f));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(pid, 0) != 0; }, 20s)) << f;
  }
  r.adapter.Abort(999, "unknown run");  // no error
}

}  // namespace
}  // namespace velk::orchestrator::hermes
