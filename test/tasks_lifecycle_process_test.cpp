// The rest of a task's life across real daemons on loopback, with the task timers ticking every
// second and rows back-dated in the daemons' own databases where a deadline must have passed:
// an unclaimed task expires, a claim whose heartbeats stopped is reaped, a submission nobody
// reviews is accepted, and a task whose expiry fails once is retried and expires once the cause
// is gone. The runtime routes answer their errors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/timefmt.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "test/daemon_proc.h"
#include "test/support/process.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

// Writes to a running daemon's database, as a clock that moved on would leave it.
void exec(const DaemonProc& d, const std::string& sql, const std::string& id) {
  auto db = store::sql::DB::Open(store::sql::kDriverName,
                                 d.data() + "/velk.db" + std::string(store::kConnectionSettings));
  db->Exec(sql, id);
  db->Close();
}

std::string ago(int64_t seconds) {
  return FormatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

void backdate(const DaemonProc& d, const std::string& id, const std::string& column,
              int64_t seconds) {
  exec(d,
       fmt::format("UPDATE tasks SET {0} = '{1}', state_entered_at = '{1}' WHERE id = ?", column,
                   ago(seconds)),
       id);
}

struct TimerPair {
  TimerPair() { setenv("VELK_TASK_TIMER_TICK", "1s", 1); }
  ~TimerPair() { unsetenv("VELK_TASK_TIMER_TICK"); }
};

TEST(TasksLifecycleProcess, TimersMoveStalledTasksOnBothNodes) {
  TimerPair tick;
  Pair p;
  DaemonProc &a = p.a, &b = p.b;

  // Unclaimed past its claim time-out: expired, 1030 of 1050 back, 20 burned.
  json t1 = post(a, "/api/tasks", {{"title", "nobody"}, {"reward", 1000}}, 201);
  const std::string id1 = t1["id"];
  ASSERT_EQ(waitSeen(a, b, id1), "created") << b.Log();
  backdate(a, id1, "created_at", t1["timeout_claim"]);
  ASSERT_TRUE(a.WaitLog("[timers] task " + id1.substr(0, 8) + " expired (unclaimed for 7d)", 20s))
      << a.Log();
  EXPECT_EQ(account(a, p.da)["shell_balance"], 4980);
  EXPECT_EQ(account(a, p.da)["locked_shell"], 0);
  EXPECT_EQ(waitState(b, id1, "expired"), "expired") << b.Log();
  json events = a.GetJSON("/api/credits/events?did=" + p.da);
  EXPECT_EQ(count(events, "slash.escrow"), 1) << events.dump();

  // A claim whose heartbeats stopped: reaped on the claimant's node, deposit back, run timed out;
  // the publisher's copy is open again.
  json t2 = post(a, "/api/tasks",
                 {{"title", "silent"}, {"reward", 1000}, {"require_deposit", true}}, 201);
  const std::string id2 = t2["id"];
  ASSERT_EQ(waitSeen(a, b, id2), "created");
  post(b, "/api/tasks/" + id2 + "/claim", json::object());
  EXPECT_EQ(account(b, p.db)["locked_shell"], 300);
  ASSERT_EQ(waitState(a, id2, "claimed"), "claimed") << a.Log();
  exec(b,
       "UPDATE tasks SET claim_expires = CAST(strftime('%s', 'now') AS INTEGER) - 5 WHERE id = ?",
       id2);
  ASSERT_TRUE(
      b.WaitLog("[lease-reaper] task " + id2.substr(0, 8) + " reclaimed (lease expired)", 20s))
      << b.Log();
  EXPECT_EQ(account(b, p.db)["shell_balance"], 5000);
  EXPECT_EQ(account(b, p.db)["locked_shell"], 0);
  json runs = b.GetJSON("/api/tasks/" + id2 + "/runs");
  EXPECT_EQ(runs["runs"][0]["status"], "timed_out");
  EXPECT_EQ(waitState(a, id2, "created"), "created") << a.Log();

  // Submitted and never reviewed: accepted by the publisher's timers, the claimant paid once.
  json t3 = post(a, "/api/tasks", {{"title", "unreviewed"}, {"reward", 500}}, 201);
  const std::string id3 = t3["id"];
  ASSERT_EQ(waitSeen(a, b, id3), "created");
  post(b, "/api/tasks/" + id3 + "/claim", json::object());
  ASSERT_EQ(waitState(a, id3, "claimed"), "claimed");
  ASSERT_EQ(b.Post("/api/tasks/" + id3 + "/bundle",
                   R"({"task":{"title":"x"},"deliverable":{"content":"x"}})")
                .status,
            200);
  ASSERT_TRUE(a.WaitLog("[bundle] received", 30s)) << a.Log();
  post(b, "/api/tasks/" + id3 + "/submit", {{"result", "x"}});
  ASSERT_EQ(waitState(a, id3, "submitted"), "submitted");
  backdate(a, id3, "submitted_at", t3["timeout_review"]);
  ASSERT_TRUE(a.WaitLog("[timers] task " + id3.substr(0, 8) + " auto-accepted", 20s)) << a.Log();
  EXPECT_EQ(waitState(b, id3, "accepted"), "accepted") << b.Log();
  WaitUntil([&] { return account(b, p.db)["shell_balance"] == 5500; }, 10s, 100ms);
  EXPECT_EQ(account(b, p.db)["shell_balance"], 5500);

  // An expiry that fails (the escrow is not where the row says) is logged, retried with
  // back-off, and goes through once the escrow is back.
  json t4 = post(a, "/api/tasks", {{"title", "retry"}, {"reward", 100}}, 201);
  const std::string id4 = t4["id"];
  const int64_t locked = account(a, p.da)["locked_shell"];
  exec(a, "UPDATE peers SET locked_shell = 0 WHERE did = ?", p.da);
  backdate(a, id4, "created_at", t4["timeout_claim"]);
  ASSERT_TRUE(a.WaitLog("[timers] expire task " + id4.substr(0, 8), 20s)) << a.Log();
  exec(a, fmt::format("UPDATE peers SET locked_shell = {} WHERE did = ?", locked), p.da);
  ASSERT_TRUE(a.WaitLog("[timers] task " + id4.substr(0, 8) + " expired", 30s)) << a.Log();
  EXPECT_EQ(waitState(a, id4, "expired"), "expired");
}

TEST(TasksLifecycleProcess, RuntimeRoutesAnswerTheirErrors) {
  TempDir dir;
  DaemonProc a(dir);
  json parent = post(a, "/api/tasks", {{"title", "parent"}, {"reward", 100}}, 201);
  json child = post(a, "/api/tasks", {{"title", "child"}, {"reward", 100}}, 201);
  const std::string pid = parent["id"], cid = child["id"];
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/tasks/" + pid + "/link", json{{"child_id", cid}}.dump(), 200, ""},
           {"/api/tasks/" + cid + "/link", json{{"child_id", pid}}.dump(), 400,
            "LinkTasks: would create cycle " + cid + " → ... → " + pid},
           {"/api/tasks/" + pid + "/link", json{{"child_id", pid}}.dump(), 400,
            "LinkTasks: self-loop rejected"},
           {"/api/tasks/" + pid + "/link", "", 400, "bad json"},
           {"/api/tasks/" + pid + "/link", "{}", 400, "child_id required"},
           {"/api/tasks/" + pid + "/unlink", "{}", 200, ""},
           {"/api/tasks/" + pid + "/reclaim", "not json", 409,
            "task is in 'created' state; valid transitions: claimed, cancelled, expired"},
           {"/api/tasks/" + pid + "/reassign", "", 400, "bad json: empty body"},
           {"/api/tasks/" + pid + "/reassign", "{}", 400, "field 'to' required"},
           {"/api/tasks/" + pid + "/abandon", "", 409,
            "task is in 'created' state; valid transitions: claimed, cancelled, expired"},
           {"/api/tasks/" + pid + "/reopen", "", 409,
            "task is in 'created' state; valid transitions: claimed, cancelled, expired"},
           {"/api/permission/record",
            json{{"peer_did", "did:key:z"}, {"action", "pay"}, {"outcome", "maybe"}}.dump(), 400,
            R"(outcome "maybe" not durable; use allow_always or reject_always)"},
           {"/api/permission/record",
            json{{"peer_did", "did:key:z"}, {"action", "pay"}, {"outcome", "allow_always"}}.dump(),
            200, ""},
           {"/api/agent_session", json{{"task_id", cid}, {"state_json", {{"step", 2}}}}.dump(), 200,
            ""},
           {"/api/agent_session", json{{"state_json", 1}}.dump(), 400,
            "task_id and agent_did required"},
       }) {
    HTTPReply r = a.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json::parse(r.body)["message"], c.message) << c.path;
    }
  }
  json reassigned = post(a, "/api/tasks/" + pid + "/reassign", {{"to", "did:key:next"}});
  EXPECT_EQ(reassigned["backup_agents"], R"(["did:key:next"])");
  json links = a.GetJSON("/api/tasks/" + cid + "/links");
  EXPECT_EQ(links["parents"], json::array({pid}));
  EXPECT_EQ(links["children"], nullptr);
  EXPECT_EQ(a.GetJSON("/api/tasks/ready")["count"], 0);
  json perm = a.GetJSON("/api/permission/lookup?peer_did=did:key:z&action=pay");
  EXPECT_EQ(perm["outcome"], "allow_always");
  EXPECT_EQ(perm["found"], true);
  EXPECT_EQ(a.Get("/api/permission/lookup?peer_did=did:key:z", a.Root()).status, 400);
  json session = a.GetJSON("/api/agent_session?task_id=" + cid);
  EXPECT_EQ(session["found"], true);
  EXPECT_EQ(session["state_json"], (json{{"step", 2}}));
  EXPECT_EQ(session["agent_did"], didOf(a));

  // The same through the command line, with the daemon's refusals as its errors.
  auto velk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BIN);
    return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + a.data()}, 120);
  };
  struct Word {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  for (const auto& w : std::vector<Word>{
           {{"task", "links", cid},
            0,
            "Task " + cid + "\n  parents:  " + pid + "\n  children: (none)\n",
            ""},
           {{"task", "ready"},
            0,
            "No newly-ready tasks (no DAG children with all parents accepted).\n",
            ""},
           {{"task", "link", pid, pid}, 1, "", "LinkTasks: self-loop rejected"},
           {{"task", "unlink", pid, cid}, 0, "Unlinked: " + pid + " → " + cid + "\n", ""},
           {{"task", "link", pid, cid}, 0, "Linked: " + pid + " → " + cid + "\n", ""},
           {{"task", "reassign", cid, "did:key:b"},
            0,
            "Task " + cid +
                " suggests next claimant did:key:b (no eviction; current claimant unchanged).\n",
            ""},
           {{"task", "reclaim", cid, "--reason", "stuck"},
            1,
            "",
            "task is in 'created' state; valid transitions: claimed, cancelled, expired"},
           {{"task", "reopen", cid}, 1, "", "valid transitions: claimed, cancelled, expired"},
           {{"task", "runs", cid}, 0, "Task " + cid + " — no run history.\n", ""},
           {{"task", "heartbeat", cid},
            0,
            "Heartbeat rejected for task " + cid +
                " — claim_lock no longer matches. Re-claim required.\n",
            ""},
           {{"permission", "lookup", "did:key:z", "pay"},
            0,
            "Permission did:key:z × pay = allow_always\n",
            ""},
       }) {
    auto r = velk(w.args);
    EXPECT_EQ(r.exit_code, w.exit_code) << w.args[1] << ": " << r.out << r.err;
    if (!w.out.empty()) EXPECT_EQ(r.out, w.out) << w.args[1];
    EXPECT_NE(r.err.find(w.err), std::string::npos) << w.args[1] << ": " << r.err;
  }
}

}  // namespace
}  // namespace velk::testsupport
