// Wake-up triggers across processes: a daemon wakes the fake agent runtime of test/triggers
// over real HTTP on loopback, through every kind of answer a runtime can give; two daemons carry
// an encrypted direct message and a task from one node to the other node's runtime.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "test/daemon_proc.h"
#include "test/support/time_scale.h"
#include "test/triggers/fake_runtime.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

json createBinding(const DaemonProc& d, const json& body) {
  HTTPReply r = d.Post("/api/trigger/bindings", body.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}

std::string newTask(const DaemonProc& d, const std::string& title) {
  HTTPReply r = d.Post("/api/tasks", json{{"title", title}, {"reward", 100}}.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("id", "") : "";
}

json history(const DaemonProc& d, const std::string& query) {
  return d.GetJSON("/api/trigger/history?" + query);
}

// Waits for the dispatch row of the binding's latest wake-up of the task.
json dispatchRow(const DaemonProc& d, const std::string& binding, const std::string& task) {
  json row;
  WaitUntil(
      [&] {
        for (const auto& r : history(d, "binding=" + binding)) {
          if (r.value("task_id", "") == task && r["layer"] == "dispatch") {
            row = r;
            return true;
          }
        }
        return false;
      },
      15s, 100ms);
  return row;
}

TEST(TriggersProcess, WakeUpsToAFakeRuntime) {
  FakeRuntime rt, other;
  ASSERT_GT(rt.port(), 0);
  ASSERT_GT(other.port(), 0);
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] watcher service started", 20s)) << d.Log();
  const json any{{"min_score", {{"task.created", 0}}}};
  json b = createBinding(d, {{"name", "h"},
                             {"backend", "hermes"},
                             {"endpoint", rt.URL()},
                             {"token", "rt-token-secret"},
                             {"policy", any},
                             {"config", {{"ack_budget_ms", 500}}}});
  ASSERT_TRUE(b.contains("session_token"));
  EXPECT_FALSE(b.contains("token"));
  createBinding(
      d, {{"name", "other"}, {"backend", "openclaw"}, {"endpoint", other.URL()}, {"policy", any}});

  // One task, one wake-up with the payload's members in their order.
  const std::string t1 = newTask(d, "first task");
  ASSERT_TRUE(WaitUntil([&] { return rt.Wakes().size() == 1; }, 15s)) << d.Log();
  json w = rt.Wakes()[0];
  ojson body = ojson::parse(w["body"].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  const std::vector<std::string> want{"idempotency_key", "event_class", "title",   "body",
                                      "action_hint",     "deep_link",   "task_id", "peer_did",
                                      "sent_at"};
  EXPECT_EQ(keys, want) << body.dump();
  EXPECT_EQ(body["event_class"], "task.created");
  EXPECT_EQ(body["deep_link"], "velk://tasks/" + t1);
  EXPECT_EQ(w["headers"]["Idempotency-Key"], body["idempotency_key"]);
  EXPECT_EQ(w["headers"]["Authorization"], "Bearer rt-token-secret");
  json dispatched = dispatchRow(d, "h", t1);
  EXPECT_EQ(dispatched["outcome"], "dispatched");
  json rows = history(d, "binding=h");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0]["layer"], "dispatch");
  EXPECT_EQ(rows[1]["layer"], "wake");
  EXPECT_EQ(rows[1]["outcome"], "wake_decided");

  struct Step {
    json mode;
    std::string outcome, reason;  // reason: a prefix, when not empty
  };
  for (const auto& s : std::vector<Step>{
           {{{"wake", "empty"}}, "dispatched", ""},
           {{{"wake", "refuse"}}, "dispatch_failed", "busy with another task"},
           {{{"wake", "401"}}, "dispatch_failed", "agentbackend: unauthorized"},
           {{{"wake", "500"}}, "dispatch_failed", "agentbackend: backend unreachable: status 500"},
           {{{"wake", "slow"}, {"delay_ms", 3000}}, "dispatch_failed", ""},
       }) {
    rt.Mode(s.mode);
    const std::string id = newTask(d, "task in mode " + s.mode.dump());
    json row = dispatchRow(d, "h", id);
    EXPECT_EQ(row["outcome"], s.outcome) << s.mode.dump() << row.dump();
    const std::string reason = row.value("reason", "");
    if (!s.reason.empty()) {
      EXPECT_EQ(reason.rfind(s.reason, 0), 0u) << reason;
    }
    if (s.mode["wake"] == "500") {
      EXPECT_EQ(reason.size(), 199u + 3) << "199 bytes and the ellipsis";
      EXPECT_EQ(reason.substr(199), "…");
    }
    if (s.mode["wake"] == "slow") {
      EXPECT_GE(row["latency_ms"].get<int>(), 400);
      EXPECT_LT(row["latency_ms"].get<int>(), 2900) << "cut off at the budget";
      // The other binding was woken for the same event, on time.
      json o = dispatchRow(d, "other", id);
      EXPECT_EQ(o["outcome"], "dispatched");
      EXPECT_LT(o["latency_ms"].get<int>(), 2000);
    }
    if (s.mode["wake"] == "refuse") {
      // Not held back: the same event would be tried again.
      json dry = json::parse(
          d.Post("/api/trigger/dry-run", json{{"class", "task.created"},
                                              {"task_id", id},
                                              {"title", "task in mode " + s.mode.dump()},
                                              {"snippet", ""},
                                              {"peer_did", d.GetJSON("/api/status")["did"]}}
                                             .dump())
              .body);
      for (const auto& r : dry) {
        if (r["binding"] == "h") {
          EXPECT_EQ(r["decision"]["outcome"], "wake_decided") << dry.dump();
        }
      }
    }
    if (s.mode["wake"] == "401") {
      rt.Mode({{"health", 401}});
      json h = json::parse(d.Post("/api/trigger/bindings/h/health", "").body);
      EXPECT_EQ(h["healthy"], false);
      json st = d.GetJSON("/api/trigger/status");
      for (const auto& x : st["bindings"]) {
        if (x["name"] == "h") {
          EXPECT_EQ(x["session_state"], "stale");
        }
      }
      rt.Mode({{"health", 200}});
    }
  }
  // No answer and no log line holds the runtime token.
  EXPECT_EQ(d.Log().find("rt-token-secret"), std::string::npos);
  EXPECT_EQ(d.Get("/api/trigger/status", d.Root()).body.find("rt-token-secret"), std::string::npos);
}

TEST(TriggersProcess, ABadRowIsSkippedAtStart) {
  FakeRuntime rt;
  TempDir dir;
  std::string data;
  {
    DaemonProc d(dir);
    data = d.data();
    createBinding(d, {{"name", "good"},
                      {"backend", "hermes"},
                      {"endpoint", rt.URL()},
                      {"policy", {{"min_score", {{"task.created", 0}}}}}});
    createBinding(d, {{"name", "off"}, {"backend", "noop"}});
    d.Kill();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data + "/velk.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO agent_bindings (name, backend) VALUES ('broken', 'nope');"
                         "UPDATE agent_bindings SET enabled = 0 WHERE name = 'off';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] binding broken skipped", 20s)) << d.Log();
  ASSERT_TRUE(d.WaitLog("[trigger] watcher service started", 20s)) << d.Log();
  json dry = json::parse(d.Post("/api/trigger/dry-run", R"({"class":"task.created"})").body);
  ASSERT_EQ(dry.size(), 2u) << dry.dump();
  for (const auto& r : dry) {
    if (r["binding"] == "off") {
      EXPECT_EQ(r["skipped"], "binding disabled");
    }
  }
  const std::string id = newTask(d, "after restart");
  EXPECT_EQ(dispatchRow(d, "good", id)["outcome"], "dispatched") << d.Log();
}

bool connected(const DaemonProc& a, const DaemonProc& b) {
  const std::string id = b.GetJSON("/api/status")["peer_id"];
  HTTPReply r = a.Get("/api/peers", a.Root());
  return r.status == 200 && r.body.find(id) != std::string::npos;
}

TEST(TriggersProcess, TwoDaemonsDirectMessageAndTask) {
  FakeRuntime rt;
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  ASSERT_TRUE(WaitUntil([&] { return connected(a, b); }, 30s)) << a.Log();
  const std::string da = a.GetJSON("/api/status")["did"], db = b.GetJSON("/api/status")["did"];
  createBinding(a, {{"name", "local"},
                    {"backend", "hermes"},
                    {"endpoint", rt.URL()},
                    {"policy", {{"min_score", {{"task.created", 0}}}}}});

  HTTPReply sent = b.Post("/api/dm/send-plaintext",
                          json{{"to", da}, {"message", "meet at noon, bring the logs"}}.dump());
  ASSERT_EQ(sent.status / 100, 2) << sent.body;
  json dm;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& w : rt.Wakes()) {
          json p = json::parse(w["body"].get<std::string>());
          if (p["event_class"] == "dm.received") {
            dm = p;
            return true;
          }
        }
        return false;
      },
      30s))
      << a.Log();
  EXPECT_EQ(dm["peer_did"], db);
  EXPECT_EQ(dm["body"], "meet at noon, bring the logs") << "a runtime on this machine reads it";
  EXPECT_EQ(dm["action_hint"], "reply DM");

  ASSERT_TRUE(b.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << b.Log();
  Settle(3s);  // the gossip mesh forms over a few heartbeats
  std::string title;
  for (int i = 0; i < 50; i++) title += "日本語";  // 450 bytes of three-byte characters
  const std::string id = newTask(b, title);
  ASSERT_FALSE(id.empty());
  bool seen = false;
  for (int round = 0; round < 4 && !seen; round++) {
    if (round > 0) b.Post("/api/tasks/" + id + "/sync", "");
    seen = WaitUntil(
        [&] {
          for (const auto& w : rt.Wakes()) {
            json p = json::parse(w["body"].get<std::string>(), nullptr, false);
            if (p.is_object() && p.value("task_id", "") == id) return true;
          }
          return false;
        },
        8s, 100ms);
  }
  ASSERT_TRUE(seen) << a.Log();
  for (const auto& w : rt.Wakes()) {
    json p = json::parse(w["body"].get<std::string>(), nullptr, false);
    ASSERT_FALSE(p.is_discarded()) << "valid UTF-8 JSON";
    if (p.value("task_id", "") != id) continue;
    const std::string t = p["title"];
    EXPECT_LE(t.size(), 120u);
    EXPECT_EQ(t.substr(t.size() - 3), "…");
    EXPECT_EQ(t.substr(0, 9), "日本語");
    EXPECT_EQ(p["peer_did"], db);
  }
}

}  // namespace
}  // namespace velk::testsupport
