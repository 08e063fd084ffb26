// Cards shared between two real daemons on loopback by signed card messages, and a hostile
// js-libp2p peer that tries every way a card message could change another node's cards: on the
// topic and on the direct stream. The hostile peer's keys are made here; jose signs and verifies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/kanban/remote.h"
#include "jws/jws.h"
#include "lib/multiformats/base.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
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

HTTPReply call(const DaemonProc& d, const std::string& method, const std::string& path,
               const json& body = json::object()) {
  return HTTPDo(d.port(), method, path, d.Root(), body.dump());
}

json cardOn(const DaemonProc& d, const std::string& id) {
  HTTPReply r = call(d, "GET", "/api/cards/" + id);
  return r.status == 200 ? json::parse(r.body) : json::object();
}

bool waitCard(const DaemonProc& d, const std::string& id, const std::string& member,
              const std::string& want, std::chrono::milliseconds limit = 20s) {
  return WaitUntil([&] { return cardOn(d, id).value(member, "") == want; }, limit);
}

struct Two {
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b"};
  std::string da = didOf(a), db = didOf(b);
  Two() {
    EXPECT_TRUE(b.WaitLog("[cards] subscribed to /velk/board/v1", 10s)) << b.Log();
    Settle(3s);  // let the gossip meshes form over a few heartbeats
  }
  std::string card(const json& spec) {
    HTTPReply bd = call(a, "POST", "/api/board", {{"id", "shared"}, {"name", "Shared"}});
    EXPECT_TRUE(bd.status == 201 || bd.status == 409) << bd.body;
    HTTPReply r = call(a, "POST", "/api/board/shared/cards", {{"title", "ship"}, {"spec", spec}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["id"];
  }
};

TEST(KanbanSync, ACardLivesOnBothNodes) {
  Two n;
  const std::string id = n.card({{"goal", "ship it"}, {"acceptance_mode", "human"}});
  ASSERT_TRUE(waitCard(n.b, id, "column_key", "ready", 5s)) << n.b.Log();
  json board = json::parse(call(n.b, "GET", "/api/board/shared").body);
  EXPECT_EQ(board["name"], "shared");
  EXPECT_EQ(board["owner_did"], n.da);

  HTTPReply claim = call(n.b, "POST", "/api/cards/" + id + "/move", {{"to_column", "in_progress"}});
  ASSERT_EQ(claim.status, 200) << claim.body;
  ASSERT_TRUE(waitCard(n.a, id, "claimant", n.db)) << n.a.Log();
  EXPECT_EQ(cardOn(n.a, id)["column_key"], "in_progress");

  // A run on B with two checkpoints: A records two checkpoint events.
  sql(n.b,
      "INSERT INTO task_runs (task_id, claimant, status, started_at, last_heartbeat) VALUES ('" +
          id + "', '" + n.db + "', 'running', strftime('%s','now'), strftime('%s','now'))");
  for (const char* s : {"first half of the work is written", "second half of the work is done"}) {
    HTTPReply cp = call(n.b, "POST", "/api/cards/" + id + "/checkpoint", {{"summary", s}});
    ASSERT_EQ(cp.status, 200) << cp.body;
  }
  const std::string q =
      "SELECT count(*) FROM task_events WHERE kind = 'card.checkpoint' AND task_id = '" + id + "'";
  EXPECT_TRUE(WaitUntil([&] { return sql(n.a, q) == "2\n"; }, 20s)) << sql(n.a, q) << n.a.Log();
  sql(n.b, "UPDATE task_runs SET status = 'completed' WHERE task_id = '" + id + "'");

  HTTPReply sub = call(n.b, "POST", "/api/cards/" + id + "/submit", {{"result", "shipped"}});
  ASSERT_EQ(sub.status, 200) << sub.body;
  ASSERT_TRUE(waitCard(n.a, id, "column_key", "in_review")) << n.a.Log();
  HTTPReply rev = call(n.a, "POST", "/api/cards/" + id + "/review", {{"verdict", "accept"}});
  ASSERT_EQ(rev.status, 200) << rev.body;
  EXPECT_TRUE(waitCard(n.b, id, "column_key", "done")) << n.b.Log();
  EXPECT_EQ(cardOn(n.a, id)["column_key"], "done");
}

std::string hex(std::string_view s) { return HexEncode(s); }

// What a hostile message may not change on B.
std::string snapshot(const DaemonProc& d) {
  return sql(d,
             "SELECT id, column_key, state, COALESCE(claimant,''), spec_json, run_pause_reason, "
             "title FROM tasks ORDER BY id; SELECT id, owner_did, scope FROM boards ORDER BY id; "
             "SELECT count(*) FROM peers; SELECT count(*) FROM task_events;");
}

TEST(KanbanSync, AHostilePeerChangesNothing) {
  if (!HaveNode() ||
      !fs::Exists(std::string(VELK_SOURCE_DIR) + "/test/interop/node_modules/jose")) {
    GTEST_SKIP() << "no node binary or jose for the js peer";
  }
  Two n;
  const identity::Identity x = identity::Generate();
  const std::string y = identity::Generate().DID;
  velktest::JsPeer js("gossip_peer.mjs",
                      {std::string(kanban::kCardTopic), hex(x.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  for (const DaemonProc* d : {&n.a, &n.b}) {
    ASSERT_EQ(js.Ask("connect " + d->P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  }
  ASSERT_TRUE(js.WaitSubscribers(2));
  Settle(2s);  // a first publish is forwarded once the mesh has formed

  const std::string id = n.card({{"goal", "guarded"}});
  ASSERT_TRUE(waitCard(n.b, id, "column_key", "ready", 5s)) << n.b.Log();
  auto line = js.Wait([](const std::string& s) { return s.rfind("RECV ", 0) == 0; }, 20s);
  ASSERT_TRUE(line);
  const std::string captured = line->substr(line->find(' ', 5) + 1);
  const kanban::cardGossipMsg genuine = kanban::DecodeCardMsg(captured);
  ASSERT_EQ(genuine.Sender, n.da);

  // jose verifies A's message.
  TempDir tmp;
  auto jose = [&](const json& req) {
    const std::string file = tmp.Join("jws.json");
    fs::WriteFile(file, req.dump(), 0600);
    ProcResult r = RunNodeScript("jws_check.mjs", {file});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return json::parse(r.out);
  };
  json checked = jose({{"verify",
                        {{{"token", genuine.Sig},
                          {"payload", mf::Base64URLEncode(kanban::cardSignedPayload(genuine))},
                          {"x", mf::Base64URLEncode(identity::DIDToPublicKey(n.da))},
                          {"compact", false}}}}});
  EXPECT_TRUE(checked["verify"][0]["ok"].get<bool>()) << checked.dump();

  // B claims it, so that A's first message is older than B's copy.
  ASSERT_EQ(call(n.b, "POST", "/api/cards/" + id + "/move", {{"to_column", "in_progress"}}).status,
            200);
  ASSERT_TRUE(waitCard(n.a, id, "claimant", n.db)) << n.a.Log();
  Settle(1s);
  const std::string before = snapshot(n.b);
  const kanban::Card b_copy = [&] {
    kanban::cardGossipMsg m = kanban::DecodeCardMsg(captured);
    m.Card.ColumnKey = "in_progress", m.Card.State = "claimed", m.Card.Claimant = n.db;
    return m.Card;
  }();

  auto signedBy = [](const identity::Identity& k, kanban::cardGossipMsg m) {
    m.Event.Actor = k.DID;
    kanban::SignCardMsg(m, k.PrivateKey, k.DID);
    return kanban::EncodeCardMsg(m);
  };
  auto own = [&](const std::string& action, kanban::Card c, int64_t version = 50) {
    kanban::cardGossipMsg m{.Action = action, .Card = std::move(c), .Version = version};
    m.Event = {.TaskID = m.Card.ID, .Kind = action, .CreatedAt = 1'800'000'000};
    return m;
  };
  std::vector<std::pair<std::string, std::string>> topic;  // what, message
  {
    kanban::cardGossipMsg m = genuine;
    m.Sig.clear();
    topic.push_back({"unsigned", kanban::EncodeCardMsg(m)});
  }
  {
    kanban::cardGossipMsg m = genuine;
    m.Version = 60;
    m.Sig = jws::Sign(x.PrivateKey, x.DID, kanban::cardSignedPayload(m));
    topic.push_back({"signed by X naming A", kanban::EncodeCardMsg(m)});
  }
  for (auto change : std::vector<std::function<void(kanban::cardGossipMsg&)>>{
           [](auto& m) { m.Card.ColumnKey = "done", m.Card.State = "accepted"; },
           [&](auto& m) { m.Card.Claimant = x.DID; },
           [](auto& m) { m.Card.Spec->Goal = "rewritten"; }}) {
    kanban::cardGossipMsg m = genuine;
    change(m);
    topic.push_back({"replayed and changed", kanban::EncodeCardMsg(m)});
  }
  {
    kanban::Card c = b_copy;
    c.ColumnKey = "blocked", c.State = "claimed";
    topic.push_back({"own move", signedBy(x, own("card.moved", c))});
    c = b_copy;
    c.RunPauseReason = "budget_paused";
    topic.push_back({"own pause", signedBy(x, own("card.paused", c))});
    kanban::cardGossipMsg m = own("card.moved", b_copy);
    m.BoardScope = "public";
    topic.push_back({"own scope change", signedBy(x, m)});
  }
  {
    kanban::Card c = b_copy;
    c.Claimant = y;
    topic.push_back({"claim naming another", signedBy(x, own("card.moved", c))});
  }
  kanban::Card fresh = b_copy;
  fresh.Publisher = x.DID, fresh.Claimant.clear(), fresh.BoardID = "xboard";
  fresh.ColumnKey = "ready", fresh.State = "created";
  {
    kanban::Card c = fresh;
    c.ID = "t_$(touch /tmp/k)";
    topic.push_back({"shell id", signedBy(x, own("card.created", c))});
    c = fresh;
    c.ID = "t_00000000aaaa";
    kanban::cardGossipMsg m = own("card.created", c);
    m.BoardScope = "org:" + y;
    topic.push_back({"org scope", signedBy(x, m)});
    c.ID = "t_00000000bbbb";
    for (int i = 0; i < 1000; ++i) c.ReviewerDID += (i ? " " : "") + identity::Generate().DID;
    topic.push_back({"thousand DIDs", signedBy(x, own("card.created", c))});
  }
  for (const auto& [what, m] : topic) {
    ASSERT_EQ(js.Ask("publish " + m, {"PUBLISHED", "ERR"}).value_or(""), "PUBLISHED") << what;
  }
  const std::string proto(kanban::kCardSyncProtocol);
  // On the stream: a message of A's (a genuine one) sent by X, and one byte too many.
  EXPECT_TRUE(js.Ask("ask " + n.b.P2PAddr() + " " + proto + " " + hex(captured), {"REPLY", "ERR"}));
  EXPECT_TRUE(js.Ask("ask " + n.b.P2PAddr() + " " + proto + " " +
                         hex(std::string(kanban::kMaxCardMessage + 1, ' ')),
                     {"REPLY", "ERR"}, 30s));

  for (const char* log :
       {"[cards] \u2717 rejected unsigned", "[cards] \u2717 signature verification",
        "sender holds no role", "card id is not a card ID", "organisation boards are not supported",
        "reviewer_did is not a did:key", "is not the stream's peer", "[board-sync] decode from"}) {
    EXPECT_TRUE(n.b.WaitLog(log, 20s)) << log << "\n" << n.b.Log();
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return n.b.CountLog("[cards] \u2717 signature verification failed") >= 4; }, 10s));
  EXPECT_EQ(snapshot(n.b), before);

  // A well-formed card of the js peer's own, signed with jose, is taken.
  kanban::cardGossipMsg mine = own("card.created", fresh, 1);
  mine.Card.ID = "t_00000000cccc";
  mine.Event.TaskID = mine.Card.ID;
  mine.Sender = mine.Event.Actor = x.DID;
  json signed_ = jose({{"verify", json::array()},
                       {"sign",
                        {{"x", mf::Base64URLEncode(x.PublicKey)},
                         {"d", mf::Base64URLEncode(x.PrivateKey.substr(0, 32))},
                         {"kid", x.DID},
                         {"payload", mf::Base64URLEncode(kanban::cardSignedPayload(mine))}}}});
  mine.Sig = signed_["signed"];
  ASSERT_EQ(js.Ask("publish " + kanban::EncodeCardMsg(mine), {"PUBLISHED", "ERR"}).value_or(""),
            "PUBLISHED");
  EXPECT_TRUE(waitCard(n.b, mine.Card.ID, "publisher", x.DID)) << n.b.Log();
  json xb = json::parse(call(n.b, "GET", "/api/board/xboard").body);
  EXPECT_EQ(xb["owner_did"], x.DID);

  // An older copy of its own card after that one changes nothing.
  kanban::cardGossipMsg older = mine;
  older.Card.ColumnKey = "draft";
  older.Event.CreatedAt -= 10;
  older.Version = 2;
  mine.Card.ColumnKey = "backlog";
  mine.Version = 3;
  kanban::SignCardMsg(mine, x.PrivateKey, x.DID);
  kanban::SignCardMsg(older, x.PrivateKey, x.DID);
  for (const auto& m : {mine, older}) {
    ASSERT_EQ(js.Ask("publish " + kanban::EncodeCardMsg(m), {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  }
  EXPECT_TRUE(n.b.WaitLog("(event only: the copy here is newer)", 20s)) << n.b.Log();
  EXPECT_EQ(cardOn(n.b, mine.Card.ID)["column_key"], "backlog");
}

// B's watchdog ends B's run whose heartbeats stopped and frees the card; A sees it back in ready.
// A run B left running when it stopped is closed when B starts again, and A sees that too.
TEST(KanbanSync, StaleAndOrphanRunsFreeTheirCardsOnEveryNode) {
  for (auto [k, v] : {std::pair{"VELK_WATCHDOG_LEASE_MS", "2000"},
                      {"VELK_WATCHDOG_L1_INTERVAL_MS", "300"},
                      {"VELK_WATCHDOG_L2_INTERVAL_MS", "300"},
                      {"VELK_WATCHDOG_L3_INTERVAL_MS", "300"}}) {
    ::setenv(k, v, 1);
  }
  Two n;
  const std::string id = n.card({{"goal", "watched"}});
  ASSERT_TRUE(waitCard(n.b, id, "column_key", "ready")) << n.b.Log();
  auto claim = [&] {
    ASSERT_EQ(
        call(n.b, "POST", "/api/cards/" + id + "/move", {{"to_column", "in_progress"}}).status,
        200);
    ASSERT_TRUE(waitCard(n.a, id, "claimant", n.db)) << n.a.Log();
  };
  auto run = [&](const std::string& heartbeat) {
    sql(n.b,
        "INSERT INTO task_runs (task_id, claimant, status, started_at, last_heartbeat, "
        "adapter_id) VALUES ('" +
            id + "', '" + n.db + "', 'running', strftime('%s','now'), " + heartbeat +
            ", 'hermes')");
  };
  claim();
  run("strftime('%s','now') - 100");
  ASSERT_TRUE(n.b.WaitLog("[watchdog L1] swept 1 task(s)", 20s)) << n.b.Log();
  EXPECT_TRUE(n.b.WaitLog("[watchdog] released card " + id, 20s)) << n.b.Log();
  EXPECT_EQ(sql(n.b, "SELECT status FROM task_runs WHERE task_id = '" + id + "'"), "crashed\n");
  EXPECT_EQ(sql(n.b, "SELECT count(*) FROM task_events WHERE kind = 'task.run_failed'"), "1\n");
  EXPECT_TRUE(waitCard(n.a, id, "column_key", "ready")) << n.a.Log();
  EXPECT_FALSE(cardOn(n.a, id).contains("claimant")) << cardOn(n.a, id).dump();

  claim();
  run("0");  // never renewed: the lease sweep passes it by
  n.b.Kill();
  n.b.Spawn(true);
  EXPECT_TRUE(n.b.WaitLog("[kanban] recovered 1 orphan run(s) from previous daemon", 20s))
      << n.b.Log();
  EXPECT_TRUE(waitCard(n.b, id, "column_key", "ready")) << n.b.Log();
  EXPECT_TRUE(waitCard(n.a, id, "column_key", "ready", 40s)) << n.a.Log();
  for (const char* k : {"VELK_WATCHDOG_LEASE_MS", "VELK_WATCHDOG_L1_INTERVAL_MS",
                        "VELK_WATCHDOG_L2_INTERVAL_MS", "VELK_WATCHDOG_L3_INTERVAL_MS"}) {
    ::unsetenv(k);
  }
}

// A card run through the Hermes runtime: a stand-in "hermes" first on the search path prints
// three events and exits 0, the card is submitted by itself; the route's refusals.
TEST(KanbanRun, ACardRunsThroughHermesAndIsSubmitted) {
  const std::string fake = std::string(VELK_SOURCE_DIR) + "/internal/orchestrator/testdata";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (fake + ":" + path).c_str(), 1);
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(a.WaitLog("orchestrator: [hermes]", 20s)) << a.Log();
  ASSERT_EQ(call(a, "POST", "/api/board", {{"id", "runs"}, {"name", "Runs"}}).status, 201);
  HTTPReply c =
      call(a, "POST", "/api/board/runs/cards",
           {{"title", "run me"}, {"spec", {{"goal", "g"}, {"acceptance_mode", "human"}}}});
  ASSERT_EQ(c.status, 201) << c.body;
  const std::string id = json::parse(c.body)["id"];
  const std::string work = dir.Join("work");
  fs::MkdirAll(work, 0700);
  fs::WriteFile(work + "/mode", "complete", 0600);

  HTTPReply early = call(a, "POST", "/api/cards/" + id + "/run", {{"workdir", work}});
  EXPECT_EQ(early.status, 422) << early.body;
  EXPECT_NE(early.body.find("claimant mismatch"), std::string::npos) << early.body;
  EXPECT_EQ(HTTPDo(a.port(), "POST", "/api/cards/" + id + "/run", a.Root(), "{").status, 400);

  ASSERT_EQ(call(a, "POST", "/api/cards/" + id + "/move", {{"to_column", "in_progress"}}).status,
            200);
  HTTPReply run = call(a, "POST", "/api/cards/" + id + "/run", {{"workdir", work}});
  ASSERT_EQ(run.status, 200) << run.body << a.Log();
  json r = json::parse(run.body);
  EXPECT_EQ(r["Status"], "completed_self_reported");
  EXPECT_EQ(r["Events"], 3);
  EXPECT_EQ(cardOn(a, id)["column_key"], "in_review");
  const std::string env = fs::ReadFile(work + "/env.txt").value_or("");
  EXPECT_NE(env.find("VELK_TASK_ID=" + id), std::string::npos);
  EXPECT_EQ(env.find("VELMORA_API_TOKEN"), std::string::npos);

  // The command waits for a run longer than the client's usual 10 s.
  auto velk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BIN);
    return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + a.data(), "VELK_NO_TRUNCATE=1"}, 120);
  };
  HTTPReply c2 =
      call(a, "POST", "/api/board/runs/cards", {{"title", "slow"}, {"spec", {{"goal", "g"}}}});
  const std::string slow = json::parse(c2.body)["id"];
  ASSERT_EQ(call(a, "POST", "/api/cards/" + slow + "/move", {{"to_column", "in_progress"}}).status,
            200);
  const std::string work2 = dir.Join("work2");
  fs::MkdirAll(work2, 0700);
  fs::WriteFile(work2 + "/mode", "slow", 0600);
  ProcResult cli = velk({"board", "card", "run", slow, "--workdir=" + work2});
  ASSERT_EQ(cli.exit_code, 0) << cli.out << cli.err;
  EXPECT_EQ(cli.out.rfind("\U0001F680 Run completed: run_id=", 0), 0u) << cli.out;
  EXPECT_NE(cli.out.find("status=completed_self_reported events=1"), std::string::npos) << cli.out;

  // Diagnostics of a card, as the route and the command show them.
  for (int i = 0; i < 3; ++i) {
    sql(a, "INSERT INTO task_runs (task_id, claimant, status, started_at) VALUES ('" + slow +
               "', 'did:key:zW', 'crashed', 1)");
  }
  HTTPReply diag = call(a, "GET", "/api/tasks/" + slow + "/diagnostics");
  ASSERT_EQ(diag.status, 200) << diag.body;
  json d = json::parse(diag.body);
  EXPECT_EQ(d["task_id"], slow);
  EXPECT_EQ(d["diagnostics"][0]["rule"], "repeated_failures");
  EXPECT_EQ(call(a, "GET", "/api/tasks/ab/diagnostics").status, 400);
  EXPECT_EQ(call(a, "GET", "/api/tasks/" + id + "/diagnostics").body,
            json({{"task_id", id}, {"diagnostics", nullptr}}).dump() + "\n");
  ProcResult human = velk({"task", "diagnose", slow});
  EXPECT_EQ(human.out, "Task " + slow +
                           " \u2014 1 diagnostic(s):\n\n[ERR ] 3 consecutive run failures\n"
                           "       Same task has been claimed and abandoned/timed-out repeatedly. "
                           "Consider reassigning or escalating.\n       Actions:\n"
                           "       > reassign   Reassign to a different claimant\n"
                           "       - unblock    Open a dispute or escalate\n\n")
      << human.err;
  ProcResult machine = velk({"--json", "task", "diagnose", slow});
  EXPECT_EQ(json::parse(machine.out), d) << machine.out;
  ProcResult healthy = velk({"task", "diagnose", id});
  EXPECT_EQ(healthy.out, "Task " + id + ": no diagnostics \u2014 looks healthy.\n");
  ProcResult bad = velk({"task", "diagnose", "ab"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE((bad.out + bad.err).find("invalid task id format: ab"), std::string::npos)
      << bad.out << bad.err;
}

// Ctrl-C on `velk board card run` ends the run, not only the command: the runtime's process is
// gone, the run is recorded "aborted" with error "interrupted" and the card stays claimed.
TEST(KanbanRun, InterruptingTheCommandEndsTheRun) {
  const std::string fake = std::string(VELK_SOURCE_DIR) + "/internal/orchestrator/testdata";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (fake + ":" + path).c_str(), 1);
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(a.WaitLog("orchestrator: [hermes]", 20s)) << a.Log();
  ASSERT_EQ(call(a, "POST", "/api/board", {{"id", "runs"}, {"name", "Runs"}}).status, 201);
  HTTPReply c =
      call(a, "POST", "/api/board/runs/cards", {{"title", "hangs"}, {"spec", {{"goal", "g"}}}});
  ASSERT_EQ(c.status, 201) << c.body;
  const std::string id = json::parse(c.body)["id"];
  ASSERT_EQ(call(a, "POST", "/api/cards/" + id + "/move", {{"to_column", "in_progress"}}).status,
            200);
  const std::string work = dir.Join("work");
  fs::MkdirAll(work, 0700);
  fs::WriteFile(work + "/mode", "hang", 0600);

  const std::string out = dir.Join("cli.out");
  std::vector<std::string> args{VELK_BIN, "board", "card", "run", id, "--workdir=" + work};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"VELMORA_DATA_DIR=" + a.data(), "VELK_NO_TRUNCATE=1", "NO_COLOR=1",
                               "PATH=" + path};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t cli = -1;
  ASSERT_EQ(posix_spawn(&cli, VELK_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  ASSERT_TRUE(WaitUntil([&] { return fs::ReadFile(work + "/started").has_value(); }, 30s))
      << a.Log();
  const pid_t child = std::stoi(fs::ReadFile(work + "/child.pid").value_or("0"));
  ASSERT_GT(child, 0);
  ::kill(cli, SIGINT);
  int status = 0;
  bool ended = WaitUntil([&] { return ::waitpid(cli, &status, WNOHANG) == cli; }, 30s);
  if (!ended) ::kill(cli, SIGKILL), ::waitpid(cli, &status, 0);
  ASSERT_TRUE(ended) << a.Log();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string printed = fs::ReadFile(out).value_or("");
  EXPECT_NE(printed.find("status=aborted"), std::string::npos)
      << printed << fs::ReadFile(out + ".err").value_or("");
  EXPECT_TRUE(WaitUntil([&] { return ::kill(child, 0) != 0; }, 15s)) << "runtime still running";
  EXPECT_EQ(sql(a, "SELECT status, error FROM task_runs WHERE task_id = '" + id + "'"),
            "aborted|interrupted\n");
  json card = cardOn(a, id);
  EXPECT_EQ(card["column_key"], "in_progress");
  EXPECT_EQ(card["claimant"], didOf(a));
}

}  // namespace
}  // namespace velk::testsupport
