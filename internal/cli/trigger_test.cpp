#include "internal/cli/trigger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "test/support/mock_openai.h"
#include "test/support/process.h"

namespace velk::cli {
namespace {

using nlohmann::json;
using testsupport::MockOpenAI;
using testsupport::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

const char* kHelp = R"(Usage: velk trigger <command>

Lifecycle:
  enable                            Arm the watcher (start dispatch loop)
  disable                           Stop the dispatch loop
  status                            Service state, binding count, drop counter
  doctor                            Probe local backends (OpenClaw / Hermes)

Discovery (v1.1.10):
  scan [--endpoint URL]*            Probe common and explicit endpoints; prints
                                    the ordered protocol candidates per endpoint.
  autobind [--endpoint URL] [--name N] [--prefer chat|responses]
           [--timeout-ms N] [--ack-budget-ms N] [--model ID] [--system TEXT]
           [--policy JSON] [--capabilities JSON]
                                    Scan, pick the best candidate, register a
                                    binding for the current agent in one shot.
                                    --policy lowers/customises score gates &
                                    cooldowns, e.g.:
                                      --policy '{"min_score":{"task.created":0.30},
                                        "allowed_classes":["task.created","dm.received"]}'

Bindings (current-agent self-binding):
  bind --backend <kind> [--name N] [--endpoint URL] [--token T]
                                    Register the local agent as a wake-up target.
                                    Backends: openclaw | hermes | noop
  list                              List all bindings
  unbind <name>                     Remove a binding
  verify <name>                     Health-check + synthetic dry-run

Backend (operator-side) commands:
  backend add <kind> --endpoint URL [--token T] [--name N]
                                    Register a backend without an agent binding
                                    (agent_did defaults to empty; bind to attach).
  backend list                      Same as 'list'.
  backend test <name>               Send a synthetic wake-up to the backend.

Inspection:
  history [--binding N] [--class C] [--outcome O] [--limit N]
                                    Query wakeup_history rows (most recent first).
  explain --class C [--task ID] [--peer DID] [--tag T]* [--direct]
                                    Show matcher score breakdown for a synthetic event.
  dry-run --class C [--task ID] [--peer DID] [--tag T]* [--direct] [--urgency U]
                                    Same as explain but also runs policy gates.

All commands hit the daemon REST API on :3998 and reflect real state.
)";

TEST(TriggerCommand, HelpAndUsageErrors) {
  Client c;
  for (TriggerArgs a : {TriggerArgs{}, {"help"}, {"-h"}, {"--help"}}) {
    EXPECT_EQ(captured([&] { TriggerDispatch(c, a); }), kHelp);
  }
  struct Case {
    TriggerArgs args;
    std::string err;
  };
  for (const Case& k : std::vector<Case>{
           {{"frob"}, "unknown trigger subcommand: frob\nRun 'velk trigger help' for usage"},
           {{"unbind"}, "usage: velk trigger unbind <name>"},
           {{"backend", "add"},
            "usage: velk trigger backend add <kind> --endpoint URL [--token T] [--name N]"},
           {{"backend", "test"}, "usage: velk trigger backend test <name>"},
           {{"backend", "zap"}, "unknown trigger backend subcommand: zap"},
           {{"bind", "--name", "x"}, "--backend is required (openclaw | hermes | noop)"},
       }) {
    try {
      TriggerDispatch(c, k.args);
      ADD_FAILURE() << k.err;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), k.err);
    }
  }
}

json bindBody(const TriggerArgs& args) {
  BindOpts o{.Name = "current"};
  o.parse(args);
  return o.BindBody("did:key:me", "");
}

TEST(TriggerCommand, BindingOptions) {
  struct Case {
    TriggerArgs args;
    const char* want;  // members beyond the seven texts
  };
  for (
      const Case& k : std::vector<Case>{
          {{"--backend", "noop"}, "{}"},
          {{"--quiet-start", "22", "--quiet-end", "7"},
           R"({"policy":{"quiet_hours":{"enabled":true,"end":7,"start":22}}})"},
          {{"--policy", R"({"quiet_hours":{"x":1}})", "--quiet-start", "22"},
           R"({"policy":{"quiet_hours":{"enabled":true,"start":22,"x":1}}})"},
          {{"--rate-per-hour", "many", "--no-batch"},
           R"({"capabilities":{"supports_batch":false}})"},
          {{"--policy", R"({"a":1,"b":1})", "--policy={\"b\":2}"}, R"({"policy":{"a":1,"b":2}})"},
          {{"--filter", R"({"title_equals":"x"})", "--filter", R"({"auto_claim":true})"},
           R"({"config":{"claim_filter":{"auto_claim":true}}})"},
          {{"--policy", "null"}, R"({"policy":{}})"},
          {{"--ack-budget-ms=500", "--timeout-ms", "-3", "--max-body", "9"},
           R"({"capabilities":{"max_body_chars":9},"config":{"ack_budget_ms":500,"timeout_ms":-3}})"},
      }) {
    json b = bindBody(k.args);
    for (const char* m :
         {"name", "backend", "endpoint", "token", "agent_did", "agent_name", "role"}) {
      b.erase(m);
    }
    EXPECT_EQ(b, json::parse(k.want)) << k.args[0];
  }
  json b = bindBody({"--name", "--backend", "hermes"});
  EXPECT_EQ(b["name"], "--backend");
  EXPECT_EQ(b["backend"], "");
  EXPECT_EQ(bindBody({})["name"], "current");
  EXPECT_EQ(bindBody({"--name="})["name"], "");
  EXPECT_EQ(bindBody({})["agent_did"], "did:key:me");
  try {
    bindBody({"--policy", "{bad"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("--policy: invalid JSON: ")) << e.what();
  }
  EXPECT_THROW(bindBody({"--filter=[1]"}), Error);
  BindOpts add{.Name = "hermes-local", .Backend = "hermes"};
  add.parse({"--endpoint", "http://h", "--policy", "{}"});
  EXPECT_EQ(add.BackendAddBody(),
            json::parse(R"({"name":"hermes-local","backend":"hermes","endpoint":"http://h",
                            "token":""})"));
}

TEST(TriggerCommand, SyntheticEvents) {
  EXPECT_EQ(buildSyntheticEvent({}), json::parse(R"({"class":"task.created","urgency":"medium"})"));
  EXPECT_EQ(buildSyntheticEvent({"--class", "dm.received", "--tag", "a", "stray", "--tag", "b",
                                 "--direct", "--urgency", "HIGH", "--task"}),
            json::parse(R"({"class":"dm.received","urgency":"HIGH","tags":["a","b"],
                            "direct":true})"));
  EXPECT_EQ(decisionAction(json()), "drop");
  EXPECT_EQ(decisionAction(json::parse(R"({"action":1})")), "dispatch");
  EXPECT_EQ(decisionAction(json::parse(R"({"action":2})")), "batch");
  EXPECT_EQ(decisionAction(json::parse(R"({"action":7})")), "7");
}

TEST(TriggerCommand, Texts) {
  EXPECT_EQ(TriggerStatusText(R"({"enabled":true,"binding_count":0,"dropped_events":3})"),
            "Trigger service: enabled\nBindings:        0\nDropped events:  3\n\nNo bindings yet. "
            "Try: velk trigger bind --backend openclaw --endpoint http://127.0.0.1:7860\n");
  EXPECT_EQ(TriggerStatusText("garbage"),
            "Trigger service: disabled\nBindings:        0\nDropped events:  0\n\nNo bindings yet. "
            "Try: velk trigger bind --backend openclaw --endpoint http://127.0.0.1:7860\n");
  EXPECT_EQ(TriggerListText("null"), "(no bindings)\n");
  EXPECT_THROW(TriggerListText("{"), Error);
  EXPECT_EQ(TriggerListText(R"([{"name":"a","backend":"noop","endpoint":"","agent_name":
      "abcdefghijklmnopqrst","session_state":"pending","enabled":true},{"name":"b","backend":
      "hermes","endpoint":"http://h","agent_name":"","agent_did":"did:key:z123456789abcdef",
      "session_state":"live","enabled":false}])"),
            "NAME  BACKEND  ENDPOINT  AGENT              STATE    ENABLED\n"
            "a     noop               abcdefghijklmnop…  pending  true\n"
            "b     hermes   http://h  did:key:z1234567…  live     false\n");
  EXPECT_EQ(TriggerDryRunText("[]"), "(no bindings — nothing to evaluate)\n");
  EXPECT_EQ(TriggerDryRunText(R"([{"binding":"off","decision":{"action":0,"reason":""},
      "score":{"score":0.5,"threshold":0.25}}])"),
            "BINDING  ACTION  SCORE  THRESHOLD  REASON\noff      drop    0.500  0.250      \n");
  std::string ex = TriggerExplainText(R"({"class":"task.created","total":0.35,"threshold":0.45,
      "pass":false,"terms":[{"name":"tag_overlap","weight":0.4,"value":0,"subtotal":0,
      "note":"|profile|=0"}]})");
  EXPECT_NE(ex.find("TOTAL: 0.350   THRESHOLD: 0.450   → FAIL\n"), std::string::npos) << ex;
  EXPECT_NE(ex.find("tag_overlap  0.40    0.000  +0.000    |profile|=0\n"), std::string::npos)
      << ex;
  EXPECT_NE(ex.find("💡 Your local profile has no skill tags"), std::string::npos);
  EXPECT_NE(ex.find("\n💡 Score is 0.100 below threshold 0.450. To make this binding\n"),
            std::string::npos);
  EXPECT_NE(ex.find("       --policy '{\"min_score\":{\"task.created\":0.30}}'\n"),
            std::string::npos);
  std::string hist =
      TriggerHistoryText(json::array({{{"created_at", "nope"},
                                       {"binding_name", "b"},
                                       {"event_class", "c"},
                                       {"layer", "dispatch"},
                                       {"outcome", "dispatched"},
                                       {"score", 0.5},
                                       {"latency_ms", 12},
                                       {"reason", std::string(61, 'r')}},
                                      {{"created_at", "nope"}, {"reason", std::string(60, 's')}}})
                             .dump());
  EXPECT_NE(hist.find(std::string(59, 'r') + "…\n"), std::string::npos) << hist;
  EXPECT_NE(hist.find(std::string(60, 's') + "\n"), std::string::npos);
  EXPECT_EQ(TriggerHistoryText("[]"), "(no history)\n");
  EXPECT_EQ(TriggerHistoryQuery({"--limit", "5", "--binding", "a b", "--limit", "9", "--class"}),
            "?binding=a+b&limit=9");
  EXPECT_EQ(TriggerHistoryQuery({}), "");
}

TEST(TriggerCommand, ScanAndAutobindTexts) {
  EXPECT_EQ(TriggerScanBody({"--endpoint", "a", "--timeout-ms", "x", "--endpoint", "b", "--token"}),
            json::parse(R"({"endpoints":["a","b"]})"));
  EXPECT_EQ(TriggerAutobindBody({"--name", "n", "--stream", "--max-tokens", "12", "--policy",
                                 R"({"a":1})", "--timeout-ms", "x"}),
            json::parse(R"({"name":"n","stream":true,"max_tokens":12,"policy":{"a":1}})"));
  try {
    TriggerAutobindBody({"--capabilities", "[1]"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("--capabilities must be valid JSON object: "));
  }
  std::string scan = TriggerScanText(R"([
    {"endpoint":"http://127.0.0.1:8642","reachable":true,"candidates":[
      {"backend":"openai_responses","path":"/v1/responses","protocol":"OpenAI Responses API","async":true},
      {"backend":"openai_chat","path":"/v1/chat/completions","protocol":"OpenAI Chat Completions","async":false}],
     "models":["m1","m2"]},
    {"endpoint":"http://127.0.0.1:7860","reachable":false,"error":"connect refused","candidates":null}])");
  EXPECT_EQ(
      scan,
      "ENDPOINT                 REACH  BACKEND           PATH                  ASYNC  PROTOCOL\n"
      "★ http://127.0.0.1:8642  ✓      openai_responses  /v1/responses         async  OpenAI "
      "Responses API\n"
      "  http://127.0.0.1:8642  ✓      openai_chat       /v1/chat/completions  -      OpenAI Chat "
      "Completions\n"
      "  http://127.0.0.1:8642         models:           m1,m2                         \n"
      "http://127.0.0.1:7860    ✗      -                 -                     -      connect "
      "refused\n"
      "\n★ = top candidate (lower index = more preferred).\n"
      "Next step:  velk trigger autobind [--endpoint URL] [--prefer chat|responses]\n");
  EXPECT_NE(TriggerScanText("[]").find("\nNo wake-capable endpoint found."), std::string::npos);
  EXPECT_EQ(
      TriggerAutobindText(R"({"binding":{"name":"auto","endpoint":"http://e","agent_name":
      "me","config":{"model":"m1"}},"chosen":{"backend":"openai_responses","path":"/v1/responses",
      "protocol":"OpenAI Responses API","async":true}})"),
      "✓ binding 'auto' created\n  endpoint:  http://e\n  protocol:  OpenAI Responses API "
      "(openai_responses /v1/responses)\n  model:     m1\n  async:     yes (Responses API; "
      "server may process in background)\n  agent:     me\n\nNext: velk trigger verify auto\n");
}

// Commands against a stand-in daemon: the paths and bodies they send.
TEST(TriggerCommand, RequestsToTheDaemon) {
  MockOpenAI daemon;
  daemon.Set("/api/trigger/bindings/a%2Fb", {.body = R"({"deleted":"a/b"})"});
  daemon.Set("/api/status", {.body = R"({"did":"did:key:me"})"});
  daemon.Set("/api/trigger/bindings", {.body = R"({"name":"x","session_token":"st"})"});
  Client c = NewClient(daemon.Port());
  EXPECT_EQ(captured([&] {
              TriggerDispatch(c, {"unbind", "a/b", "more"});
            }),
            "✓ binding 'a/b' removed\n");
  std::string out = captured([&] {
    TriggerDispatch(c, {"bind", "--backend", "noop", "--name", "x"});
  });
  EXPECT_TRUE(
      out.starts_with("✓ binding 'x' created (backend=noop, agent=)\n  session_token: st\n"))
      << out;
  auto reqs = daemon.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/api/trigger/bindings/a%2Fb");
  EXPECT_EQ(json::parse(reqs[2].body),
            json::parse(R"({"name":"x","backend":"noop","endpoint":"","token":"",
                            "agent_did":"did:key:me","agent_name":"","role":""})"));
  daemon.Set("/api/trigger/status", {.body = R"({"enabled":true})"});
  c.JSONOutput = true;
  EXPECT_EQ(captured([&] { TriggerDispatch(c, {"status"}); }), "{\"enabled\":true}\n");
}

TEST(TriggerCommand, DoctorProbe) {
  MockOpenAI rt;
  struct Case {
    int status;
    bool ok;
    std::string note;
  };
  for (const Case& k : std::vector<Case>{
           {401, false, "auth required"}, {404, false, "HTTP 404"}, {204, true, "HTTP 204"}}) {
    rt.Set("/health", {.status = k.status, .body = ""});
    EXPECT_EQ(probeHealth(rt.URL() + "/"), std::make_pair(k.ok, k.note));
  }
  MockOpenAI gone_port;
  int port = gone_port.Port();
  (void)port;
}

TEST(TriggerCommand, DoctorProbesEachCandidateOnce) {
  MockOpenAI rt;
  rt.Set("/health", {.status = 204, .body = ""});
  Client c;
  setenv("OPENCLAW_ENDPOINT", rt.URL().c_str(), 1);
  setenv("HERMES_ENDPOINT", "http://127.0.0.1:7878", 1);
  std::string out = captured([&] { TriggerDispatch(c, {"doctor"}); });
  unsetenv("OPENCLAW_ENDPOINT");
  unsetenv("HERMES_ENDPOINT");
  EXPECT_EQ(out.rfind("BACKEND   ENDPOINT", 0), 0u) << out;
  EXPECT_NE(out.find("openclaw  " + rt.URL() + "  ✓       HTTP 204\n"), std::string::npos) << out;
  // Five candidates, the hermes one named twice: a header and four rows.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5 + 2) << out;
  EXPECT_NE(out.find("\nNext step: velk trigger bind --backend <kind> --endpoint <url>\n"),
            std::string::npos);
}

TEST(TriggerCommand, BackendAddAndTest) {
  MockOpenAI daemon;
  daemon.Set("/api/trigger/bindings", {.body = R"([{"name":"hermes-local","backend":"hermes",
      "endpoint":"http://h"}])"});
  daemon.Set("/api/trigger/bindings/hermes-local/health", {.body = R"({"healthy":false,
      "error":"agentbackend: backend unreachable"})"});
  daemon.Set("/api/trigger/dry-run", {.body = R"([{"binding":"hermes-local","decision":
      {"action":1,"reason":"ok"},"score":{"score":0.9,"threshold":0.4}}])"});
  Client c = NewClient(daemon.Port());
  std::string out = captured([&] {
    TriggerDispatch(c, {"backend", "add", "hermes", "--endpoint", "http://h"});
  });
  EXPECT_EQ(out, "✓ backend 'hermes-local' (hermes) added\n");
  EXPECT_EQ(json::parse(daemon.Requests().back().body),
            json::parse(R"({"name":"hermes-local","backend":"hermes","endpoint":"http://h",
                            "token":""})"));
  out = captured([&] { TriggerDispatch(c, {"backend", "test", "hermes-local"}); });
  EXPECT_EQ(out,
            "binding:  hermes-local\nbackend:  hermes (http://h)\nhealth:   ✗ agentbackend: "
            "backend unreachable\ndry-run:  action=dispatch score=0.900 threshold=0.400 "
            "reason=ok\n");
  json ev = json::parse(daemon.Requests().back().body);
  EXPECT_EQ(ev["class"], "task.invitation");
  EXPECT_EQ(ev["task_id"].get<std::string>().size(), std::string("verify-").size() + 14);
}

std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : ""; }

// What python3-yaml reads from config.yaml.
std::string yamlView(const std::string& path) {
  TempDir d("velk-yaml");
  std::string script = d.Join("read.py");
  std::ofstream(script) << "import json, sys, yaml\n"
                           "print(json.dumps(yaml.safe_load(open(sys.argv[1])), sort_keys=True))\n";
  std::string out = d.Join("out");
  std::string cmd = "python3 " + script + " " + path + " > " + out + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(out);
  return readFile(out);
}

TEST(HermesHooks, OneBlockForEveryBoundName) {
  TempDir dir("velk-hermes");
  std::ofstream(dir.Join("config.yaml")) << "model: x";
  EXPECT_FALSE(installHermesHooks(dir.path(), "alpha", ""));
  EXPECT_FALSE(installHermesHooks(dir.path(), "beta", "http://127.0.0.1:4000"));
  EXPECT_FALSE(installHermesHooks(dir.path(), "alpha", ""));
  std::string text = readFile(dir.Join("config.yaml"));
  EXPECT_TRUE(text.starts_with("model: x\n\n# >>> velk-trigger >>>\n")) << text;
  EXPECT_EQ(text.find("# >>> velk-trigger >>>"), text.rfind("# >>> velk-trigger >>>"));
  EXPECT_EQ(text.find("hooks_auto_accept"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(dir.Join("agent-hooks/velk-beta-session-end.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  if (python().empty()) GTEST_SKIP() << "no python3";
  json y = json::parse(yamlView(dir.Join("config.yaml")));
  ASSERT_EQ(y["hooks"]["on_session_end"].size(), 2u);
  EXPECT_EQ(y["hooks"]["on_session_end"][0]["command"],
            dir.Join("agent-hooks/velk-alpha-session-end.sh"));
  EXPECT_EQ(y["hooks"]["on_session_end"][1]["command"],
            dir.Join("agent-hooks/velk-beta-session-end.sh"));
  EXPECT_EQ(y["hooks"]["pre_tool_call"].size(), 2u);
  EXPECT_EQ(y["model"], "x");
}

TEST(HermesHooks, RefusalsAndAFileWithItsOwnHooks) {
  TempDir dir("velk-hermes");
  for (const char* bad : {"a/b", "a b", ""}) {
    try {
      installHermesHooks(dir.path(), bad, "");
      FAIL() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), "binding name \"" + std::string(bad) + "\" has unsafe characters");
    }
  }
  EXPECT_THROW(installHermesHooks("", "a", ""), Error);
  const std::string own = "hooks:\n  on_session_end: []\nmodel: y\n";
  std::ofstream(dir.Join("config.yaml")) << own;
  auto by_hand = installHermesHooks(dir.path(), "alpha", "");
  ASSERT_TRUE(by_hand);
  EXPECT_NE(by_hand->find("velk-alpha-session-end.sh"), std::string::npos);
  EXPECT_EQ(readFile(dir.Join("config.yaml")), own);
  const std::string broken = "# >>> velk-trigger >>>\nhooks:\n";
  std::ofstream(dir.Join("config.yaml"), std::ios::trunc) << broken;
  try {
    installHermesHooks(dir.path(), "alpha", "");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("refusing to edit"), std::string::npos);
  }
  EXPECT_EQ(readFile(dir.Join("config.yaml")), broken);
}

// The session-end script run by python3: what it posts, with which token, and what it prints.
TEST(HermesHooks, SessionEndScriptPostsAndNeverFails) {
  if (python().empty()) GTEST_SKIP() << "no python3";
  MockOpenAI daemon;
  daemon.Set("/api/trigger/bindings/alpha/session-end", {.body = R"({"ok":true})"});
  TempDir dir("velk-hook-run");
  std::ofstream(dir.Join("agent_token")) << "agent-secret\n";
  std::string script = dir.Join("s.py");
  std::ofstream(script) << HermesSessionEndScript("alpha", daemon.URL(), dir.Join("agent_token"),
                                                  dir.Join("hook.log"));
  struct Case {
    std::string input;
    json want;
  };
  for (const Case& k : std::vector<Case>{
           {"", json::parse(R"({"binding":"alpha","completed":false,"interrupted":false,
                                "model":"?","session_id":""})")},
           {R"({"completed":false,"extra":{"completed":true,"model":"m"},"session_id":"s9"})",
            json::parse(R"({"binding":"alpha","completed":true,"interrupted":false,
                            "model":"m","session_id":"s9"})")},
           {"not json", json::parse(R"({"binding":"alpha","completed":false,"interrupted":false,
                                        "model":"?","session_id":""})")}}) {
    std::string in = dir.Join("in"), out = dir.Join("out");
    std::ofstream(in, std::ios::trunc) << k.input;
    std::string cmd = "python3 " + script + " < " + in + " > " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(readFile(out), "{}\n");
    auto reqs = daemon.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/api/trigger/bindings/alpha/session-end");
    EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer agent-secret");
    EXPECT_EQ(json::parse(reqs.back().body), k.want);
  }
  struct stat st;
  ASSERT_EQ(stat(dir.Join("hook.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(dir.Join("hook.log")).find("raw="), std::string::npos);
  // No daemon at all: still "{}" and status 0.
  std::string cmd =
      "VELK_DAEMON_URL=http://127.0.0.1:1 python3 " + script + " < /dev/null > " + dir.Join("out2");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(dir.Join("out2")), "{}\n");
  std::string pre = dir.Join("p.py");
  std::ofstream(pre) << HermesPreSubmitScript("alpha", dir.Join("hook.log"));
  cmd = "echo '{\"tool_name\":\"velk submit\"}' | python3 " + pre + " > " + dir.Join("out3");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(dir.Join("out3")), "{}\n");
  EXPECT_NE(readFile(dir.Join("hook.log")).find("pre_submit binding=alpha tool=velk submit"),
            std::string::npos);
}

}  // namespace
}  // namespace velk::cli
