// Execution manifests across real daemons on loopback: inline runs over real HTTP with their
// replay report and cancellation, what only the root token may do, runs left by a stopped
// daemon, nodes that run on a peer that allowed this node (and on no other), a hostile js-libp2p
// client of the execution protocol, and manifest tasks from publishing to verification. Run
// inside scripts/netns-run.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/fs.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

json node(const std::string& id, const std::string& intent, json ctx = json::object()) {
  ctx["runtime"] = ctx.value("runtime", "cli");
  return json{{"id", id}, {"intent", intent}, {"execution_context", ctx}};
}

json postJSON(const DaemonProc& d, const std::string& path, const json& body, int want,
              const std::string& token = "") {
  HTTPReply r = d.Post(path, body.dump(), token);
  EXPECT_EQ(r.status, want) << path << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

json getJSON(const DaemonProc& d, const std::string& path) {
  HTTPReply r = d.Get(path, d.Root());
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

// Polls a run until its status is final; the run with its nodes as last read.
json waitFinished(const DaemonProc& d, const std::string& run, std::chrono::seconds limit = 30s) {
  json got;
  WaitUntil(
      [&] {
        got = getJSON(d, "/api/pithcase/runs/" + run);
        const std::string s = got["run"].value("status", "");
        return s == "completed" || s == "failed" || s == "cancelled";
      },
      limit, 100ms);
  return got;
}

json nodeOf(const json& run, const std::string& id) {
  for (const auto& n : run["nodes"]) {
    if (n["node_id"] == id) return n;
  }
  return json();
}

std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

// Whether node processes can be confined here (by Landlock, or as root by private mount
// namespaces); where they cannot, nodes refuse to run at all, and the tests of what they do are
// skipped.
bool confined() {
  return ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >=
             1 ||
         ::geteuid() == 0;  // private mount namespaces instead
}
#define SKIP_UNCONFINED() \
  if (!confined()) GTEST_SKIP() << "node processes cannot be confined here; nodes do not run"

TEST(PithcaseProcess, InlineRunReplayCancelAndRootOnly) {
  SKIP_UNCONFINED();
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  json manifest = {{"name", "pair"},
                   {"nodes", {node("a", "echo hi"), node("b", "cat")}},
                   {"edges", {{{"from", "a"}, {"to", "b"}, {"type", "data"}}}}};
  json started = postJSON(a, "/api/pithcase/inline", {{"manifest", manifest}}, 202);
  EXPECT_EQ(started["nodes"], 2);
  EXPECT_EQ(started["layers"], 2);
  EXPECT_EQ(started["status"], "pending");
  const std::string run = started["run_id"];
  json done = waitFinished(a, run);
  ASSERT_EQ(done["run"]["status"], "completed") << done.dump() << a.Log();
  EXPECT_EQ(done["run"]["spent"], 2);
  EXPECT_EQ(done["run"]["current_layer"], 2);
  json na = nodeOf(done, "a"), nb = nodeOf(done, "b");
  EXPECT_EQ(json::parse(na["output_json"].get<std::string>())["stdout"], "hi\n");
  EXPECT_TRUE(json::parse(nb["input_json"].get<std::string>()).contains("from_a"));

  json replay = getJSON(a, "/api/pithcase/runs/" + run + "/replay");
  EXPECT_EQ(replay["manifest"], "pair");
  EXPECT_EQ(replay["layers"], json::parse(R"([["a"],["b"]])"));
  ASSERT_EQ(replay["node_results"].size(), 2u);
  for (const auto& r : replay["node_results"]) {
    EXPECT_EQ(r["capsule"]["replay_modes"], json::array({"trace"}));
    EXPECT_EQ(r["capsule"]["tool_versions"], (json{{"velk", "1.1.15"}}));
    ProcResult sum = RunProcess({"/usr/bin/sha256sum"}, r["input"].get<std::string>());
    EXPECT_EQ(r["capsule"]["env_hash"], sum.out.substr(0, 16)) << r["input"];
  }
  HTTPReply cancel = a.Post("/api/pithcase/runs/" + run + "/cancel", "");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(json::parse(cancel.body)["message"], "pithcase: run already completed or failed");

  // A cancel in layer 0 holds: the process dies, layer 1 never starts.
  json three = {{"nodes", {node("s", "sleep 30"), node("t", "echo t"), node("u", "echo u")}},
                {"edges", {{{"from", "s"}, {"to", "t"}}, {{"from", "t"}, {"to", "u"}}}}};
  const std::string slow =
      postJSON(a, "/api/pithcase/inline", {{"manifest", three}}, 202)["run_id"];
  ASSERT_TRUE(WaitUntil(
      [&] { return !nodeOf(getJSON(a, "/api/pithcase/runs/" + slow), "s").is_null(); }, 10s));
  EXPECT_EQ(postJSON(a, "/api/pithcase/runs/" + slow + "/cancel", json::object(), 200)["status"],
            "cancelled");
  ASSERT_TRUE(WaitUntil(
      [&] { return nodeOf(getJSON(a, "/api/pithcase/runs/" + slow), "s")["status"] == "failed"; },
      10s))
      << "the cancelled node's process was not killed";
  json after = getJSON(a, "/api/pithcase/runs/" + slow);
  EXPECT_EQ(after["run"]["status"], "cancelled");
  EXPECT_TRUE(nodeOf(after, "t").is_null());
  json cancelled = getJSON(a, "/api/pithcase/runs?status=cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["id"], slow);

  // The routes' refusals, and what tokens other than the root token get.
  struct Case {
    std::string path, body, token;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/pithcase/inline", R"({"manifest":{"nodes":[]}})", "", 400,
            "pithcase: manifest has no nodes"},
           {"/api/pithcase/manifests", "{", "", 400, ""},
           {"/api/pithcase/run", R"({"manifest_id":"zz"})", "", 404,
            "pithcase: manifest not found"},
           {"/api/pithcase/run", R"({"manifest_id":"0badcafe-0000-4000-8000-000000000001"})", "",
            404, "manifest not found"},
           {"/api/pithcase/inline", manifest.dump(), a.Agent(), 401, ""},
           {"/api/tasks/pithcase", R"({"title":"x","reward":100})", a.Agent(), 403,
            "admin (root) token required"},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    HTTPReply r = a.Post(c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) EXPECT_EQ(json::parse(r.body)["message"], c.message);
  }
}

TEST(PithcaseProcess, RunsLeftByAStoppedDaemonFailAtTheNextStart) {
  SKIP_UNCONFINED();
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  json m = {{"nodes", {node("long", "sleep 60")}}};
  const std::string run = postJSON(a, "/api/pithcase/inline", {{"manifest", m}}, 202)["run_id"];
  ASSERT_TRUE(WaitUntil(
      [&] { return !nodeOf(getJSON(a, "/api/pithcase/runs/" + run), "long").is_null(); }, 10s));
  a.Kill();
  // A scoped token that covers the routes, for the second start.
  fs::WriteFile(
      fs::Join(a.data(), "scoped_tokens.json"),
      json::array(
          {{{"id", "t1"}, {"token", "scoped-secret-token"}, {"scopes", {"/api/pithcase/"}}}})
          .dump(),
      0600);
  a.Spawn(true);
  json got = getJSON(a, "/api/pithcase/runs/" + run);
  EXPECT_EQ(got["run"]["status"], "failed") << a.Log();
  EXPECT_NE(nodeOf(got, "long").value("error", "").find("daemon stopped"), std::string::npos)
      << got.dump();
  EXPECT_TRUE(a.WaitLog("was left running by a stopped daemon; marked failed", 5s));
  EXPECT_FALSE(fs::Exists(fs::Join(a.data(), "pithcase/scratch/" + run)));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/pithcase/inline"}, {"GET", "/api/pithcase/runs"}}) {
    HTTPReply r = HTTPDo(a.port(), method, path, "Bearer scoped-secret-token",
                         method == "POST" ? json{{"manifest", m}}.dump() : "");
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
  }

  // A daemon that stops while a node runs stops at once: the node's process goes with it, and
  // its run is failed at the next start too.
  const std::string second = postJSON(a, "/api/pithcase/inline", {{"manifest", m}}, 202)["run_id"];
  ASSERT_TRUE(WaitUntil(
      [&] { return !nodeOf(getJSON(a, "/api/pithcase/runs/" + second), "long").is_null(); }, 10s));
  EXPECT_EQ(a.Post("/api/shutdown", "").status, 200);
  EXPECT_NE(a.Wait(20s), -1) << "the daemon waited for its node";
  a.Spawn(true);
  EXPECT_EQ(getJSON(a, "/api/pithcase/runs/" + second)["run"]["status"], "failed") << a.Log();
}

TEST(PithcaseProcess, EndlessOutputFailsWhileTheDaemonStaysFlat) {
  SKIP_UNCONFINED();
  SmallQuarantine quarantine;
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  const long before = ProcStatusKB(a.pid(), "VmRSS");
  json m = {{"nodes", {node("flood", "yes", {{"timeout", 60}})}}};
  const std::string run = postJSON(a, "/api/pithcase/inline", {{"manifest", m}}, 202)["run_id"];
  json done = waitFinished(a, run, 60s);
  ASSERT_EQ(done["run"]["status"], "failed") << done.dump();
  EXPECT_NE(nodeOf(done, "flood").value("error", "").find("output limit exceeded"),
            std::string::npos);
  EXPECT_LT(ProcStatusKB(a.pid(), "VmRSS") - before, 32 * 1024)
      << "kB the daemon grew by while a node wrote 64 MiB";
}

// A and B, B allowing A to run nodes on it (and A allowing nobody).
struct Pair {
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  std::string pa = peerOf(a);
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}, {"pithcase_exec_peers", {pa}}},
               "b"};
  std::string pb = peerOf(b);
  Pair() {
    EXPECT_TRUE(b.WaitLog("[pithcase] P2P execution protocol registered", 10s)) << b.Log();
    EXPECT_TRUE(WaitUntil(
        [&] {
          const json peers = a.GetJSON("/api/peers");
          for (const auto& p : peers["peers"]) {
            if (p["peer_id"] == pb) return true;
          }
          return false;
        },
        20s));
  }
};

TEST(PithcaseNet, NodesRunOnlyOnAPeerThatAllowedThisNode) {
  SKIP_UNCONFINED();
  Pair p;
  json m = {{"nodes", {node("far", "echo ok", {{"peer_id", p.pb}})}}};
  std::string run = postJSON(p.a, "/api/pithcase/inline", {{"manifest", m}}, 202)["run_id"];
  json done = waitFinished(p.a, run, 60s);
  ASSERT_EQ(done["run"]["status"], "completed") << done.dump() << p.a.Log() << p.b.Log();
  EXPECT_EQ(json::parse(nodeOf(done, "far")["output_json"].get<std::string>())["stdout"], "ok\n");
  EXPECT_TRUE(p.b.WaitLog("[pithcase] exec request: node=far intent=\"echo ok\" from=" + p.pa, 5s));

  // The other way nothing runs: A's owner allowed nobody.
  json back = {{"nodes", {node("near", "echo no", {{"peer_id", p.pa}})}}};
  run = postJSON(p.b, "/api/pithcase/inline", {{"manifest", back}}, 202)["run_id"];
  done = waitFinished(p.b, run, 60s);
  EXPECT_EQ(done["run"]["status"], "failed");
  EXPECT_NE(nodeOf(done, "near").value("error", "").find("is not allowed to execute on this node"),
            std::string::npos)
      << done.dump();
  EXPECT_EQ(p.a.CountLog("[pithcase] exec request:"), 0);

  // A stopped peer: three attempts, 2 s and 4 s apart, and no running it here instead.
  p.b.Kill();
  run = postJSON(p.a, "/api/pithcase/inline", {{"manifest", m}}, 202)["run_id"];
  const auto start = std::chrono::steady_clock::now();
  done = waitFinished(p.a, run, 90s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(done["run"]["status"], "failed");
  EXPECT_EQ(nodeOf(done, "far")["error"], "remote dispatch failed after 3 attempts");
}

std::string frameHex(const std::string& body) {
  std::string f;
  const uint32_t n = static_cast<uint32_t>(body.size());
  f += static_cast<char>(n >> 24);
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += body;
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : f) {
    out += h[c >> 4];
    out += h[c & 0xf];
  }
  return out;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(PithcaseNet, AHostileClientRunsNothing) {
  SKIP_UNCONFINED();
  velktest::JsonPeer js("pithcase_client.mjs");
  ASSERT_TRUE(js.Started() && js.ready.is_object()) << "js peer did not start";
  const std::string jp = js.ready["peer"];
  TempDir dir;
  DaemonProc b(dir, true, json{{"pithcase_exec_peers", {jp}}}, "b");
  ASSERT_TRUE(b.WaitLog("[pithcase] P2P execution protocol registered", 10s)) << b.Log();
  const std::string addr = b.P2PAddr();
  auto request = [&](const std::string& sender, int64_t timeout) {
    json ctx = {{"runtime", "cli"}};
    if (timeout) ctx["timeout"] = timeout;
    return json{{"run_id", "r"},      {"node_id", "evil"},        {"intent", "echo ran"},
                {"input_json", "{}"}, {"execution_context", ctx}, {"sender", sender}}
        .dump();
  };
  struct Case {
    std::string name, hex, error;  // error empty: no answer at all
  };
  const std::string other = peerOf(b);
  for (const auto& c : std::vector<Case>{
           {"another sender", frameHex(request(other, 5)), "is not the peer of this stream"},
           {"a 10^6-s timeout", frameHex(request(jp, 1000000)), "does not fit this peer's"},
           {"a 5-MiB frame", "00500000" + std::string(64, 'a'), ""},
           {"not JSON", frameHex("{nope"), ""},
       }) {
    SCOPED_TRACE(c.name);
    json r = js.Ask({{"cmd", "exchange"},
                     {"addr", addr},
                     {"proto", "/velk/pithcase-exec/1.0.0"},
                     {"hex", c.hex}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const std::string reply = unhex(r.value("hex", ""));
    if (c.error.empty()) {
      EXPECT_TRUE(reply.empty()) << reply;
      continue;
    }
    ASSERT_GT(reply.size(), 4u);
    json answer = json::parse(reply.substr(4));
    EXPECT_FALSE(answer["success"].get<bool>());
    EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << answer.dump();
  }
  EXPECT_TRUE(b.WaitLog("[pithcase] bad exec request from " + jp, 5s)) << b.Log();
  EXPECT_EQ(b.CountLog("[pithcase] exec request:"), 0) << b.Log();

  // The same client with a request that keeps the rules runs, as the control of the above.
  json r = js.Ask({{"cmd", "exchange"},
                   {"addr", addr},
                   {"proto", "/velk/pithcase-exec/1.0.0"},
                   {"hex", frameHex(request(jp, 5))}});
  const std::string reply = unhex(r.value("hex", ""));
  ASSERT_GT(reply.size(), 4u) << r.dump() << b.Log();
  json answer = json::parse(reply.substr(4));
  EXPECT_TRUE(answer["success"].get<bool>()) << answer.dump();
  EXPECT_EQ(json::parse(answer["output_json"].get<std::string>())["stdout"], "ran\n");
}

// Adds (or drops) a trigger that fails every manifest save in the database of d, as a disk
// that refuses the write would.
void failManifestSaves(const DaemonProc& d, bool on) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(fs::Join(d.data(), "velk.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  const char* sql = on ? "CREATE TRIGGER fail_manifest BEFORE INSERT ON pithcase_manifests "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END"
                       : "DROP TRIGGER fail_manifest";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::string waitState(const DaemonProc& d, const std::string& id, const std::string& want) {
  std::string got;
  WaitUntil(
      [&] {
        HTTPReply r = d.Get("/api/tasks/" + id, d.Root());
        got = r.status == 200 ? json::parse(r.body).value("state", "") : "";
        return got == want;
      },
      30s, 100ms);
  return got;
}

TEST(PithcaseNet, ManifestTaskFromPublishToVerify) {
  SKIP_UNCONFINED();
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  ASSERT_TRUE(b.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << b.Log();
  Settle(3s);  // let the gossip meshes form
  const std::string did_a = a.GetJSON("/api/status")["did"];
  json manifest = {{"name", "job"},
                   {"nodes", {node("a", "echo hi"), node("b", "cat")}},
                   {"edges", {{{"from", "a"}, {"to", "b"}}}},
                   {"layers", json::parse(R"([["b","a"]])")}};
  EXPECT_EQ(a.Post("/api/tasks/pithcase",
                   json{{"title", "t"}, {"reward", 0}, {"manifest", manifest}}.dump())
                .status,
            400);
  auto balance = [&] { return a.GetJSON("/api/credits/balance?did=" + did_a)["shell_balance"]; };
  const json funds = balance();

  // A failed save leaves no task and the escrow where it was.
  failManifestSaves(a, true);
  HTTPReply failed = a.Post("/api/tasks/pithcase",
                            json{{"title", "t"}, {"reward", 100}, {"manifest", manifest}}.dump());
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(json::parse(failed.body)["message"].get<std::string>().rfind("save manifest: ", 0), 0u);
  EXPECT_EQ(a.Get("/api/tasks/board", a.Root()).headers["x-total-count"], "0");
  EXPECT_EQ(balance(), funds);
  failManifestSaves(a, false);

  json created = postJSON(a, "/api/tasks/pithcase",
                          {{"title", "job"}, {"reward", 100}, {"manifest", manifest}}, 201);
  EXPECT_EQ(created["layers"], 2) << "the layers sent are recomputed";
  const std::string id = created["task"]["id"], mid = created["manifest_id"];
  std::string seen;
  for (int i = 0; i < 8 && seen != "created"; ++i) {
    seen = waitState(b, id, "created");
    if (seen != "created") a.Post("/api/tasks/" + id + "/sync", "");
  }
  ASSERT_EQ(seen, "created") << b.Log();

  // A claim runs nothing and says how to run it.
  json claim = postJSON(b, "/api/tasks/" + id + "/claim", json::object(), 200);
  EXPECT_FALSE(claim.contains("run_id"));
  EXPECT_FALSE(claim.contains("auto_exec"));
  EXPECT_TRUE(b.WaitLog("carries manifest " + mid, 5s)) << b.Log();
  EXPECT_TRUE(getJSON(b, "/api/pithcase/runs").empty());

  // The owner runs it for the task and submits with the run.
  json started = postJSON(b, "/api/pithcase/run", {{"task_id", id}}, 202);
  const std::string run = started["run_id"];
  EXPECT_EQ(started["manifest_id"], mid);
  ASSERT_EQ(waitFinished(b, run)["run"]["status"], "completed") << b.Log();
  postJSON(b, "/api/tasks/" + id + "/bundle",
           {{"task", {{"title", "job"}}}, {"deliverable", {{"content", "done"}}}}, 200);
  postJSON(b, "/api/tasks/" + id + "/submit", {{"result", "done"}, {"run_id", run}}, 200);
  ASSERT_EQ(waitState(a, id, "submitted"), "submitted") << a.Log();
  json on_a = getJSON(a, "/api/tasks/" + id + "/verify");
  EXPECT_EQ(on_a["source"], "embedded_evidence") << on_a.dump();
  EXPECT_EQ(on_a["evidence_coverage"], "2/2");
  EXPECT_EQ(on_a["verified"], true);
  EXPECT_EQ(on_a["run_id"], run);
  json on_b = getJSON(b, "/api/tasks/" + id + "/verify");
  EXPECT_EQ(on_b["source"], "local_run");
  EXPECT_EQ(on_b["evidence_coverage"], "2/2");

  // A stored manifest that no longer matches the task's copy is not run for the task.
  json changed = manifest;
  changed["id"] = mid;
  changed["nodes"][0]["intent"] = "echo changed";
  postJSON(b, "/api/pithcase/manifests", changed, 201);
  HTTPReply refused = b.Post("/api/pithcase/run", json{{"task_id", id}}.dump());
  EXPECT_EQ(refused.status, 409) << refused.body;
}

}  // namespace
}  // namespace velk::testsupport
