// The board and card routes of one real daemon on loopback: their error tables, a card's life
// from claim to acceptance or rejection, the artifact gate, and moves from many clients at once,
// checked over HTTP and in the node's database with the sqlite3 program.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "test/daemon_proc.h"
#include "test/support/mutate.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string sql(const DaemonProc& d, const std::string& query) {
  std::string cmd =
      "sqlite3 -cmd '.timeout 10000' '" + d.data() + "/velk.db' \"" + query + "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string messageOf(const HTTPReply& r) {
  json j = json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("message")) return j["message"];
  if (j.is_object() && j.contains("error")) return j["error"];
  return r.body;
}

HTTPReply call(const DaemonProc& d, const std::string& method, const std::string& path,
               const std::string& body = "") {
  return HTTPDo(d.port(), method, path, d.Root(), body);
}

struct Node {
  TempDir dir;
  DaemonProc d{dir};
  std::string did = didOf(d);

  std::string card(const json& body, const std::string& board = "board_default") {
    HTTPReply r = call(d, "POST", "/api/board/" + board + "/cards", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["id"];
  }
  HTTPReply move(const std::string& id, const std::string& to) {
    return call(d, "POST", "/api/cards/" + id + "/move", json{{"to_column", to}}.dump());
  }
};

TEST(KanbanAPI, BoardAndCardErrorTables) {
  Node n;
  // Empty lists are null.
  EXPECT_EQ(call(n.d, "GET", "/api/board/nowhere/cards").body, "null\n");
  ASSERT_EQ(call(n.d, "POST", "/api/board", json{{"id", "b1"}, {"name", "One"}}.dump()).status,
            201);
  ASSERT_EQ(call(n.d, "POST", "/api/board", json{{"id", "b2"}, {"name", "Two"}}.dump()).status,
            201);
  ASSERT_EQ(call(n.d, "POST", "/api/board/b2/archive").status, 200);
  const std::string card = n.card({{"title", "t"}}, "b1");
  sql(n.d,
      "INSERT INTO boards (id, name, columns_json, lane_kind, owner_did, created_at) "
      "VALUES ('theirs', 'T', '{}', 'assignee', 'did:key:zSomeoneElse', 1)");
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;  // a prefix of the answer's message
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/board", "", 400, "invalid JSON: [json.exception.parse_error.101]"},
           {"POST", "/api/board", R"({"name":"x"})", 400, "CreateBoard: id required"},
           {"POST", "/api/board", R"({"id":"x"})", 400, "CreateBoard: name required"},
           {"POST", "/api/board", R"({"id":"b1","name":"again"})", 409, "kanban: already exists"},
           {"POST", "/api/board", R"({"id":5,"name":"x"})", 400, "invalid JSON: id:"},
           {"GET", "/api/board/none", "", 404, "kanban: not found"},
           {"POST", "/api/board/theirs/archive", "", 403, "kanban: permission denied"},
           {"POST", "/api/board/none/cards", R"({"title":"x"})", 404, "kanban: not found"},
           {"POST", "/api/board/b1/cards", "[1]", 400, "invalid JSON: "},
           {"GET", "/api/cards/t_none", "", 404, "kanban: not found"},
           {"POST", "/api/cards/" + card + "/move", "{", 400, "invalid JSON: "},
           {"POST", "/api/cards/" + card + "/move", R"({"to_column":"done"})", 400,
            "MoveColumn: illegal transition ready \u2192 done (allowed: [in_progress])"},
           {"POST", "/api/cards/t_none/move", R"({"to_column":"done"})", 404, "kanban: not found"},
           {"POST", "/api/cards/" + card + "/pause", "", 400, "invalid JSON: "},
           {"POST", "/api/cards/" + card + "/pause", R"({"reason":"nap"})", 400,
            "PauseCard: invalid reason \"nap\""},
           {"POST", "/api/cards/t_none/resume", "", 404, "kanban: not found"},
           {"POST", "/api/cards/t_none/submit", "{}", 422, "kanban: not found"},
           {"POST", "/api/cards/" + card + "/submit", "{}", 422, "SubmitCard: claimant mismatch"},
           {"POST", "/api/cards/" + card + "/review", R"({"verdict":"accept"})", 400,
            "ReviewCard: card in column \"ready\", must be in_review"},
           {"POST", "/api/cards/" + card + "/comments", R"({"body":""})", 400, "body required"},
           {"POST", "/api/cards/t_none/comments", R"({"body":"hi"})", 404, "kanban: not found"},
           {"POST", "/api/board/none/subscribe", "", 404, "kanban: not found"},
           {"POST", "/api/board/b1/subscribe", R"({"roles":["admin"]})", 400,
            "Subscribe: invalid role \"admin\""},
           {"DELETE", "/api/board/b1/subscribe", "", 200, ""},
           {"GET", "/api/board/b1/wip/did:key:zNobody", "", 404, "kanban: not found"},
           {"GET", "/api/board/b1/subs/did:key:zNobody", "", 404, "kanban: not found"},
           {"POST", "/api/cards/t_none/spawn-batch", R"({"items":[{"label":"a"}]})", 404,
            "SpawnBatch parent: kanban: not found"},
           {"POST", "/api/cards/" + card + "/spawn-batch", R"({"items":5})", 400, "invalid JSON: "},
           {"POST", "/api/cards/" + card + "/spawn-batch",
            R"({"items":[{"label":"a","depends_on":["b"]},{"label":"b","depends_on":["a"]}]})", 400,
            "SpawnBatch: dependency cycle detected (sorted 0 of 2)"},
           {"POST", "/api/cards/" + card + "/heartbeat", "{}", 400, "run_id required"},
           {"POST", "/api/cards/" + card + "/heartbeat", R"({"run_id":99})", 404,
            "no rows in result set"},
       }) {
    HTTPReply r = call(n.d, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(messageOf(r).rfind(c.message, 0), 0u)
        << c.method << " " << c.path << ": " << messageOf(r);
  }
  // Archived boards only with include_archived exactly "1".
  auto ids = [&](const std::string& q) {
    std::string out;
    json list = json::parse(call(n.d, "GET", "/api/board" + q).body);
    for (const auto& b : list) out += b["id"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(ids("?include_archived=true").find("b2 "), std::string::npos);
  EXPECT_NE(ids("?include_archived=1").find("b2 "), std::string::npos);
  EXPECT_EQ(call(n.d, "GET", "/api/cards/" + card + "/comments").body, "null\n");
  EXPECT_EQ(call(n.d, "GET", "/api/board/b1/subs").body, "null\n");
  HTTPReply sub = call(n.d, "POST", "/api/board/b1/subscribe");
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_EQ(json::parse(sub.body)["max_in_progress"], 3);
  json wip = json::parse(call(n.d, "GET", "/api/board/b1/wip/" + n.did).body);
  EXPECT_EQ(wip, (json{{"BoardID", "b1"},
                       {"PeerDID", n.did},
                       {"InProgressNow", 0},
                       {"Max", 3},
                       {"Over", false}}));
  HTTPReply spawned = call(n.d, "POST", "/api/cards/" + card + "/spawn-batch",
                           R"({"items":[{"label":"z","title":"Z"},{"label":"a","title":"A"}]})");
  ASSERT_EQ(spawned.status, 201) << spawned.body;
  EXPECT_EQ(json::parse(spawned.body)["order"], json({"a", "z"}));
  EXPECT_EQ(call(n.d, "GET", "/api/cards/" + card + "/checkpoints").body, "null\n");
  // Nothing refused left an event behind: the card has its creation only.
  EXPECT_EQ(sql(n.d, "SELECT kind FROM task_events WHERE task_id = '" + card + "' ORDER BY id"),
            "card.created\ncard.spawn_batch\n");
}

TEST(KanbanAPI, AutoCardIsDoneOnSubmissionAndAnnouncesItsDependant) {
  Node n;
  const std::string id = n.card({{"title", "write"}});
  const std::string dep = n.card({{"title", "after"}, {"depends_on", {id}}});
  HTTPReply claimed = n.move(id, "in_progress");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(json::parse(claimed.body)["claimant"], n.did);
  HTTPReply sub =
      call(n.d, "POST", "/api/cards/" + id + "/submit", json{{"result", "written"}}.dump());
  ASSERT_EQ(sub.status, 200) << sub.body;
  json j = json::parse(sub.body);
  EXPECT_EQ(j["card"]["column_key"], "done");
  EXPECT_EQ(j["audit"]["pass"], true);
  EXPECT_EQ(sql(n.d, "SELECT kind FROM task_events WHERE task_id = '" + id + "' ORDER BY id"),
            "card.created\ncard.moved\ncard.moved\ncard.submitted\ncard.moved\ncard.accepted\n");
  EXPECT_EQ(sql(n.d, "SELECT verdict FROM task_review WHERE task_id = '" + id + "'"), "pending\n");
  EXPECT_EQ(json::parse(call(n.d, "GET", "/api/cards/" + dep).body)["column_key"], "ready");
  EXPECT_TRUE(n.d.WaitLog("[kanban] promoted child " + dep.substr(0, 16), 10s)) << n.d.Log();
}

// Specs arrive from peers: a done-when item naming a system folder is never work done, so an
// auto card with it waits in review instead of being accepted.
TEST(KanbanAPI, ADoneWhenItemOutsideTheRunKeepsAnAutoCardInReview) {
  Node n;
  const std::string item = "the system folder /etc exists";
  const std::string id = n.card(
      {{"title", "check"},
       {"spec", {{"schema", "velk.taskspec.v1"}, {"goal", "check"}, {"done_when", {item}}}}});
  ASSERT_EQ(n.move(id, "in_progress").status, 200);
  HTTPReply sub =
      call(n.d, "POST", "/api/cards/" + id + "/submit", json{{"result", "checked"}}.dump());
  ASSERT_EQ(sub.status, 200) << sub.body;
  json j = json::parse(sub.body);
  EXPECT_EQ(j["card"]["column_key"], "in_review") << sub.body;
  EXPECT_EQ(j["audit"]["missing_done_when"], json::array({item})) << sub.body;
  EXPECT_EQ(json::parse(call(n.d, "GET", "/api/cards/" + id).body)["column_key"], "in_review");
}

TEST(KanbanAPI, HumanReviewRefusesSelfReviewAndRejectsAnotherDIDsCard) {
  Node n;
  const std::string spec = R"({"goal":"g","acceptance_mode":"human"})";
  const std::string mine = n.card({{"title", "mine"}, {"spec", json::parse(spec)}});
  ASSERT_EQ(n.move(mine, "in_progress").status, 200);
  HTTPReply sub = call(n.d, "POST", "/api/cards/" + mine + "/submit", R"({"result":"r"})");
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_EQ(json::parse(sub.body)["card"]["column_key"], "in_review");
  HTTPReply self = call(n.d, "POST", "/api/cards/" + mine + "/review", R"({"verdict":"accept"})");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(messageOf(self), "ReviewCard: reviewer must not equal claimant (K151 v3 \u00a76.4)");

  // A card another DID holds and submitted, this node being its publisher.
  const std::string theirs = n.card({{"title", "theirs"}, {"spec", json::parse(spec)}});
  const std::string dep = n.card({{"title", "after"}, {"depends_on", {theirs}}});
  sql(n.d,
      "INSERT OR IGNORE INTO peers (did) VALUES ('did:key:zWorker'); UPDATE tasks SET "
      "column_key = 'in_review', state = 'submitted', claimant = 'did:key:zWorker', "
      "failure_count = 1 WHERE id = '" +
          theirs + "'");
  HTTPReply rej = call(n.d, "POST", "/api/cards/" + theirs + "/review",
                       R"({"verdict":"reject","rationale":"more"})");
  ASSERT_EQ(rej.status, 200) << rej.body;
  json card = json::parse(rej.body);
  EXPECT_EQ(card["column_key"], "ready");
  EXPECT_FALSE(card.contains("claimant"));
  EXPECT_EQ(card["failure_count"], 2);

  sql(n.d,
      "UPDATE tasks SET column_key = 'in_review', state = 'submitted', claimant = "
      "'did:key:zWorker' WHERE id = '" +
          theirs + "'");
  HTTPReply acc = call(n.d, "POST", "/api/cards/" + theirs + "/review", R"({"verdict":"accept"})");
  ASSERT_EQ(acc.status, 200) << acc.body;
  EXPECT_EQ(json::parse(acc.body)["column_key"], "done");
  EXPECT_TRUE(n.d.WaitLog("[kanban] promoted child " + dep.substr(0, 16), 10s)) << n.d.Log();
}

TEST(KanbanAPI, ArtifactGateRefusesAMissingFileAndAFIFOAtOnce) {
  Node n;
  const std::string fifo = n.dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {n.dir.path() + "/absent", "stat: No such file or directory"},
           {fifo, "expected file, found special file"}}) {
    json spec{{"goal", "g"}, {"required_artifacts", {{{"path", path}, {"must_contain", {"x"}}}}}};
    const std::string id = n.card({{"title", "t"}, {"spec", spec}});
    ASSERT_EQ(n.move(id, "in_progress").status, 200);
    auto start = std::chrono::steady_clock::now();
    HTTPReply r = call(n.d, "POST", "/api/cards/" + id + "/submit", R"({"result":"r"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(5s));
    EXPECT_EQ(r.status, 422) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["code"], "missing-artifact");
    EXPECT_EQ(j["error"], "artifact gate: required artifact \"" + path + "\" failed: " + want);
    EXPECT_EQ(json::parse(call(n.d, "GET", "/api/cards/" + id).body)["column_key"], "in_progress");
  }
}

TEST(KanbanAPI, TwentyClaimsOfOneCardHaveOneWinner) {
  Node n;
  const std::string id = n.card({{"title", "race"}});
  std::atomic<int> ok{0}, server{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 20; ++i) {
    ts.emplace_back([&] {
      HTTPReply r = n.move(id, "in_progress");
      if (r.status == 200) ++ok;
      if (r.status >= 500 || r.body.find("locked") != std::string::npos) ++server;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(server.load(), 0);
}

// 64 clients making random moves, submissions, pauses and reviews on eight cards for 10 s.
TEST(KanbanAPI, ManyClientsKeepEveryCardConsistent) {
  Node n;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(n.card({{"title", "c" + std::to_string(i)},
                          {"spec", {{"goal", "g"}, {"acceptance_mode", "human"}}}}));
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  // The load's length, not a wait for anything: every client works until then.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (int c = 0; c < 64; ++c) {
    ts.emplace_back([&, c] {
      std::mt19937 rng(c);
      const std::vector<std::string> targets = {"in_progress", "blocked", "ready", "in_review"};
      while (std::chrono::steady_clock::now() < until) {
        const std::string& id = ids[rng() % ids.size()];
        HTTPReply r;
        switch (rng() % 4) {
          case 0:
            r = n.move(id, targets[rng() % targets.size()]);
            break;
          case 1:
            r = call(n.d, "POST", "/api/cards/" + id + "/submit", R"({"result":"r"})");
            break;
          case 2:
            r = call(n.d, "POST", "/api/cards/" + id + "/pause", R"({"reason":"budget_paused"})");
            if (rng() % 2) r = call(n.d, "POST", "/api/cards/" + id + "/resume");
            break;
          default:
            r = call(n.d, "POST", "/api/cards/" + id + "/review", R"({"verdict":"reject"})");
        }
        if (r.status == 0 || r.status >= 500 ||
            r.body.find("database is locked") != std::string::npos) {
          ++bad;
        }
      }
    });
  }
  // A second worker, written straight into the database, takes over every card this node
  // submitted, so that this node may review it and the cards keep going round.
  sql(n.d, "INSERT OR IGNORE INTO peers (did) VALUES ('did:key:zWorker')");
  std::thread other([&] {
    while (std::chrono::steady_clock::now() < until) {
      sql(n.d,
          "UPDATE tasks SET claimant = 'did:key:zWorker' WHERE column_key = 'in_review' "
          "AND claimant = '" +
              n.did + "'");
    }
  });
  for (auto& t : ts) t.join();
  other.join();
  EXPECT_EQ(bad.load(), 0);
  // The load moved cards, not only had its requests refused.
  EXPECT_GT(std::stoi(sql(n.d, "SELECT count(*) FROM task_events WHERE kind = 'card.moved'")), 40);
  const std::map<std::string, std::string> state_of = {
      {"draft", "created"},       {"backlog", "created"}, {"ready", "created"},
      {"in_progress", "claimed"}, {"blocked", "claimed"}, {"in_review", "submitted"},
      {"done", "accepted"}};
  for (const auto& id : ids) {
    json card = json::parse(call(n.d, "GET", "/api/cards/" + id).body);
    const std::string column = card["column_key"];
    EXPECT_EQ(card["state"], state_of.at(column)) << id;
    // Replaying the moves from the first column gives the stored one.
    std::string chain = sql(n.d,
                            "SELECT json_extract(payload, '$.from_column') || '>' || "
                            "json_extract(payload, '$.to_column') FROM task_events WHERE "
                            "task_id = '" +
                                id + "' AND kind = 'card.moved' ORDER BY id");
    std::string at = "ready";
    size_t pos = 0;
    while (pos < chain.size()) {
      size_t nl = chain.find('\n', pos);
      std::string step = chain.substr(pos, nl - pos);
      EXPECT_EQ(step.substr(0, step.find('>')), at) << id << " " << chain;
      at = step.substr(step.find('>') + 1);
      pos = nl + 1;
    }
    EXPECT_EQ(at, column) << id;
  }
}

// Mangled bodies on every route that reads one: each is answered, never with a 5xx, and the
// daemon keeps serving. The seed is fixed so that a failure reproduces.
TEST(KanbanAPI, MangledBodiesAreRefusedCleanly) {
  Node n;
  const std::string card = n.card({{"title", "fuzz"}});
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"/api/board", R"({"id":"b","name":"n","scope":"s","columns_json":"{}"})"},
      {"/api/board/board_default/cards",
       R"({"title":"t","spec":{"goal":"g","done_when":["x"],"required_artifacts":[{"path":"p"}]},)"
       R"("depends_on":["t_1"],"reward":3,"decomposition_key":"k"})"},
      {"/api/board/board_default/subscribe",
       R"({"roles":["worker"],"skills":["a"],"max_in_progress":2,"auto_claim":true})"},
      {"/api/cards/" + card + "/move", R"({"to_column":"in_progress","reason":"r"})"},
      {"/api/cards/" + card + "/pause", R"({"reason":"budget_paused"})"},
      {"/api/cards/" + card + "/submit", R"({"result":"r","claimed_spawned":["a"],"metadata":{}})"},
      {"/api/cards/" + card + "/review", R"({"verdict":"reject","rationale":"r"})"},
      {"/api/cards/" + card + "/spawn-batch",
       R"({"items":[{"label":"a","title":"A","depends_on":["b"]},{"label":"b","spec":{"goal":"g"}}]})"},
      {"/api/cards/" + card + "/comments", R"({"body":"hi @did:key:zX"})"},
      {"/api/cards/" + card + "/checkpoint",
       R"({"summary":"a long enough summary","metadata":{}})"},
      {"/api/cards/" + card + "/heartbeat", R"({"run_id":7})"},
      {"/api/cards/" + card + "/handoff", R"({"to_did":"did:key:zY","reason":"r"})"},
      {"/api/cards/" + card + "/handoff/decline", R"({"rationale":"r"})"},
  };
  static const std::string bytes = "{}[]\":,0123456789-e.truefalsn \\u\xff\xc3\xa9@";
  std::mt19937 rng(61);
  for (int i = 0; i < 390; ++i) {
    const auto& [path, seed] = seeds[i % seeds.size()];
    const std::string body = MutateWith(seed, rng, bytes, 6);
    HTTPReply r = call(n.d, "POST", path, body);
    EXPECT_TRUE(r.status >= 200 && r.status < 500)
        << path << " " << body << ": " << r.status << " " << r.body;
  }
  EXPECT_EQ(call(n.d, "GET", "/api/cards/" + card).status, 200);
}

ProcResult cli(const DaemonProc& d, std::vector<std::string> args) {
  args.insert(args.begin(), VELK_BIN);
  return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data(), "VELK_NO_TRUNCATE=1"}, 60);
}

// The board and card words against the live daemon, human and --json.
TEST(KanbanAPI, CommandsAgainstALiveDaemon) {
  Node n;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a prefix of standard output (or of standard error when code is 1)
  };
  for (const auto& c : std::vector<Case>{
           {{"board", "ls"}, 0, "  board_default         Default\n"},
           {{"board", "create", "ops", "--name=Ops", "--scope=team"},
            0,
            "📋 Board created\n   ID:    ops\n   Name:  Ops\n   Scope: team\n"},
           {{"board", "create", "ops", "--name=Again"}, 1, "error: "},
           {{"board", "info", "ops"}, 0, "📋 Board: ops\n   Name:        Ops\n"},
           {{"board", "sub", "ops", "--max-wip=2"}, 0, "✓ Subscribed to board ops\n  Max WIP: 2\n"},
           {{"board", "card", "ls", "ops"}, 0, "(no cards)\n"},
           {{"board", "card", "move", "t_x"},
            1,
            "error: usage: velk board card move <id> --to=<column> [--reason=...]"},
           {{"board", "card", "mention", "t_x"},
            1,
            "error: unknown board card subcommand \"mention\""},
       }) {
    ProcResult r = cli(n.d, c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1] << " " << r.out << r.err;
    const std::string& got = c.code == 0 ? r.out : r.err;
    EXPECT_EQ(got.rfind(c.out, 0), 0u) << c.args[1] << ": " << got;
  }
  ProcResult made = cli(n.d, {"--json", "board", "card", "new", "ops", "--title=Ship"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string id = json::parse(made.out)["id"];
  EXPECT_EQ(cli(n.d, {"board", "card", "move", id, "--to=in_progress"}).out,
            "✓ Moved " + id + " \u2192 in_progress\n");
  ProcResult sub = cli(n.d, {"board", "card", "submit", id, "--result=shipped"});
  EXPECT_EQ(sub.out, "📤 Submitted " + id + " \u2192 done\n") << sub.err;
  ProcResult show = cli(n.d, {"board", "card", "show", id});
  EXPECT_NE(show.out.find("   Column:      done   (state=accepted)\n"), std::string::npos)
      << show.out;
  EXPECT_EQ(cli(n.d, {"board", "archive", "ops"}).out, "✓ Archived board ops\n");
  // The usage errors above sent nothing: no card was moved by them.
  EXPECT_EQ(sql(n.d, "SELECT count(*) FROM task_events WHERE task_id = 't_x'"), "0\n");
}

}  // namespace
}  // namespace velk::testsupport
