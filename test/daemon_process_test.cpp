// The daemon as a process: a temporary data folder, a free api_port, real HTTP on loopback.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "test/daemon_http_client.h"
#include "test/daemon_proc.h"
#include "test/support/process.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(DaemonProcess, TokensDecideWhoPasses) {
  TempDir dir;
  DaemonProc d(dir);
  HTTPReply st = d.Get("/api/status");
  ASSERT_EQ(st.status, 200) << d.Log();
  EXPECT_EQ(st.headers["content-type"], "application/json");
  json s = json::parse(st.body);
  EXPECT_EQ(s["version"], "1.1.15");
  EXPECT_TRUE(s["uptime"].is_string());
  EXPECT_TRUE(s["did"].get<std::string>().starts_with("did:key:z"));
  EXPECT_TRUE(s.contains("cas_size_mb") && s.contains("cas_quota_mb"));
  EXPECT_TRUE(s["peer_id"].get<std::string>().starts_with("12D3KooW"));
  EXPECT_EQ(s["peers"], 0);
  EXPECT_TRUE(s["listen_addrs"].is_array()) << "loopback addresses are not advertised";

  HTTPReply no = d.Get("/api/traces");
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(json::parse(no.body),
            (json{{"message", "unauthorized: missing or invalid API token"},
                  {"suggestion",
                   "Set Authorization: Bearer <token> header with this node's API token or a "
                   "scoped token whose scopes cover this path"}}));
  EXPECT_EQ(no.body.find(d.data()), std::string::npos) << "never where the root token lies";
  EXPECT_NE(no.body.find("\\u003ctoken\\u003e"), std::string::npos);

  const std::string root = d.Root();
  const std::string secret = root.substr(7);
  struct Case {
    std::string auth;
    int want;
  };
  for (const auto& c : std::vector<Case>{{root, 200},
                                         {"Bearer   " + secret + "  ", 200},
                                         {"bearer " + secret, 401},
                                         {"Bearer" + secret, 401},
                                         {"Bearer    ", 401},
                                         {"Bearer " + secret.substr(1), 401},
                                         {"Bearer " + secret + "x", 401}}) {
    EXPECT_EQ(d.Get("/api/traces", c.auth).status, c.want) << c.auth;
  }
  EXPECT_EQ(d.Get("/.well-known/anything").status, 404) << "exempt, then no such route";

  // The default agent token opens only its scopes.
  const std::string agent = d.Agent();
  EXPECT_EQ(d.Get("/api/status", agent).status, 200);
  EXPECT_EQ(d.Get("/api/traces", agent).status, 401);
  EXPECT_EQ(d.Get("/api/tasks/board", agent).status, 200) << "passes";
  EXPECT_EQ(d.Get("/api/tasks", agent).status, 404) << "past the token check: /api/tasks/ covers it";
  EXPECT_EQ(d.Get("/api/tasksx", agent).status, 401);
  // Names it may resolve and register, never unregister or hand over.
  EXPECT_NE(d.Get("/api/ans/resolve?name=nobody-here", agent).status, 401);
  EXPECT_EQ(d.Post("/api/ans/unregister", R"({"name":"x"})", agent).status, 401);
  EXPECT_EQ(d.Post("/api/ans/transfer", R"({"name":"x"})", agent).status, 401);

  // Scoped tokens made through the admin routes.
  HTTPReply made = HTTPDo(d.port(), "POST", "/api/auth/tokens", root,
                          R"({"scopes":["peers"],"note":"p","ttl":"1h"})");
  ASSERT_EQ(made.status, 200) << made.body;
  json tok = json::parse(made.body);
  EXPECT_EQ(tok["scopes"], json::array({"/api/peers/"}));
  const std::string peers = "Bearer " + tok["token"].get<std::string>();
  EXPECT_EQ(d.Get("/api/peers/quality", peers).status, 200);
  EXPECT_EQ(d.Get("/api/peers", peers).status, 200);
  EXPECT_EQ(d.Get("/api/traces", peers).status, 401);

  HTTPReply admin = HTTPDo(d.port(), "POST", "/api/auth/tokens", root, R"({"scopes":["admin"]})");
  const std::string scoped_admin = "Bearer " + json::parse(admin.body)["token"].get<std::string>();
  HTTPReply refused = d.Get("/api/auth/tokens", scoped_admin);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["message"], "admin (root) token required");
  EXPECT_EQ(d.Get("/api/traces", scoped_admin).status, 200);

  for (const auto& [body, msg] : std::vector<std::pair<std::string, std::string>>{
           {R"({"scopes":[]})", "at least one scope is required"},
           {R"({"scopes":[" "]})", "at least one scope is required"},
           {R"({"scopes":["x"],"ttl":"soon"})", "bad ttl: time: invalid duration \"soon\""},
       }) {
    HTTPReply r = HTTPDo(d.port(), "POST", "/api/auth/tokens", root, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body)["message"], msg) << body;
  }
  const std::string id = tok["id"];
  EXPECT_EQ(HTTPDo(d.port(), "DELETE", "/api/auth/tokens/" + id, root).status, 200);
  EXPECT_EQ(HTTPDo(d.port(), "DELETE", "/api/auth/tokens/" + id, root).status, 404);
  EXPECT_EQ(d.Get("/api/peers/quality", peers).status, 401) << "revoked";
  HTTPReply list = d.Get("/api/auth/tokens", root);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body).size(), 2u) << "default agent token and the admin one";
  EXPECT_EQ(d.Log().find(secret), std::string::npos) << "the root token is never logged";
}

// A damaged scoped_tokens.json or peer-journal.json costs only what is damaged: the daemon
// keeps the readable tokens working, keeps the damaged file beside the new one and says so
// with both paths.
TEST(DaemonProcess, DamagedTokenAndJournalFilesKeepWhatCanBeRead) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string root = d.Root(), agent = d.Agent();
  auto make = [&](const std::string& body) {
    HTTPReply r = HTTPDo(d.port(), "POST", "/api/auth/tokens", root, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return "Bearer " + json::parse(r.body)["token"].get<std::string>();
  };
  const std::string peers = make(R"({"scopes":["peers"],"note":"kept"})");
  const std::string lost = make(R"({"scopes":["peers"],"note":"cut"})");
  ASSERT_EQ(d.Get("/api/peers/quality", peers).status, 200);
  ASSERT_EQ(d.Get("/api/peers/quality", lost).status, 200);
  d.Kill();

  // The file is cut inside its last entry (the second token), as a full disk or a crash
  // during a copy would leave it; the journal is overwritten with garbage.
  const std::string tokens = fs::Join(d.data(), "scoped_tokens.json");
  const std::string whole = Slurp(tokens);
  const std::string cut = whole.substr(0, whole.rfind("\"scopes\""));
  fs::WriteFile(tokens, cut, 0600);
  const std::string journal = fs::Join(d.data(), "peer-journal.json");
  fs::WriteFile(journal, "\x7f garbage \x01", 0600);
  const size_t before = d.Log().size();
  d.Spawn(true);

  EXPECT_EQ(d.Get("/api/peers/quality", peers).status, 200) << "a readable token works";
  EXPECT_EQ(d.Agent(), agent) << "the default agent token was read, not minted anew";
  EXPECT_EQ(d.Get("/api/status", agent).status, 200);
  EXPECT_EQ(d.Get("/api/peers/quality", lost).status, 401) << "the cut entry is gone";
  const std::string log = d.Log().substr(before);
  for (const auto& [path, content, tag, kept] :
       std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {tokens, cut, "[daemon]", 2}, {journal, "\x7f garbage \x01", "[journal]", 0}}) {
    std::vector<std::string> aside;
    for (const auto& f : std::filesystem::directory_iterator(d.data())) {
      if (f.path().string().starts_with(path + ".damaged-")) aside.push_back(f.path().string());
    }
    ASSERT_EQ(aside.size(), 1u) << path;
    EXPECT_EQ(Slurp(aside[0]), content);
    EXPECT_NE(log.find(tag + " WARN: " + path + " is damaged ("), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("kept {} readable entries; the damaged file is kept as {}\n",
                                   kept, aside[0])),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find(peers.substr(7)), std::string::npos) << "no token in the log";
  // The readable tokens are back in the file under its name, for the next start.
  HTTPReply list = d.Get("/api/auth/tokens", root);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body).size(), 2u) << list.body;
  d.Kill();
  d.Spawn(true);
  EXPECT_EQ(d.Get("/api/peers/quality", peers).status, 200);
}

TEST(DaemonProcess, RoutingAnswersAndPathHygiene) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string root = d.Root();
  HTTPReply nope = d.Get("/api/nope", root);
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(json::parse(nope.body),
            (json{{"message", "endpoint not found: GET /api/nope"},
                  {"suggestion", "Use GET /api/ to list all available endpoints."}}));
  HTTPReply put = HTTPDo(d.port(), "PUT", "/api/status", "", "x");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers["allow"], "GET, HEAD");
  HTTPReply redirect = d.Get("/api", root);
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/api/");
  HTTPReply head = HTTPDo(d.port(), "HEAD", "/api/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  HTTPReply index = d.Get("/api/", root);
  ASSERT_EQ(index.status, 200);
  json rows = json::parse(index.body);
  ASSERT_GE(rows.size(), 9u);
  EXPECT_EQ(rows[0]["path"], "/api/");
  EXPECT_EQ(rows[3]["path"], "/api/status");
  EXPECT_EQ(rows[3]["description"], "Daemon status, version, identity, peers");
  // Rows list body fields only for routes that take a body; no query route does.
  for (const auto& r : rows) {
    if (r["path"] == "/api/peers/connect" || r["path"] == "/api/cas/put")
      EXPECT_TRUE(r.contains("fields")) << r.dump();
    if (r["method"] == "GET") EXPECT_FALSE(r.contains("fields")) << r.dump();
  }

  HTTPReply skill = d.Get("/api/agent-skill", root);
  EXPECT_EQ(skill.headers["content-type"], "text/markdown; charset=utf-8");
  EXPECT_EQ(skill.headers["cache-control"], "public, max-age=60");
  HTTPReply life = d.Get("/api/lifecycle", root);
  EXPECT_EQ(json::parse(life.body)["states"].size(), 6u);

  // Body cap: 1 MiB is read whole, one byte more is refused and the connection closed.
  HTTPReply exact = HTTPDo(d.port(), "POST", "/api/auth/tokens", root, std::string(1 << 20, ' '));
  EXPECT_EQ(exact.status, 400) << "read whole, then bad JSON";
  HTTPReply over =
      HTTPDo(d.port(), "POST", "/api/auth/tokens", root, std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.headers["connection"], "close");

  // Unclean paths never reach a route behind an exempt prefix.
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  for (const auto& c : std::vector<Case>{{"/api/status/../traces", 301, "/api/traces"},
                                         {"/api/status/%2e%2e/traces", 301, "/api/traces"},
                                         {"/.well-known/../api/traces", 301, "/api/traces"},
                                         {"/api//status", 301, "/api/status"},
                                         {"/api/./traces", 301, "/api/traces"},
                                         {"/api/status%2F..%2Ftraces", 400, ""},
                                         {"/api/status%2f..%2ftraces", 400, ""}}) {
    HTTPReply r = d.Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers["location"], c.location) << c.target;
    EXPECT_EQ(r.body.find("TraceID"), std::string::npos) << c.target;
  }
}

TEST(DaemonProcess, MetricsAndTracesCountAuthorisedRequestsOnly) {
  if (!HaveNode()) GTEST_SKIP() << "no Node binary in test/interop";
  TempDir dir;
  DaemonProc d(dir);
  const std::string root = d.Root();
  for (int i = 0; i < 3; i++) d.Get("/api/status");
  d.Get("/api/traces");  // refused: neither counted nor traced
  d.Get("/api/tasks/one", root);
  d.Get("/api/tasks/two", root);
  d.Get("/nowhere", root);
  d.Get("/api/status?x=\"q\"");

  HTTPReply m = d.Get("/api/metrics", root);
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  std::string file = dir.Join("metrics.txt");
  fs::WriteFile(file, m.body, 0644);
  ProcResult parsed = RunNodeScript("prom_check.mjs", {file});
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << m.body;
  json p = json::parse(parsed.out);
  auto value = [&](const std::string& name, const json& labels) -> std::string {
    for (const auto& s : p["samples"]) {
      if (s["name"] == name && s["labels"] == labels) return s["value"];
    }
    return "(missing)";
  };
  EXPECT_EQ(value("velk_api_requests_total",
                  {{"method", "GET"}, {"path", "/api/status"}, {"status", "200"}}),
            "4");
  EXPECT_EQ(value("velk_api_requests_total",
                  {{"method", "GET"}, {"path", "/api/tasks/{id}"}, {"status", "400"}}),
            "2")
      << "task paths share their pattern's label";
  EXPECT_EQ(value("velk_api_requests_total",
                  {{"method", "GET"}, {"path", "unmatched"}, {"status", "404"}}),
            "1");
  EXPECT_EQ(m.body.find("status=\"401\""), std::string::npos);
  EXPECT_EQ(value("velk_api_latency_ms_count", {{"path", "/api/status"}}), "4");
  for (const char* fam :
       {"velk_gossip_messages_out", "velk_peers_connected", "velk_ans_records",
        "velk_tasks_created_total", "velk_dm_messages_total", "velk_relay_forwards_total"}) {
    EXPECT_NE(m.body.find(std::string("# TYPE ") + fam), std::string::npos) << fam;
  }

  HTTPReply t = d.Get("/api/traces", root);
  ASSERT_EQ(t.status, 200);
  json rows = json::parse(t.body);
  ASSERT_EQ(rows.size(), 8u) << t.body;  // 4 status, 2 tasks, nowhere, metrics
  EXPECT_EQ(rows[0]["Name"], "GET /api/metrics");
  for (size_t i = 1; i < rows.size(); i++) {
    EXPECT_GE(rows[i - 1]["StartTS"].get<std::string>(), rows[i]["StartTS"].get<std::string>());
  }
  for (const auto& r : rows) {
    EXPECT_EQ(r["TraceID"].get<std::string>().size(), 32u);
    EXPECT_EQ(r["SpanID"].get<std::string>().size(), 16u);
    EXPECT_EQ(r["ParentID"], "");
    EXPECT_EQ(r["Kind"], 1);
    EXPECT_TRUE(r["StartTS"].get<std::string>().ends_with("Z"));
    json attrs = json::parse(r["Attrs"].get<std::string>());
    EXPECT_EQ(attrs.size(), 3u);
    EXPECT_EQ(r["Status"], attrs["http.status_code"].get<std::string>() < "400" ? 1 : 2);
    EXPECT_NE(r["Name"], "GET /api/traces") << "the refused request left no row";
  }
  EXPECT_TRUE(t.body.starts_with("[{\"TraceID\":")) << "members in the record's order";
}

TEST(DaemonProcess, ShutdownAnswersLogsAndRemovesThePIDFile) {
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(fs::Exists(d.data() + "/daemon.pid"));
  HTTPReply r = HTTPDo(d.port(), "POST", "/api/shutdown", d.Root());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"status", "shutting down"}}));
  EXPECT_EQ(d.Wait(10s), 0) << d.Log();
  EXPECT_FALSE(fs::Exists(d.data() + "/daemon.pid"));
  const std::string log = d.Log();
  EXPECT_NE(log.find("[daemon] shutting down"), std::string::npos) << log;
  // Start order: node, content store, wire protocols, relay, the banner, then the API.
  std::vector<std::string> steps = {"[p2p] listening on /ip4/127.0.0.1/tcp/",
                                    "[daemon] CAS store initialized at " + d.data() + "/cas/",
                                    "[aip] protocol handlers registered (AITP, ANS, ADP)",
                                    "[relay] AIP relay forwarding enabled",
                                    "[daemon] Velmora 1.1.15  peer=12D3KooW",
                                    "[daemon] REST API on 127.0.0.1:" + std::to_string(d.port())};
  size_t at = 0;
  for (const auto& step : steps) {
    size_t pos = log.find(step);
    ASSERT_NE(pos, std::string::npos) << step << "\n" << log;
    EXPECT_GE(pos, at) << step << "\n" << log;
    at = pos;
  }
  // The banner names 16 characters of the peer ID and 32 of the DID.
  size_t peer = log.find("peer=", at = log.find("[daemon] Velmora")) + 5;
  EXPECT_EQ(log.substr(peer + 16, 7), "  did=d") << log.substr(at, 120);
}

TEST(DaemonProcess, FatalStartStepsStopStartUp) {
  struct Case {
    std::string name;
    nlohmann::json settings;
    bool cas_blocked;
    std::string want;
  };
  for (const auto& c :
       std::vector<Case>{{"listen",
                          {{"listen_addrs", {"not-an-addr"}}},
                          false,
                          "daemon start: start p2p node: invalid listen addr \"not-an-addr\": "},
                         {"cas", json::object(), true, "daemon start: init CAS store: "}}) {
    TempDir dir;
    fs::MkdirAll(dir.Join("data"), 0700);
    if (c.cas_blocked) fs::WriteFile(dir.Join("data/cas"), "not a folder", 0600);
    DaemonProc d(dir, /*wait_ready=*/false, c.settings);
    EXPECT_EQ(d.Wait(20s), 1) << c.name << d.Log();
    EXPECT_NE(d.Log().find(c.want), std::string::npos) << c.name << d.Log();
    EXPECT_FALSE(fs::Exists(d.data() + "/daemon.pid")) << c.name;
  }
}

}  // namespace
}  // namespace velk::testsupport
