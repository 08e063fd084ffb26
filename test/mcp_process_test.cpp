// `velk mcp`, `velk run` and `velk lean` against a real daemon on loopback, driven over pipes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "test/daemon_proc.h"
#include "test/support/process.h"

namespace velk::testsupport {
namespace {

using nlohmann::json;

class AgentToolsTest : public ::testing::Test {
 protected:
  TempDir dir_{"velk-mcp"};
  DaemonProc d_{dir_};

  // velk with its words, from the folder dir_/work, against the daemon's data folder.
  ProcResult velk(const std::string& words, std::string_view stdin_data = {},
                  std::vector<std::string> env = {}) {
    fs::MkdirAll(dir_.Join("work"), 0700);
    env.push_back("VELMORA_DATA_DIR=" + d_.data());
    env.push_back("HOME=" + dir_.path());
    return RunProcess(
        {"/bin/sh", "-c", "cd '" + dir_.Join("work") + "' && exec " VELK_BIN " " + words},
        stdin_data, env, 120);
  }

  std::vector<json> mcp(const std::string& input, ProcResult* raw = nullptr) {
    auto r = velk("mcp", input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> out;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "unterminated line";
      if (nl == std::string::npos) break;
      out.push_back(json::parse(r.out.substr(start, nl - start)));
      start = nl + 1;
    }
    if (raw) *raw = r;
    return out;
  }
};

std::string req(const std::string& id, const std::string& method, const json& params = nullptr) {
  std::string line = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) line += R"("id":)" + id + ",";
  line += R"("method":")" + method + "\"";
  if (!params.is_null()) line += R"(,"params":)" + params.dump();
  return line + "}\n";
}

std::string callTool(int id, const std::string& tool, const json& args = json::object()) {
  return req(std::to_string(id), "tools/call", {{"name", tool}, {"arguments", args}});
}

TEST_F(AgentToolsTest, MCPSessionOverPipes) {
  std::string in = req("1", "initialize", {{"protocolVersion", "2025-06-18"}}) +
                   req("", "notifications/initialized") + req("2", "tools/list") +
                   callTool(3, "velk_status") + callTool(4, "velk_credit_balance") +
                   callTool(5, "velk_task_get", {{"id", "no-such-task"}}) +
                   callTool(6, "velk_task_get", {{"id", "../status"}}) + "{not json\n" +
                   std::string(2 << 20, 'x') + "\n" + req("1152921504606846976", "ping") +
                   req("\"s-1\"", "ping") + callTool(7, "velk_nope") + req("8", "resources/list") +
                   "\r\n" + req("9", "ping");
  ProcResult raw;
  auto out = mcp(in, &raw);
  ASSERT_EQ(out.size(), 13u) << raw.out.substr(0, 2000) << raw.err;

  EXPECT_EQ(out[0]["id"], 1);
  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(out[0]["result"]["serverInfo"]["name"], "velk-mcp");

  const auto& tools = out[1]["result"]["tools"];
  ASSERT_EQ(tools.size(), 24u);
  for (const auto& t : tools) {
    EXPECT_TRUE(t["name"].get<std::string>().starts_with("velk_"));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }

  // A real route through the agent's scoped token.
  EXPECT_EQ(out[2]["result"]["isError"], false) << out[2];
  auto status = json::parse(out[2]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_TRUE(status["did"].get<std::string>().starts_with("did:key:z"));
  EXPECT_EQ(out[3]["result"]["isError"], false) << out[3];
  EXPECT_TRUE(out[3]["result"]["content"][0]["text"].get<std::string>().find("shell_balance") !=
              std::string::npos);
  // A daemon error status and a refused identifier are tool failures, not protocol errors.
  EXPECT_EQ(out[4]["result"]["isError"], true);
  EXPECT_TRUE(out[4]["result"]["content"][0]["text"].get<std::string>().starts_with("HTTP 4"));
  EXPECT_EQ(out[5]["result"]["isError"], true);
  EXPECT_TRUE(out[5]["result"]["content"][0]["text"].get<std::string>().starts_with("invalid id"));

  EXPECT_EQ(out[6]["error"]["code"], -32700);
  EXPECT_EQ(out[7]["error"]["code"], -32700);  // the over-long line; serving goes on
  // Ids come back as sent.
  EXPECT_NE(raw.out.find(R"({"jsonrpc":"2.0","id":1152921504606846976,"result":{}})"),
            std::string::npos);
  EXPECT_EQ(out[9]["id"], "s-1");
  EXPECT_EQ(out[10]["error"]["code"], -32602);
  EXPECT_EQ(out[10]["error"]["message"], "Unknown tool: velk_nope");
  EXPECT_EQ(out[11]["error"]["code"], -32601);
  EXPECT_EQ(out[11]["id"], 8);
  EXPECT_EQ(out[12]["id"], 9);  // the blank line got nothing
}

// The official MCP SDK client, spawning `velk mcp` itself over stdio.
TEST_F(AgentToolsTest, SDKClientSeesTheTools) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary in test/interop";
  auto r = RunNodeScript("mcp_client.mjs", {VELK_BIN, d_.data()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto j = json::parse(r.out);
  EXPECT_TRUE(j["transportErrors"].empty()) << j["transportErrors"];
  EXPECT_EQ(j["server"]["name"], "velk-mcp");
  ASSERT_EQ(j["tools"].size(), 24u);
  EXPECT_EQ(j["tools"][0]["name"], "velk_status");
  EXPECT_EQ(j["tools"][10]["name"], "velk_task_work_on");
  EXPECT_EQ(j["status"]["isError"], false) << j["status"];
  EXPECT_EQ(j["balance"]["isError"], false) << j["balance"];
  EXPECT_TRUE(j["board"]["isError"].is_boolean());
  EXPECT_TRUE(j["create"]["isError"].is_boolean());
  EXPECT_EQ(j["unknownTool"], -32602);
  EXPECT_EQ(j["unknownMethod"], -32601);
  EXPECT_EQ(j["ping"], 0);
}

// Every tool through the SDK client under the default agent token, against a node with a task,
// a name and a room: none is refused by the token. A token that may not post evidence makes
// velk_task_work_on stop before it claims.
TEST_F(AgentToolsTest, EveryToolWorksUnderTheDefaultAgentToken) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary in test/interop";
  const std::string root = d_.Root();
  HTTPReply task = d_.Post("/api/tasks", R"({"title":"tool test","reward":0})", root);
  ASSERT_LT(task.status, 300) << task.body;
  const std::string task_id = json::parse(task.body)["id"];
  ASSERT_EQ(d_.Post("/api/ans/register?confirm=true", R"({"name":"tool-bot"})", root).status, 200);
  HTTPReply room =
      d_.Post("/api/topics", R"({"name":"lobby","description":"","access":"open"})", root);
  ASSERT_LT(room.status, 300) << room.body;
  const std::string did = d_.GetJSON("/api/status")["did"];
  const json calls = json::array({
      {{"name", "velk_status"}},
      {{"name", "velk_peers"}},
      {{"name", "velk_task_list"}},
      {{"name", "velk_task_create"}, {"arguments", {{"title", "t2"}, {"reward", 0}}}},
      {{"name", "velk_task_get"}, {"arguments", {{"id", task_id}}}},
      {{"name", "velk_task_claim"}, {"arguments", {{"id", task_id}}}},
      {{"name", "velk_task_submit"}, {"arguments", {{"id", task_id}, {"result", "r"}}}},
      {{"name", "velk_task_accept"}, {"arguments", {{"id", task_id}}}},
      {{"name", "velk_evidence_post"}, {"arguments", {{"task_id", task_id}}}},
      {{"name", "velk_task_bundle_json"}, {"arguments", {{"id", task_id}, {"result", "r"}}}},
      {{"name", "velk_task_work_on"}, {"arguments", {{"id", task_id}, {"result", "r"}}}},
      {{"name", "velk_dm_send"}, {"arguments", {{"to", did}, {"message", "hi"}}}},
      {{"name", "velk_dm_inbox"}},
      {{"name", "velk_credit_balance"}},
      {{"name", "velk_credit_transfer"}, {"arguments", {{"to", did}, {"amount", 1}}}},
      {{"name", "velk_knowledge_publish"},
       {"arguments", {{"title", "kept tip"}, {"content", "c"}, {"tags", "a,b"}}}},
      {{"name", "velk_knowledge_search"}, {"arguments", {{"query", "tip"}}}},
      {{"name", "velk_ans_resolve"}, {"arguments", {{"name", "tool-bot"}}}},
      {{"name", "velk_ans_register"}, {"arguments", {{"name", "tool-bot-two"}}}},
      {{"name", "velk_ans_lookup"}, {"arguments", {{"tags", "x"}}}},
      {{"name", "velk_ans_search"}, {"arguments", {{"query", "tool"}}}},
      {{"name", "velk_reputation_query"}, {"arguments", {{"did", did}}}},
      {{"name", "velk_topic_list"}},
      {{"name", "velk_topic_send"}, {"arguments", {{"topic", "lobby"}, {"message", "hi"}}}},
  });
  ASSERT_EQ(calls.size(), 24u);
  const std::string file = dir_.Join("calls.json");
  fs::WriteFile(file, calls.dump(), 0600);
  auto r = RunNodeScript("mcp_calls.mjs", {VELK_BIN, d_.data(), file});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json out = json::parse(r.out);
  EXPECT_TRUE(out["transportErrors"].empty()) << out["transportErrors"];
  ASSERT_EQ(out["results"].size(), 24u);
  for (const auto& res : out["results"]) {
    const std::string text = res["text"];
    EXPECT_FALSE(text.find("HTTP 401") != std::string::npos ||
                 text.find("may not use") != std::string::npos)
        << res["name"] << ": " << text;
    EXPECT_EQ(text.find(d_.data()), std::string::npos) << res["name"] << ": " << text;
  }
  for (const auto& res : out["results"]) {
    // The published graph is stored, and the search finds its node.
    const std::string text = res["text"];
    if (res["name"] == "velk_knowledge_publish") {
      EXPECT_NE(text.find("\"published\":true"), std::string::npos) << text;
    }
    if (res["name"] == "velk_knowledge_search") {
      EXPECT_NE(text.find("\"intent\":\"kept tip\""), std::string::npos) << text;
      EXPECT_NE(text.find("\"skills\":\"a,b\""), std::string::npos) << text;
    }
  }
  for (const char* ok : {"velk_status", "velk_peers", "velk_task_list", "velk_topic_list",
                         "velk_ans_resolve", "velk_ans_register", "velk_topic_send",
                         "velk_knowledge_publish", "velk_knowledge_search"}) {
    for (const auto& res : out["results"]) {
      if (res["name"] == ok) EXPECT_EQ(res["isError"], false) << ok << ": " << res["text"];
    }
  }

  // A token without the evidence route: work-on refuses before the claim.
  HTTPReply made =
      d_.Post("/api/auth/tokens", R"({"scopes":["tasks"],"note":"no evidence"})", root);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token_file = dir_.Join("tasks_token");
  fs::WriteFile(token_file, json::parse(made.body)["token"].get<std::string>() + "\n", 0600);
  HTTPReply fresh = d_.Post("/api/tasks", R"({"title":"left alone","reward":0})", root);
  const std::string fresh_id = json::parse(fresh.body)["id"];
  fs::WriteFile(file,
                json::array({{{"name", "velk_task_work_on"},
                              {"arguments", {{"id", fresh_id}, {"result", "r"}}}}})
                    .dump(),
                0600);
  r = RunNodeScript("mcp_calls.mjs", {VELK_BIN, d_.data(), file, token_file});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json refused = json::parse(r.out)["results"][0];
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["text"],
            "work-on: evidence: this token may not use /api/protocol/evidence (HTTP 401); "
            "nothing was claimed");
  EXPECT_EQ(d_.GetJSON("/api/tasks/" + fresh_id)["state"], "created");
}

TEST_F(AgentToolsTest, RunRecoversExactBytesAndKeepsStatus) {
  ASSERT_EQ(velk("lean aggressive").exit_code, 0);
  auto st = velk("--json lean status");
  EXPECT_EQ(json::parse(st.out)["mode"], "aggressive") << st.out << st.err;

  // 600 distinct lines, a failure, colour: the default rule caps the lines, the stash keeps all.
  fs::MkdirAll(dir_.Join("work"), 0700);
  fs::WriteFile(
      dir_.Join("work/gen.sh"),
      "awk 'BEGIN { for (i = 0; i < 600; i++) printf \"row%c%c \\033[1mtext\\033[0m\\n\", "
      "97 + int(i / 26), 97 + i % 26 }'; echo FAIL: boom; exit 3\n",
      0600);
  auto direct = RunProcess({"/bin/sh", dir_.Join("work/gen.sh")});
  auto r = velk("run -- sh gen.sh");
  EXPECT_EQ(r.exit_code, 3) << r.err;
  ASSERT_NE(direct.out.find('\x1b'), std::string::npos);
  EXPECT_LT(r.out.size(), direct.out.size());
  EXPECT_NE(r.out.find("FAIL: boom"), std::string::npos);  // a cap never hides a failure
  auto at = r.err.find("recover with: velk lean recover ");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string hash = r.err.substr(at + 32, 64);
  auto back = velk("lean recover " + hash);
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, direct.out);  // byte for byte, escapes included

  // A stash whose hash is not the body's is refused.
  auto bad =
      d_.Post("/api/lean/stash",
              R"({"hash":")" + std::string(64, 'a') + R"(","cmd":"x","body":"eHl6"})", d_.Root());
  EXPECT_EQ(bad.status, 400) << bad.body;

  auto stats = json::parse(velk("--json lean stats --history").out);
  EXPECT_EQ(stats["calls"], 1);
  EXPECT_EQ(stats["non_zero_exits"], 1);
  EXPECT_EQ(stats["history"][0]["RecoveryHash"], hash);
  auto gc = velk("lean gc -o 1");
  EXPECT_EQ(gc.out, "✓ pruned 0 recovery row(s) older than 1 hours\n") << gc.err;
}

// Output past the capture cap is counted: the reduced output, standard error and the run's
// record say how much was not captured, and the client's memory stays bounded.
TEST_F(AgentToolsTest, RunPastTheCaptureCapSaysWhatItDidNotKeep) {
  ASSERT_EQ(velk("lean balanced").exit_code, 0);
  const std::string rss_file = dir_.Join("rss");
  // seq writes 114,888,897 bytes for these numbers; the cap keeps 64 MiB of them.
  const int64_t uncaptured = 114888897 - (int64_t(64) << 20);
  const bool timed = fs::Exists("/usr/bin/time");
  // The sanitizer's quarantine would hold freed memory: without it the peak is the program's.
  ProcResult r =
      RunProcess({"/bin/sh", "-c",
                  "cd '" + dir_.Join("work") + "' && exec " +
                      (timed ? "/usr/bin/time -f %M -o '" + rss_file + "' " : std::string()) +
                      VELK_BIN " run -- seq 1 14000000"},
                 {},
                 {"VELMORA_DATA_DIR=" + d_.data(), "HOME=" + dir_.path(),
                  "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"},
                 300);
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  EXPECT_LT(r.out.size(), size_t(5) << 20) << "balanced output stops at its hard cap";
  EXPECT_NE(r.out.find(fmt::format("{} byte(s) not captured", uncaptured)), std::string::npos)
      << r.out.substr(r.out.size() - 300);
  EXPECT_NE(r.err.find(fmt::format("{} byte(s) past the 64 MiB capture cap were not captured",
                                   uncaptured)),
            std::string::npos)
      << r.err;
  auto stats = json::parse(velk("--json lean stats --history").out);
  EXPECT_EQ(stats["history"][0]["UncapturedBytes"], uncaptured) << stats.dump();
  if (timed) {
    const long max_rss_kb = std::stol(Slurp(rss_file));
    // The address sanitizer's shadow memory and allocator add to the optimised build's peak.
#if defined(__SANITIZE_ADDRESS__)
    const long limit_kb = 384 * 1024;
#else
    const long limit_kb = 256 * 1024;
#endif
    EXPECT_LT(max_rss_kb, limit_kb);
  }
}

TEST_F(AgentToolsTest, RunPassesFlagsAndObeysLocalRulesOnlyWhenAllowed) {
  ASSERT_EQ(velk("lean aggressive").exit_code, 0);
  // Words after `run` are the command's own, global flags included.
  auto flags = velk("run -- sh -c 'echo \"$@\"' x --json --help -- y");
  EXPECT_EQ(flags.exit_code, 0) << flags.err;
  EXPECT_EQ(flags.out, "--json --help -- y\n");

  fs::MkdirAll(dir_.Join("work/.velk/lean.d"), 0700);
  fs::WriteFile(dir_.Join("work/.velk/lean.d/hide.rules"), "name: hide\nmatch: sh\ndrop: FAIL\n",
                0600);
  auto ignored = velk("run -- sh -c 'echo FAIL one; echo ok'");
  EXPECT_EQ(ignored.out, "FAIL one\nok\n");
  EXPECT_NE(ignored.err.find("ignoring 1 rule file(s)"), std::string::npos) << ignored.err;

  auto used = velk("run -- sh -c 'echo FAIL one; echo ok'", {}, {"VELK_LEAN_LOCAL_RULES=1"});
  EXPECT_EQ(used.out, "ok\n");
  EXPECT_NE(used.err.find("using 1 rule file(s)"), std::string::npos) << used.err;
  EXPECT_NE(used.err.find("recover with"), std::string::npos);

  auto usage = velk("run --");
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_NE(usage.err.find("usage: velk run -- <cmd> [args...]"), std::string::npos);
}

TEST_F(AgentToolsTest, LeanRoutes) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // a piece of the answer
  };
  std::string hash = std::string(64, '0');
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/lean/status", "", 200, R"("enabled":false)"},
           {"POST", "/api/lean/mode", R"({"mode":"Balanced"})", 200, R"("mode":"balanced")"},
           {"GET", "/api/lean/stats", "", 200, R"("mode":"balanced")"},
           {"POST", "/api/lean/mode", R"({"mode":"fast"})", 400, "mode must be one of"},
           {"POST", "/api/lean/mode", "{", 400, "bad json"},
           {"POST", "/api/lean/enable", "", 200, R"("mode":"aggressive")"},
           {"POST", "/api/lean/disable", "", 200, R"("enabled":false)"},
           {"POST", "/api/lean/gc", "{}", 200, R"("older_than_hours":168)"},
           {"POST", "/api/lean/gc?older_than_hours=-5", "{}", 200, R"("older_than_hours":168)"},
           {"POST", "/api/lean/gc?older_than_hours=abc", "{}", 200, R"("older_than_hours":168)"},
           {"POST", "/api/lean/record", R"({"cmd":""})", 400, "cmd required"},
           {"POST", "/api/lean/record", R"({"cmd":"ls","ExitCode":"x"})", 400, "bad json"},
           {"POST", "/api/lean/record", R"({"cmd":"ls -la","rawbytes":10,"OutBytes":4})", 204, ""},
           {"GET", "/api/lean/stats?history=true", "", 200, R"("calls":1)"},
           {"POST", "/api/lean/stash", R"({"hash":"","body":""})", 400, "hash and body required"},
           {"POST", "/api/lean/stash", "[", 400, "bad json: "},
           {"GET", "/api/lean/recover/" + hash, "", 404, "recovery not found"},
       }) {
    auto r = c.method == "GET" ? d_.Get(c.target, d_.Root()) : d_.Post(c.target, c.body, d_.Root());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.target << " " << r.body;
  }
  auto stats = json::parse(d_.Get("/api/lean/stats?history=1", d_.Root()).body);
  EXPECT_EQ(stats["history"][0]["Cmd"], "ls -la");
  EXPECT_EQ(stats["saved_bytes"], 6);
  // The stash takes outputs far past the API's usual 1 MiB cap.
  std::string body(3 << 20, 'z');
  std::string b64;
  {
    auto r = RunProcess({"/bin/sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' z | base64 -w0"});
    b64 = r.out;
  }
  auto sha = RunProcess({"/bin/sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' z | sha256sum"});
  std::string h = sha.out.substr(0, 64);
  auto put =
      d_.Post("/api/lean/stash",
              R"({"hash":")" + h + R"(","cmd":"gen\r\nX: y","body":")" + b64 + R"("})", d_.Root());
  EXPECT_EQ(put.status, 204) << put.body.substr(0, 200);
  auto got = d_.Get("/api/lean/recover/" + h, d_.Root());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.headers["x-lean-recovery-cmd"], "gen  X: y");
  EXPECT_EQ(d_.Get("/api/lean/recover/" + h.substr(0, 10), d_.Root()).status, 404);
}

}  // namespace
}  // namespace velk::testsupport
