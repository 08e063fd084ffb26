#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/base/error.h"
#include "internal/mcp/mcp.h"

namespace velk::mcp {
namespace {

using nlohmann::json;

// A daemon stand-in: records every request, answers from a table of path prefixes.
struct FakeDaemon {
  std::vector<cli::HTTPRequest> seen;
  std::vector<std::pair<std::string, cli::HTTPResponse>> answers;
  bool down = false;

  Server::Transport transport() {
    return [this](const cli::HTTPRequest& r) {
      seen.push_back(r);
      if (down) throw Error("connection refused");
      for (const auto& [prefix, res] : answers) {
        if (r.Target.starts_with(prefix)) return res;
      }
      return cli::HTTPResponse{404, R"({"message":"not found"})"};
    };
  }
};

std::string call(const std::string& tool, const json& args) {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", args}}}}
      .dump();
}

TEST(MCPFraming, LinesTable) {
  FakeDaemon d;
  Server s(3998, "tok", d.transport());
  struct Case {
    std::string in, want;
  };
  for (
      const auto& c : std::vector<Case>{
          {R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
           "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"},
          {R"({"jsonrpc":"2.0","id":1152921504606846976,"method":"ping"})",
           "{\"jsonrpc\":\"2.0\",\"id\":1152921504606846976,\"result\":{}}\n"},
          {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
           "{\"jsonrpc\":\"2.0\",\"id\":123456789012345678901234567890,\"result\":{}}\n"},
          {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
           "{\"jsonrpc\":\"2.0\",\"id\":\"abc\",\"result\":{}}\n"},
          {R"({"jsonrpc":"2.0","method":"ping"})", ""},
          {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
          {R"({"jsonrpc":"2.0","method":"bogus"})", ""},
          {R"({"jsonrpc":"2.0","id":2,"method":"initialized"})", ""},
          {"", ""},
          {"not json",
           "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
           "error\"}}\n"},
          {"[1,2]",
           "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
           "error\"}}\n"},
          // Nesting past the reader's limit is refused before it is parsed.
          {R"({"jsonrpc":"2.0","id":9,"method":"ping","params":)" + std::string(100000, '[') +
               std::string(100000, ']') + "}",
           "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
           "error\"}}\n"},
          {R"({"id":1,"method":5})",
           "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
           "error\"}}\n"},
          {R"({"jsonrpc":"2.0","id":3,"method":"bogus"})",
           "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"Method not "
           "found: bogus\"}}\n"},
          {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
           "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32602,\"message\":\"Invalid "
           "params\"}}\n"},
          {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
           "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32602,\"message\":\"Unknown tool: "
           "nope\"}}\n"},
          {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":null})",
           "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32602,\"message\":\"Unknown tool: "
           "\"}}\n"},
          {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
           "{\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{\"capabilities\":{\"tools\":{}},"
           "\"protocolVersion\":"
           "\"2024-11-05\",\"serverInfo\":{\"name\":\"velk-mcp\",\"version\":\"1.1.0\"}}}\n"},
      }) {
    EXPECT_EQ(s.HandleLine(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(d.seen.empty());
}

TEST(MCPFraming, ToolsListHasTheTableWithSchemas) {
  FakeDaemon d;
  Server s(3998, "", d.transport());
  auto r = json::parse(s.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  const auto& tools = r["result"]["tools"];
  ASSERT_EQ(tools.size(), 24u);
  EXPECT_EQ(tools[0]["name"], "velk_status");
  EXPECT_EQ(tools[23]["name"], "velk_topic_send");
  int without_args = 0;
  for (const auto& t : tools) {
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object());
    if (t["inputSchema"]["properties"].empty()) {
      without_args++;
      EXPECT_FALSE(t["inputSchema"].contains("required"));
    }
  }
  EXPECT_EQ(without_args, 6);
  EXPECT_EQ(tools[3]["inputSchema"]["required"], json::array({"title", "reward"}));
}

TEST(MCPTools, RequestsTable) {
  struct Case {
    std::string tool;
    json args;
    std::string method, target, body;
  };
  for (const auto& c : std::vector<Case>{
           {"velk_task_claim", {{"id", "abc-1"}}, "POST", "/api/tasks/abc-1/claim", "null"},
           {"velk_ans_resolve",
            {{"name", "zobu"}},
            "GET",
            "/api/ans/resolve?name=agent%3A%2F%2Fzobu",
            ""},
           {"velk_ans_resolve",
            {{"name", "agent://zobu"}},
            "GET",
            "/api/ans/resolve?name=agent%3A%2F%2Fzobu",
            ""},
           {"velk_ans_register",
            {{"name", "n"}, {"skills", "a, b"}},
            "POST",
            "/api/ans/register?confirm=true",
            R"({"name":"n","skills":["a"," b"]})"},
           {"velk_ans_register",
            {{"name", "n"}},
            "POST",
            "/api/ans/register?confirm=true",
            R"({"name":"n"})"},
           {"velk_topic_send",
            {{"topic", "/velk/lobby"}, {"message", "hi"}},
            "POST",
            "/api/topics/%2Fvelk%2Flobby/send",
            R"({"body":"hi"})"},
           {"velk_topic_send",
            {{"topic", ".."}, {"message", "hi"}},
            "POST",
            "/api/topics/%2E%2E/send",
            R"({"body":"hi"})"},
           {"velk_credit_transfer",
            {{"to", "did:key:z6Mk"}, {"amount", "5"}},
            "POST",
            "/api/credits/transfer",
            R"({"amount":0,"reason":"","to":"did:key:z6Mk"})"},
           {"velk_task_create",
            {{"title", "t"}, {"reward", 100}},
            "POST",
            "/api/tasks",
            R"({"description":"","require_deposit":false,"reward":100,"title":"t"})"},
           {"velk_ans_search", {{"query", "a b"}}, "GET", "/api/ans/search?q=a+b", ""},
       }) {
    FakeDaemon d;
    d.answers = {{"/", {200, "ok"}}};
    Server s(3998, "tok", d.transport());
    auto r = json::parse(s.HandleLine(call(c.tool, c.args)));
    EXPECT_EQ(r["result"]["isError"], false) << c.tool << r.dump();
    ASSERT_EQ(d.seen.size(), 1u) << c.tool;
    EXPECT_EQ(d.seen[0].Method, c.method);
    EXPECT_EQ(d.seen[0].Target, c.target);
    if (c.method == "POST") {
      EXPECT_EQ(d.seen[0].Body, c.body) << c.tool;
      EXPECT_NE(std::find(d.seen[0].Headers.begin(), d.seen[0].Headers.end(),
                          std::pair<std::string, std::string>{"Content-Type", "application/json"}),
                d.seen[0].Headers.end());
    }
    EXPECT_NE(std::find(d.seen[0].Headers.begin(), d.seen[0].Headers.end(),
                        std::pair<std::string, std::string>{"Authorization", "Bearer tok"}),
              d.seen[0].Headers.end());
  }
}

std::vector<cli::HTTPRequest> postsOf(const FakeDaemon& d) {
  std::vector<cli::HTTPRequest> out;
  for (const auto& r : d.seen) {
    if (r.Method == "POST") out.push_back(r);
  }
  return out;
}

std::string toolText(Server& s, const std::string& tool, const json& args, bool want_error) {
  auto r = json::parse(s.HandleLine(call(tool, args)));
  EXPECT_EQ(r["result"]["isError"], want_error) << r.dump();
  return r["result"]["content"][0]["text"];
}

TEST(MCPTools, FailuresAreToolResults) {
  FakeDaemon d;
  d.answers = {{"/api/tasks/x/claim", {409, R"({"message":"task not open"})"}}};
  Server s(3998, "", d.transport());
  EXPECT_EQ(toolText(s, "velk_task_get", {{"id", "zz"}}, true),
            R"(HTTP 404: {"message":"not found"})");
  EXPECT_EQ(toolText(s, "velk_task_work_on", {{"id", "x"}, {"result", "r"}}, true),
            R"(work-on: claim: HTTP 409: {"message":"task not open"})");
  EXPECT_EQ(d.seen.back().Method, "POST");  // nothing after the refused claim
  EXPECT_EQ(d.seen.back().Target, "/api/tasks/x/claim");
  EXPECT_TRUE(d.seen[0].Headers.empty());  // no token, no Authorization header
  // Identifiers are checked before any request is made.
  size_t before = d.seen.size();
  for (const char* bad : {"../status", "a/b", "", "a b", "x\r\nHost: y"}) {
    EXPECT_TRUE(toolText(s, "velk_task_get", {{"id", bad}}, true).starts_with("invalid id"));
  }
  EXPECT_TRUE(
      toolText(s, "velk_reputation_query", {{"did", "../x"}}, true).starts_with("invalid did"));
  EXPECT_TRUE(
      toolText(s, "velk_task_submit", {{"id", "x"}}, true).starts_with("result is required"));
  EXPECT_EQ(d.seen.size(), before);
  d.down = true;
  EXPECT_EQ(toolText(s, "velk_status", json::object(), true),
            "daemon unreachable: connection refused");
}

TEST(MCPTools, WorkOnChain) {
  FakeDaemon d;
  d.answers = {
      {"/api/protocol/evidence", {201, R"({"id":"e1","cid":"bafyev","type":"deliverable"})"}},
      {"/api/tasks/t1/submit", {200, R"({"state":"submitted"})"}},
      {"/", {200, "{}"}}};
  Server s(3998, "", d.transport());
  std::string result(300, 'r');
  EXPECT_EQ(toolText(s, "velk_task_work_on", {{"id", "t1"}, {"result", result}}, false),
            R"({"state":"submitted"})");
  const auto posts = postsOf(d);
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].Target, "/api/tasks/t1/claim");
  auto ev = json::parse(posts[1].Body);
  EXPECT_EQ(ev["content"]["description"], std::string(200, 'r'));
  EXPECT_EQ(ev["type"], "deliverable");
  auto bundle = json::parse(posts[2].Body);
  EXPECT_EQ(bundle["task"]["title"], "result");
  EXPECT_EQ(bundle["deliverable"]["content"], result);
  EXPECT_EQ(json::parse(posts[3].Body)["result"], "bafyev");
}

// A route the token may not use stops the work before the claim; a failure after the claim
// gives the claim back.
TEST(MCPTools, WorkOnChecksBeforeClaimingAndAbandonsOnFailure) {
  struct Case {
    std::string refused_prefix;
    cli::HTTPResponse refusal;
    std::string want_text;
    std::vector<std::string> want_posts;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/protocol/evidence",
            {401, R"({"message":"unauthorized"})"},
            "work-on: evidence: this token may not use /api/protocol/evidence (HTTP 401); "
            "nothing was claimed",
            {}},
           {"/api/tasks/t1/abandon",
            {403, R"({"message":"no"})"},
            "work-on: abandon: this token may not use /api/tasks/t1/abandon (HTTP 403); nothing "
            "was claimed",
            {}},
           {"/api/tasks/t1/bundle",
            {500, R"({"message":"disk full"})"},
            R"(work-on: bundle: HTTP 500: {"message":"disk full"}; the claim was abandoned)",
            {"/api/tasks/t1/claim", "/api/protocol/evidence", "/api/tasks/t1/bundle",
             "/api/tasks/t1/abandon"}},
       }) {
    FakeDaemon d;
    d.answers = {{c.refused_prefix, c.refusal}, {"/", {200, "{}"}}};
    Server s(3998, "tok", d.transport());
    EXPECT_EQ(toolText(s, "velk_task_work_on", {{"id", "t1"}, {"result", "r"}}, true), c.want_text);
    std::vector<std::string> posts;
    for (const auto& r : postsOf(d)) posts.push_back(r.Target);
    EXPECT_EQ(posts, c.want_posts) << c.refused_prefix;
  }
}

// Feeds text through a pipe and collects what the reader reports.
std::vector<std::string> readAll(const std::string& text, size_t max) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread w([&] {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader r(fds[0], max);
  std::vector<std::string> out;
  std::string line;
  for (;;) {
    auto st = r.Next(line);
    if (st == LineReader::kEnd) break;
    out.push_back(st == LineReader::kTooLong ? "<too long>" : line);
  }
  w.join();
  ::close(fds[0]);
  return out;
}

TEST(MCPLineReader, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  std::string big(200000, 'x');
  for (const auto& c : std::vector<Case>{
           {"", {}},
           {"a\nb", {"a", "b"}},
           {"a\r\n\r\nb\n", {"a", "", "b"}},
           {"123456789\n12345678\n", {"<too long>", "12345678"}},
           {"1234567890123\nok", {"<too long>", "ok"}},
           {"12345678901234567890", {"<too long>"}},
           {big + "\nok\n", {"<too long>", "ok"}},
       }) {
    EXPECT_EQ(readAll(c.in, 9), c.want) << c.in.substr(0, 40);
  }
  EXPECT_EQ(readAll(std::string(1000000, 'y') + "\n", kMaxLine).at(0).size(), 1000000u);
}

// Arbitrary lines never crash the server and always get at most one well-formed answer line.
TEST(MCPFraming, ArbitraryLinesFuzz) {
  FakeDaemon d;
  d.answers = {{"/", {200, "\xff\xfe not utf-8"}}};
  Server s(3998, "", d.transport());
  std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velk_status"}})",
      R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", R"({"id":{"a":1e999},"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velk_task_get","arguments":[1]}})"};
  uint32_t x = 7;
  for (int i = 0; i < 3000; i++) {
    std::string line = seeds[i % seeds.size()];
    x = x * 1664525 + 1013904223;
    if (i >= 4) line[(x >> 8) % line.size()] = static_cast<char>(x >> 24);
    std::string out = s.HandleLine(line);
    if (out.empty()) continue;
    ASSERT_EQ(out.back(), '\n');
    ASSERT_EQ(out.find('\n'), out.size() - 1);
    auto j = json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    EXPECT_EQ(j["jsonrpc"], "2.0");
  }
}

}  // namespace
}  // namespace velk::mcp
