// Exec bindings and timer events on a real daemon: only the root token registers a shell
// binding, the timer clocks announce themselves at start, and a tick wakes an exec binding
// whose command writes what it was given. Scan and autobind against a runtime mock on loopback.
// Cards meet bindings: auto-claim races, exec runs the watchdog sees, and the session-end hook
// script installed by `velk trigger bind --hermes-hooks`, read back from the database.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "test/daemon_proc.h"
#include "test/support/mock_openai.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string sql(const DaemonProc& d, const std::string& query) {
  ProcResult r =
      RunProcess({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", d.data() + "/velk.db", query});
  return r.out + r.err;
}

std::string didOf(const DaemonProc& d) { return d.GetJSON("/api/status")["did"]; }

std::string newCard(const DaemonProc& d, const std::string& board, const std::string& title) {
  HTTPReply r = d.Post("/api/board/" + board + "/cards", json{{"title", title}}.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("id", "") : "";
}

// Waits for the dispatch row of the binding's wake-up about the task: the connector, its run
// hooks included, has returned by then.
bool dispatched(const DaemonProc& d, const std::string& binding, const std::string& task) {
  return WaitUntil(
      [&] {
        for (const auto& r : d.GetJSON("/api/trigger/history?binding=" + binding)) {
          if (r.value("task_id", "") == task && r.value("layer", "") == "dispatch") return true;
        }
        return false;
      },
      Scaled(30s), 100ms);
}

TEST(TriggersProcess, ExecBindingsAndTimerTicks) {
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] K169 timer events online: tick.1min, tick.5min", 20s))
      << d.Log();
  TempDir out("velk-tick");
  const std::string file = out.Join("ticks");
  const json exec = {{"name", "ticker"},
                     {"backend", "exec"},
                     {"endpoint", "printf '%s\\n' {{.IdempotencyKey}} >> '" + file + "'"},
                     {"policy", {{"min_score", {{"tick.1min", 0}, {"tick.5min", 0}}}}}};
  HTTPReply scoped = d.Post("/api/trigger/bindings", exec.dump(), d.Agent());
  EXPECT_EQ(scoped.status, 403) << scoped.body;
  HTTPReply root = d.Post("/api/trigger/bindings", exec.dump());
  ASSERT_EQ(root.status, 200) << root.body;
  // A scoped token still registers other kinds.
  EXPECT_EQ(
      d.Post("/api/trigger/bindings", json{{"name", "n"}, {"backend", "noop"}}.dump(), d.Agent())
          .status,
      200);
  // The first minute tick comes one minute after start.
  ASSERT_TRUE(WaitUntil([&] { return readAll(file).find("tick.1min:") != std::string::npos; },
                        Scaled(75s), 500ms))
      << d.Log();
  std::string key = readAll(file);
  key = key.substr(key.find("tick.1min:"));
  key = key.substr(0, key.find('\n'));
  const std::string secs = key.substr(std::string("tick.1min:").size());
  EXPECT_FALSE(secs.empty());
  EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << key;
}

TEST(TriggersProcess, ScanAndAutobindThroughTheDaemon) {
  MockOpenAI model;
  model.Set("/v1/models", {.body = R"({"data":[{"id":"m-1"}]})"});
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] watcher service started", 20s)) << d.Log();
  HTTPReply scan =
      d.Post("/api/trigger/scan", json{{"endpoints", {model.URL()}}, {"token", "t"}}.dump());
  ASSERT_EQ(scan.status, 200) << scan.body;
  json r = json::parse(scan.body);
  EXPECT_EQ(r[0]["models"], json::array({"m-1"}));
  HTTPReply bind =
      d.Post("/api/trigger/autobind", json{{"endpoint", model.URL()}, {"prefer", "chat"}}.dump());
  ASSERT_EQ(bind.status, 200) << bind.body;
  json b = json::parse(bind.body);
  EXPECT_EQ(b["binding"]["backend"], "openai_chat");
  EXPECT_EQ(b["binding"]["config"]["model"], "m-1");
  HTTPReply none = d.Post("/api/trigger/autobind", "");
  EXPECT_EQ(none.status, 400);
}

// Two auto-claim bindings see one ready card: the column move lets exactly one claim it, and
// only that one wakes.
TEST(TriggersProcess, TwoAutoClaimBindingsAndOneCard) {
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] watcher service started", 20s)) << d.Log();
  const std::string did = didOf(d);
  TempDir out("velk-claim");
  const std::string file = out.Join("woken");
  for (const std::string name : {"alpha", "beta"}) {
    HTTPReply r = d.Post("/api/trigger/bindings",
                         json{{"name", name},
                              {"backend", "exec"},
                              {"endpoint", "printf '%s\\n' " + name + " >> '" + file + "'"},
                              {"policy", {{"min_score", {{"card.created", 0}}}}},
                              {"config", {{"claim_filter", {{"auto_claim", true}}}}}}
                             .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(d.Post("/api/board", json{{"id", "b1"}, {"name", "One"}}.dump()).status, 201);
  const std::string card = newCard(d, "b1", "pick me");
  ASSERT_TRUE(WaitUntil([&] { return !readAll(file).empty(); }, Scaled(20s), 100ms)) << d.Log();
  json c = d.GetJSON("/api/cards/" + card);
  EXPECT_EQ(c["column_key"], "in_progress");
  EXPECT_EQ(c["claimant"], did);
  // Stopped, the daemon has settled both bindings' decisions.
  ::kill(d.pid(), SIGTERM);
  EXPECT_GE(d.Wait(20s), 0);
  const std::string woken = readAll(file);
  ASSERT_TRUE(woken == "alpha\n" || woken == "beta\n") << woken;
  const std::string winner = woken.substr(0, woken.size() - 1);
  EXPECT_EQ(sql(d, "SELECT count(*) FROM task_events WHERE task_id = '" + card +
                       "' AND kind = 'card.moved' AND payload LIKE '%k166 auto-claim binding=" +
                       winner + "%'"),
            "1\n");
  EXPECT_EQ(sql(d, "SELECT count(*) FROM task_events WHERE task_id = '" + card +
                       "' AND kind = 'card.moved'"),
            "1\n");
  EXPECT_EQ(d.CountLog("[trigger] gate: binding="), 1) << d.Log();
}

// Exec wake-ups about a card the node holds are runs: one that exits 0 while the card stays in
// progress is a failure two seconds later, one that submits first is not, a crash is one at
// once, and a wake-up about a marketplace task opens no run.
TEST(TriggersProcess, ExecWakeUpsAboutCardsAreRuns) {
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] watcher service started", 20s)) << d.Log();
  const std::string did = didOf(d);
  const std::string token = d.Root().substr(std::string("Bearer ").size());
  const std::string submit =
      "curl -s -o /dev/null -X POST -H 'Authorization: Bearer " + token +
      "' -d '{\"result\":\"done\"}' http://127.0.0.1:" + std::to_string(d.port()) +
      "/api/cards/{{.TaskID}}/submit";
  // The cards are made before the bindings: a binding busy with one event skips the next, so
  // each binding meets one event at a time below.
  ASSERT_EQ(d.Post("/api/board", json{{"id", "b1"}, {"name", "One"}}.dump()).status, 201);
  std::map<std::string, std::string> cards;
  for (const std::string name : {"silent", "submits", "crashes"})
    cards[name] = newCard(d, "b1", name);
  // Each binding wakes for its own card; marketplace tasks never pass the card bindings.
  for (const auto& [name, command] : std::vector<std::pair<std::string, std::string>>{
           {"silent", "exit 0"}, {"submits", submit}, {"crashes", "exit 3"}}) {
    HTTPReply r = d.Post(
        "/api/trigger/bindings",
        json{{"name", name},
             {"backend", "exec"},
             {"agent_did", did},
             {"endpoint", command},
             {"policy", {{"min_score", {{"card.assigned", 0}, {"task.created", 2}}}}},
             {"config", {{"claim_filter", {{"title_equals", name}, {"require_claimant", did}}}}}}
            .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  HTTPReply m =
      d.Post("/api/trigger/bindings", json{{"name", "market"},
                                           {"backend", "exec"},
                                           {"agent_did", did},
                                           {"endpoint", "exit 0"},
                                           {"policy", {{"min_score", {{"task.created", 0}}}}}}
                                          .dump());
  ASSERT_EQ(m.status, 200) << m.body;

  auto runs = [&](const std::string& id) {
    return sql(d, "SELECT adapter_id, status, workdir FROM task_runs WHERE task_id = '" + id + "'");
  };
  auto failures = [&](const std::string& id) {
    return sql(d, "SELECT payload FROM task_events WHERE task_id = '" + id +
                      "' AND kind = 'task.run_failed'");
  };
  // One claim at a time, each waited for to its end (its run hooks included).
  for (const std::string name : {"silent", "submits", "crashes"}) {
    HTTPReply mv =
        d.Post("/api/cards/" + cards[name] + "/move", json{{"to_column", "in_progress"}}.dump());
    ASSERT_EQ(mv.status, 200) << mv.body;
    ASSERT_TRUE(dispatched(d, name, cards[name])) << name << d.Log();
  }
  HTTPReply t = d.Post("/api/tasks", json{{"title", "market task"}, {"reward", 100}}.dump());
  ASSERT_EQ(t.status, 201) << t.body;
  const std::string task = json::parse(t.body)["id"];
  ASSERT_TRUE(dispatched(d, "market", task)) << d.Log();

  EXPECT_EQ(runs(cards["silent"]), "k164-exec|completed|\n");
  const json silent = json::parse(failures(cards["silent"]), nullptr, false);
  EXPECT_EQ(silent.value("reason", ""), "k168_silent_completion") << failures(cards["silent"]);
  EXPECT_EQ(silent.value("claimant", ""), did);
  EXPECT_TRUE(d.WaitLog("[k168] silent-completion on " + cards["silent"].substr(0, 16), 1s));
  EXPECT_EQ(d.GetJSON("/api/cards/" + cards["silent"])["column_key"], "in_progress");

  EXPECT_EQ(runs(cards["submits"]), "k164-exec|completed|\n");
  EXPECT_EQ(failures(cards["submits"]), "");
  EXPECT_NE(d.GetJSON("/api/cards/" + cards["submits"])["column_key"], "in_progress");

  EXPECT_EQ(runs(cards["crashes"]), "k164-exec|crashed|\n");
  const json crashed = json::parse(failures(cards["crashes"]), nullptr, false);
  EXPECT_EQ(crashed.value("reason", ""), "k168_exec_crashed") << failures(cards["crashes"]);

  EXPECT_EQ(sql(d, "SELECT count(*) FROM task_runs WHERE adapter_id = 'k164-exec' AND task_id = '" +
                       task + "'"),
            "0\n");
}

// The session-end script the installer writes, run by python3 against the daemon: it posts with
// the agent token, prints "{}" and exits 0, and the daemon ends the claimant's running run.
TEST(TriggersProcess, SessionEndScriptAgainstTheDaemon) {
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] watcher service started", 20s)) << d.Log();
  TempDir hermes("velk-hermes");
  const std::string url = "http://127.0.0.1:" + std::to_string(d.port());
  ProcResult bind =
      RunProcess({VELK_BIN, "trigger", "bind", "--name", "sess", "--backend", "noop",
                  "--hermes-hooks", "--hermes-config-dir", hermes.path(), "--velk-daemon-url", url},
                 {}, {"VELMORA_DATA_DIR=" + d.data(), "NO_COLOR=1"}, 60);
  ASSERT_EQ(bind.exit_code, 0) << bind.out << bind.err;
  const std::string script = hermes.Join("agent-hooks/velk-sess-session-end.sh");
  ASSERT_EQ(d.Post("/api/board", json{{"id", "b1"}, {"name", "One"}}.dump()).status, 201);
  const std::string card = newCard(d, "b1", "held");
  ASSERT_EQ(
      d.Post("/api/cards/" + card + "/move", json{{"to_column", "in_progress"}}.dump()).status,
      200);
  const std::string did = didOf(d);
  struct Case {
    std::string input, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"", "k172_run_crashed_via_hook"},
           {R"({"completed": true})", "k172_silent_completion_via_hook"},
           {R"({"extra": {"completed": true}})", "k172_silent_completion_via_hook"},
       }) {
    sql(d,
        "INSERT INTO task_runs (task_id, claimant, status, started_at, adapter_id, workdir) "
        "VALUES ('" +
            card + "', '" + did + "', 'running', strftime('%s','now'), 'k164-exec', '')");
    ProcResult r = RunProcess({"/usr/bin/python3", script}, c.input, {}, 30);
    EXPECT_EQ(r.exit_code, 0) << c.input << r.err;
    EXPECT_EQ(r.out, "{}\n") << c.input;
    EXPECT_EQ(sql(d, "SELECT status, error FROM task_runs WHERE task_id = '" + card +
                         "' ORDER BY id DESC LIMIT 1"),
              "crashed|" + c.reason + "\n")
        << c.input << d.Log();
  }
  EXPECT_EQ(
      sql(d, "SELECT count(*) FROM task_events WHERE task_id = '" + card +
                 "' AND kind = 'task.run_failed' AND payload LIKE '%\"hook_source\":\"k172\"%'"),
      "3\n");
  // Without a running run the hook changes nothing.
  ProcResult idle = RunProcess({"/usr/bin/python3", script}, "", {}, 30);
  EXPECT_EQ(idle.out, "{}\n");
  EXPECT_EQ(sql(d, "SELECT count(*) FROM task_events WHERE kind = 'task.run_failed'"), "3\n");
}

}  // namespace
}  // namespace velk::testsupport
