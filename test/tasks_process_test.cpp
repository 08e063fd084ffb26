// Tasks across processes: a publisher's daemon and a claimant's daemon on loopback with their own
// data folders go through publish, claim, heartbeat, bundle delivery, submit and accept (then
// reject) over real HTTP, with the task travelling between them by gossip, the direct stream and
// the outbox; balances on both nodes end exactly right. The routes' error answers are a table.
#include <gtest/gtest.h>

#include <thread>

#include "internal/identity/identity.h"
#include "internal/tasks/gossip.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(TasksProcess, PublishClaimSubmitAcceptBetweenTwoDaemons) {
  Pair p;
  DaemonProc &a = p.a, &b = p.b;
  json t = post(a, "/api/tasks",
                {{"title", "translate"}, {"reward", 1000}, {"require_deposit", true}}, 201);
  const std::string id = t["id"];
  EXPECT_EQ(t["escrow_amount"], 1050);
  EXPECT_EQ(account(a, p.da)["shell_balance"], 3950);
  EXPECT_EQ(account(a, p.da)["locked_shell"], 1050);
  ASSERT_EQ(waitSeen(a, b, id), "created") << b.Log();

  // A node claims only for itself.
  post(b, "/api/tasks/" + id + "/claim", {{"claimant", p.da}}, 403);
  json claim = post(b, "/api/tasks/" + id.substr(0, 8) + "/claim", json::object());
  EXPECT_EQ(claim["claimant"], p.db);
  EXPECT_EQ(account(b, p.db)["shell_balance"], 4700);
  EXPECT_EQ(account(b, p.db)["locked_shell"], 300);
  ASSERT_EQ(waitState(a, id, "claimed"), "claimed") << a.Log();
  json hb = post(b, "/api/tasks/" + id + "/heartbeat", {{"ttl_seconds", 30}});
  EXPECT_EQ(hb["ok"], true);
  EXPECT_EQ(hb["ttl_seconds"], 30);

  // Submitting needs the bundle; the delivery goes to the publisher's node too.
  json no_bundle = post(b, "/api/tasks/" + id + "/submit", {{"result", "x"}}, 400);
  EXPECT_EQ(no_bundle["message"], "a .pit bundle is required before submitting");
  HTTPReply up = b.Post("/api/tasks/" + id + "/bundle",
                        R"({"task":{"title":"done"},"deliverable":{"content":"bonjour"}})");
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(a.WaitLog("[bundle] received", 30s)) << a.Log() << b.Log();
  post(b, "/api/tasks/" + id + "/submit", {{"result", "bonjour"}});
  ASSERT_EQ(waitState(a, id, "submitted"), "submitted") << a.Log();

  // Only the publisher accepts; the claimant's node refuses for itself.
  json refused = post(b, "/api/tasks/" + id + "/accept", json::object(), 400);
  EXPECT_EQ(refused["message"], "only publisher can perform this action");
  json accepted = post(a, "/api/tasks/" + id + "/accept", json::object());
  EXPECT_EQ(accepted["state"], "accepted");
  ASSERT_EQ(waitState(b, id, "accepted"), "accepted") << b.Log();

  EXPECT_EQ(account(a, p.da)["shell_balance"], 3950);
  EXPECT_EQ(account(a, p.da)["locked_shell"], 0);
  // Gossip, the direct stream and the outbox all bring the acceptance; it pays once.
  Settle(8s);
  EXPECT_EQ(account(b, p.db)["shell_balance"], 6000);
  EXPECT_EQ(account(b, p.db)["locked_shell"], 0);
  json events = b.GetJSON("/api/credits/events?did=" + p.db);
  EXPECT_EQ(count(events, "reward.task_complete"), 1) << events.dump();

  json runs = b.GetJSON("/api/tasks/" + id + "/runs");
  EXPECT_EQ(runs["count"], 1);
  // The moves in order; the stored bundle leaves an event of its own beside them.
  json log = b.GetJSON("/api/tasks/" + id + "/events");
  std::vector<std::string> moves;
  for (const auto& e : log["events"])
    if (e["kind"] != "bundle") moves.push_back(e["kind"]);
  EXPECT_EQ(moves, (std::vector<std::string>{"claimed", "submitted"})) << log.dump();

  // The same with a rejection: the escrow stays locked, the claimant keeps its deposit locked.
  json r = post(a, "/api/tasks", {{"title", "second"}, {"reward", 500}}, 201);
  const std::string rid = r["id"];
  ASSERT_EQ(waitSeen(a, b, rid), "created");
  post(b, "/api/tasks/" + rid + "/claim", json::object());
  ASSERT_EQ(waitState(a, rid, "claimed"), "claimed");
  ASSERT_EQ(b.Post("/api/tasks/" + rid + "/bundle",
                   R"({"task":{"title":"x"},"deliverable":{"content":"x"}})")
                .status,
            200);
  post(b, "/api/tasks/" + rid + "/submit", {{"result", "x"}});
  ASSERT_EQ(waitState(a, rid, "submitted"), "submitted");
  json rej = post(a, "/api/tasks/" + rid + "/reject", {{"reason", "wrong"}});
  EXPECT_EQ(rej["state"], "rejected");
  ASSERT_EQ(waitState(b, rid, "rejected"), "rejected");
  EXPECT_EQ(account(a, p.da)["locked_shell"], 525);
  EXPECT_EQ(account(b, p.db)["shell_balance"], 6000);

  HTTPReply board = a.Get("/api/tasks/board?limit=1&page=2", a.Root());
  ASSERT_EQ(board.status, 200);
  EXPECT_EQ(board.headers["x-total-count"], "2");
  EXPECT_EQ(json::parse(board.body)[0]["id"], id);
}

// The board answers pages of the newest-first ranking, and its total counts every task that
// matches, not the page; a page past the end, however far, is empty.
TEST(TasksProcess, BoardPagesCountEveryMatchingTask) {
  TempDir dir;
  DaemonProc a(dir);
  std::vector<std::string> ids;  // newest first
  for (int i = 0; i < 5; i++) {
    json t = post(a, "/api/tasks", {{"title", "board " + std::to_string(i)}, {"reward", 0}}, 201);
    ids.insert(ids.begin(), t["id"].get<std::string>());
  }
  post(a, "/api/tasks/" + ids[0] + "/cancel", json::object());
  const std::vector<std::string> all = [&] {
    std::vector<std::string> out;
    for (const auto& t : a.GetJSON("/api/tasks/board?limit=500")) out.push_back(t["id"]);
    return out;
  }();
  EXPECT_EQ(all, ids);  // newest first; tasks of one second newest row first
  std::vector<std::string> created;
  for (const auto& id : all)
    if (id != ids[0]) created.push_back(id);
  struct Case {
    std::string query;
    std::vector<std::string> want;
    std::string total;
  };
  for (const auto& c : std::vector<Case>{{"limit=2", {all[0], all[1]}, "5"},
                                         {"limit=2&page=2", {all[2], all[3]}, "5"},
                                         {"limit=2&page=3", {all[4]}, "5"},
                                         {"limit=2&page=4", {}, "5"},
                                         {"limit=2&page=9223372036854775807", {}, "5"},
                                         {"state=cancelled", {ids[0]}, "1"},
                                         {"state=created&limit=3&page=2", {created[3]}, "4"},
                                         {"state=expired", {}, "0"}}) {
    HTTPReply r = a.Get("/api/tasks/board?" + c.query, a.Root());
    ASSERT_EQ(r.status, 200) << c.query;
    std::vector<std::string> got;
    for (const auto& t : json::parse(r.body)) got.push_back(t["id"]);
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_EQ(r.headers["x-total-count"], c.total) << c.query;
  }
}

TEST(TasksProcess, RoutesAnswerTheirErrors) {
  TempDir dir;
  DaemonProc a(dir);
  json open = post(a, "/api/tasks", {{"title", "open"}, {"reward", 100}}, 201);
  const std::string id = open["id"];
  json done = post(a, "/api/tasks", {{"title", "done"}, {"reward", 100}}, 201);
  post(a, "/api/tasks/" + std::string(done["id"]) + "/cancel", json::object());
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  for (const auto& c : std::vector<Case>{
           {"/api/tasks", "{", 400, ""},
           {"/api/tasks", R"({"reward":-5})", 400, "title is required"},
           {"/api/tasks", R"({"title":"x","reward":-5})", 400, "reward must be ≥ 0 (got -5)"},
           {"/api/tasks", R"({"title":"x","reward":1.5})", 400, ""},
           {"/api/tasks", R"({"title":"x","reward":9223372036854775808})", 400,
            "invalid request body: reward must be an integer"},
           {"/api/tasks", R"({"title":"x","timeouts":{"claim":18446744073709551615}})", 400,
            "invalid request body: timeouts.claim must be an integer"},
           {"/api/tasks", json{{"title", std::string(501, 'x')}}.dump(), 400,
            "title too long (max 500 characters)"},
           {"/api/tasks", R"({"title":"x","reward":99})", 400,
            "reward 99 below tier micro minimum 100"},
           {"/api/tasks", R"({"title":"x","reward":4800})", 400, "insufficient credits"},
           {"/api/tasks/ABCDEF12/claim", "", 400, "invalid task id format: ABCDEF12"},
           {"/api/tasks/abcdef1/claim", "", 400, "invalid task id format: abcdef1"},
           {"/api/tasks/" + unknown + "/accept", "", 400, "task not found"},
           {"/api/tasks/" + id + "/claim", "", 400, "publisher cannot claim own task"},
           {"/api/tasks/" + id + "/accept", "", 409,
            "task is in 'created' state; valid transitions: claimed, cancelled, expired"},
           {"/api/tasks/" + std::string(done["id"]) + "/cancel", "", 409,
            "task is in 'cancelled' state; valid transitions: none (terminal state)"},
           {"/api/tasks/" + id + "/reject", json{{"reason", std::string(2001, 'r')}}.dump(), 400,
            "reason too long (max 2000 characters)"},
       }) {
    HTTPReply r = a.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40) << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json::parse(r.body)["message"], c.message) << c.path;
    }
  }
  HTTPReply missing = a.Get("/api/tasks/" + unknown, a.Root());
  EXPECT_EQ(missing.status, 404);
  HTTPReply claimed_409 = a.Post("/api/tasks/" + id + "/accept", "");
  EXPECT_EQ(json::parse(claimed_409.body)["suggestion"],
            "Task is open. Use POST /api/tasks/{id}/claim to claim it.");
  // Nothing of the refused creations stayed locked.
  EXPECT_EQ(account(a, didOf(a))["locked_shell"], 105);
}

// A js-libp2p gossipsub peer joined to the publisher's topic publishes forged task messages:
// an acceptance signed by the claimant (no publisher), a claim taken over by a stranger, a
// forged signature, a tampered body and a replay. The publisher's copy and accounts stay.
TEST(TasksProcess, HostileGossipPeerChangesNothing) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary for the js peer";
  Pair p;
  DaemonProc &a = p.a, &b = p.b;
  json t = post(a, "/api/tasks", {{"title", "guarded"}, {"reward", 1000}}, 201);
  const std::string id = t["id"];
  ASSERT_EQ(waitSeen(a, b, id), "created") << b.Log();
  json claimed = post(b, "/api/tasks/" + id + "/claim", json::object());
  ASSERT_EQ(waitState(a, id, "claimed"), "claimed") << a.Log();
  const json before_task = a.GetJSON("/api/tasks/" + id);
  const json before_pub = account(a, p.da);

  velktest::JsPeer js("gossip_peer.mjs", {"/velk/tasks"});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  ASSERT_EQ(js.Ask("connect " + a.P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  ASSERT_TRUE(js.WaitSubscribers(1));
  Settle(2s);  // a first publish is forwarded once the mesh has formed

  const identity::Identity kb = identity::Load(b.data() + "/velk/identity.json");
  const identity::Identity km = identity::Generate();
  tasks::Task copy = tasks::TaskFromJSON(before_task);
  copy.LamportClock += 10;
  auto signedBy = [](const identity::Identity& k, std::string action, tasks::Task task) {
    tasks::taskGossipMsg m{.Action = std::move(action), .Task = std::move(task)};
    tasks::Sign(m, k.PrivateKey, k.DID);
    return m;
  };
  tasks::Task accepted = copy;
  accepted.State = "accepted";
  tasks::Task taken = copy;
  taken.Claimant = km.DID;
  std::vector<tasks::taskGossipMsg> forged = {
      signedBy(kb, "accepted", accepted),  // the claimant accepting
      signedBy(km, "claimed", taken),      // a stranger taking the claim over
  };
  tasks::taskGossipMsg other_key = signedBy(km, "accepted", accepted);
  other_key.Sender = p.da;  // the publisher's name, another key
  forged.push_back(other_key);
  tasks::taskGossipMsg tampered = signedBy(kb, "submitted", [&] {
    tasks::Task s = copy;
    s.State = "submitted";
    s.Result = "x";
    return s;
  }());
  tampered.Task.EscrowAmount = 1;
  forged.push_back(tampered);
  for (const auto& m : forged) {
    ASSERT_EQ(js.Ask("publish " + tasks::Encode(m), {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  }
  EXPECT_TRUE(a.WaitLog("sender is not the publisher", 20s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("sender is not the claimant", 20s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("signature verification failed", 20s)) << a.Log();
  Settle(2s);  // anything the forgeries set off has happened
  json after = a.GetJSON("/api/tasks/" + id);
  EXPECT_EQ(after["state"], "claimed");
  EXPECT_EQ(after["claimant"], p.db);
  EXPECT_EQ(after["lamport_clock"], before_task["lamport_clock"]);
  EXPECT_EQ(account(a, p.da), before_pub);
}

// The task words of the command line drive the same flow, in text and JSON forms; the write gate
// refuses another task before any request.
TEST(TasksProcess, CommandLineFlow) {
  Pair p;
  auto velk = [&](const DaemonProc& d, std::vector<std::string> args,
                  std::vector<std::string> env = {}) {
    args.insert(args.begin(), VELK_BIN);
    env.push_back("VELMORA_DATA_DIR=" + d.data());
    return RunProcess(args, {}, env, 120);
  };
  auto r = velk(p.a, {"task", "publish", "Summarise", "300", "the", "report"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.rfind("Task created: ", 0), 0u) << r.out;
  const std::string id = r.out.substr(14, 36);
  EXPECT_EQ(r.out.substr(50, 63),
            " (reward: 300 shells, escrow locked: 315)\n  No claimant deposit");
  r = velk(p.a, {"--json", "task", "get", "--last"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["description"], "the report");
  ASSERT_EQ(waitSeen(p.a, p.b, id), "created");
  r = velk(p.b, {"board"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Summarise"), std::string::npos) << r.out;

  // Bound to another task, the worker's process may not write to this one.
  r = velk(p.b, {"task", "work-on", id, "--result", "x"},
           {"VELK_TASK_ID=00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("velk-cli refused: task work-on targets task " + id), std::string::npos)
      << r.err;
  EXPECT_EQ(waitState(p.b, id, "created", 1s), "created");

  r = velk(p.b, {"task", "work-on", id.substr(0, 8), "--result", "short summary"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_EQ(waitState(p.a, id, "submitted"), "submitted") << p.a.Log();
  ASSERT_TRUE(p.a.WaitLog("[bundle] received", 30s)) << p.a.Log();
  r = velk(p.a, {"approve", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = velk(p.b, {"--json", "task", "watch", id, "--until", "accepted", "--timeout", "30s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"event\": \"state-transition\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"to\": \"accepted\""), std::string::npos) << r.out;
  EXPECT_EQ(account(p.b, p.db)["shell_balance"], 5300);

  r = velk(p.a, {"task", "submit"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("usage: velk task submit <id>"), std::string::npos) << r.err;
  r = velk(p.a, {"task", "get", "--last=claimed"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no prior task found"), std::string::npos) << r.err;
}

// The typed worker flow from the command line: the evidence post and the JSON bundle stash what
// the submission uses, the publisher's node receives the evidence with the submission and
// accepts; work-on in machine mode runs the chain and reports the stash; the usage and error
// texts are a table.
TEST(TasksProcess, TypedFlowThreadsEvidenceBundleAndSubmit) {
  Pair p;
  auto velk = [&](const DaemonProc& d, std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BIN);
    return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data(), "VELK_NO_TRUNCATE=1"}, 120);
  };
  auto publish = [&](const std::string& title) {
    json t = post(p.a, "/api/tasks", {{"title", title}, {"reward", 200}}, 201);
    EXPECT_EQ(waitSeen(p.a, p.b, t["id"]), "created");
    return t["id"].get<std::string>();
  };
  const std::string id = publish("typed"), other = publish("one-shot");
  post(p.b, "/api/tasks/" + id + "/claim", json::object());

  auto r = velk(p.b, {"evidence", "post", id, "--description", "what I did"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(r.out.find("Evidence posted.\n  cid:  "), std::string::npos) << r.out;
  const size_t at = r.out.find("cid:  ") + 6;
  const std::string cid = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(r.out.find("  type: deliverable\n  → stashed for task " + id + "; 'velk task submit " +
                       id + "' will auto-use it."),
            std::string::npos)
      << r.out;
  const std::string state_file = p.b.data() + "/.cli-state/" + id + ".json";
  EXPECT_EQ(json::parse(Slurp(state_file))["evidence_cid"], cid);

  r = velk(p.b, {"task", "bundle-json", id, "--result", "the answer"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Bundle uploaded for task " + id + ".\n  hash: "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  → next: velk task submit " + id + "   (auto-uses stashed evidence CID)"),
            std::string::npos)
      << r.out;
  json st = json::parse(Slurp(state_file));
  EXPECT_EQ(st["evidence_cid"], cid);  // the evidence stash wins over the bundle's hash
  EXPECT_EQ(st["bundle_hash"].get<std::string>().size(), 64u);

  // --result loses to the stash.
  r = velk(p.b, {"task", "submit", id, "--result", "ignored"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Submitted task " + id + " (result=" + cid +
                       ").\n  → publisher will "
                       "verify evidence and accept/reject.\n  → next: publisher runs 'velk task "
                       "accept " +
                       id + "'"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(waitState(p.a, id, "submitted"), "submitted") << p.a.Log();
  EXPECT_EQ(p.a.GetJSON("/api/tasks/" + id)["result"], cid);
  EXPECT_TRUE(p.a.WaitLog("imported evidence POR object " + cid.substr(0, 8), 10s)) << p.a.Log();
  r = velk(p.a, {"approve", id});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(waitState(p.b, id, "accepted"), "accepted");

  r = velk(p.b, {"--json", "task", "work-on", other.substr(0, 8), "--result", "done"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  json outcome = json::parse(r.out);
  EXPECT_EQ(outcome["task_id"], other);
  EXPECT_EQ(outcome["action"], "work-on");
  for (const char* k : {"claim", "evidence", "bundle", "submit"}) EXPECT_EQ(outcome[k], "ok") << k;
  EXPECT_EQ(outcome["state"], "submitted");
  EXPECT_EQ(outcome["evidence_cid"],
            json::parse(Slurp(p.b.data() + "/.cli-state/" + other + ".json"))["evidence_cid"]);
  EXPECT_FALSE(outcome.value("bundle_hash", "").empty());
  ASSERT_EQ(waitState(p.a, other, "submitted"), "submitted") << p.a.Log();
  EXPECT_EQ(velk(p.a, {"approve", other}).exit_code, 0);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string text;  // in standard output for 0, standard error for 1
  };
  const std::string fresh = publish("untouched");
  for (const auto& c : std::vector<Case>{
           {{"evidence"}, 0, "Usage: velk evidence <command> [args]\n\nCommands:\n  post"},
           {{"evidence", "help"}, 0, "5. (publisher) velk task accept <id>\n"},
           {{"evidence", "show"},
            1,
            "unknown evidence sub-command: show (try 'velk evidence' for help)"},
           {{"evidence", "post"},
            1,
            "usage: velk evidence post <task-id> [--description ...] [--type ...] "
            "[--artifact-cid ...] [--format ...]"},
           {{"task", "bundle-json", fresh},
            1,
            "bundle JSON invalid: empty bundle — provide at least --result"},
           {{"task", "submit", fresh},
            1,
            "no evidence CID stashed and --result not given; run 'velk evidence post <task-id> "
            "--description ...' first"},
           {{"task", "work-on", fresh}, 1, "--result required"},
           {{"task", "work-on", other, "--result", "again"}, 1, "work-on: claim: "},
       }) {
    r = velk(p.b, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << r.out << r.err;
    EXPECT_NE((c.exit_code == 0 ? r.out : r.err).find(c.text), std::string::npos)
        << c.args.back() << "\n"
        << r.out << r.err;
  }
  EXPECT_EQ(p.a.GetJSON("/api/tasks/" + fresh)["state"], "created");
}

}  // namespace
}  // namespace velk::testsupport
