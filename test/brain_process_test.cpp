// Real daemons on loopback with their own data folders, over real HTTP: every brain route's
// refusals, a board opened, posted to and voted on, and as it stands after a restart; boards
// replicated between two and three nodes; and a hostile js-libp2p peer on the board's topics.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/strings.h"
#include "internal/brain/cogunit.h"
#include "internal/identity/identity.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Sets the node's own reputation in its database beside the running daemon.
void setReputation(const DaemonProc& d, const std::string& did, double rep) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.data() + "/velk.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO peers (did, reputation_global) VALUES (?, ?) ON "
                               "CONFLICT(did) DO UPDATE SET reputation_global = excluded.reputation_global",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, did.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 2, rep);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

json post(const DaemonProc& d, const std::string& path, const json& body, int want) {
  auto r = d.Post(path, body.dump());
  EXPECT_EQ(r.status, want) << path << " " << r.body;
  return json::parse(r.body, nullptr, false);
}

// One statement on the database beside the daemon (it may be running).
void execSQL(const DaemonProc& d, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.data() + "/velk.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

struct RouteCase {
  std::string path, body;
  int status;
  std::string message;  // a prefix of the answer's message; empty: not checked
};

void runTable(const DaemonProc& d, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    HTTPReply r = d.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " -> " << r.body;
    if (c.message.empty()) continue;
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j.value("message", "").rfind(c.message, 0), 0u)
        << c.path << " " << c.body << " -> " << r.body;
  }
}

const std::string kBB = "/api/brain/blackboard";

json claim(const std::string& subject = "sky") {
  return {{"type", "claim"},
          {"content",
           {{"subject", subject}, {"predicate", "is"}, {"object", "blue"}, {"confidence", 0.8}}}};
}

// Every brain route's refusals as a real daemon answers them over HTTP.
TEST(BrainProcess, RouteErrorTables) {
  TempDir dir("brain-routes");
  DaemonProc d(dir);
  const std::string did = d.GetJSON("/api/status")["did"];

  // The not-found answers of the unit and vote routes carry their hints.
  struct NotFound {
    std::string path, message, example;
  };
  for (const auto& c : std::vector<NotFound>{
           {kBB + "/none/unit", "blackboard not found for task none", "velk brain open none --ttl 30"},
           {kBB + "/none/vote", "blackboard not found for task none", "velk brain open none"}}) {
    json j = post(d, c.path, claim(), 404);
    EXPECT_EQ(j["message"], c.message);
    EXPECT_EQ(j["example"], c.example);
    EXPECT_EQ(j["doc_url"], "/api/agent-skill#brain");
    EXPECT_FALSE(j.value("suggestion", "").empty()) << j;
  }
  runTable(d, {
                  {kBB, "{", 400, "invalid JSON: "},
                  {kBB, R"({"task_id":""})", 400, "task_id required"},
                  {kBB, R"({"task_id":"t","ttl_min":"x"})", 400, "invalid JSON: ttl_min"},
                  {kBB + "/none/join", "{}", 404, "blackboard not found"},
                  {kBB + "/none/leave", "{}", 404, "blackboard not found"},
                  {kBB + "/none/seat", R"({"id":"s"})", 404, "blackboard not found"},
                  {kBB + "/none/invite", R"({"target_did":"did:key:zX"})", 404,
                   "blackboard not found"},
              });
  EXPECT_EQ(d.Get(kBB + "/none/alignment", d.Root()).status, 404);
  EXPECT_EQ(d.Get(kBB + "/none/seats", d.Root()).status, 404);

  ASSERT_EQ(d.Post(kBB, R"({"task_id":"t","ttl_min":5})").status, 201);
  // Seats cannot open on a forming board; an invitation there records the invitee only.
  runTable(d, {{kBB + "/t/seat", R"({"id":"s1"})", 409, "brain: cannot add seat in phase forming"},
               {kBB + "/t/reopen", "{}", 409,
                "cannot reopen from phase forming (must be concluded)"}});
  json inv = post(d, kBB + "/t/invite", {{"target_did", "did:key:zInvitee"}}, 200);
  EXPECT_EQ(inv["seat_id"], "invited-did:key:zInvitee");

  runTable(d, {
                  {kBB + "/t/unit", "{", 400, "invalid JSON in unit body: "},
                  {kBB + "/t/unit", R"({"type":2,"content":{"subject":"s","confidence":0.5}})", 400,
                   "conclusion units are system-generated, not user-submittable"},
                  {kBB + "/t/unit", R"({"type":3,"content":{"subject":"s","confidence":0.5}})", 400,
                   "intent units must be submitted via /api/intent"},
                  {kBB + "/t/unit", R"({"type":5,"content":{"subject":"s","confidence":0.5}})", 400,
                   "retraction units are not directly submittable to blackboard"},
                  {kBB + "/t/unit", R"({"type":6,"content":{"subject":"s","confidence":0.5}})", 400,
                   "invalid type: 6"},
                  {kBB + "/t/unit", R"({"type":0,"content":{"subject":"s","confidence":1.0000001}})",
                   400, "content.confidence must be [0,1]"},
                  {kBB + "/t/unit",
                   R"({"type":0,"scope":"Global","content":{"subject":"s","confidence":0.5}})", 400,
                   "scope must be 'local' or 'global', got 'Global'"},
                  {kBB + "/t/unit", R"({"type":"Claim","content":{"subject":"s"}})", 400,
                   "invalid JSON in unit body: "},
                  {kBB + "/t/unit", R"({"type":0,"content":{"subject":"s","confidence":0}})", 201, ""},
                  {kBB + "/t/unit", R"({"type":"policy","content":{"subject":"s","confidence":1}})",
                   201, ""},
              });
  const std::string uid = post(d, kBB + "/t/unit", claim(), 201)["unit_id"];
  runTable(d, {
                  {kBB + "/t/vote", "{", 400, "invalid JSON in vote body: "},
                  {kBB + "/t/vote", R"({"unit_id":"x","vote":0})", 400, "vote must be +1 or -1"},
                  {kBB + "/t/vote", R"({"unit_id":"x","vote":2})", 400, "vote must be +1 or -1"},
                  {kBB + "/t/vote", R"({"unit_id":"x","vote":-2})", 400, "vote must be +1 or -1"},
                  {kBB + "/t/vote", R"({"unit_id":"cog:none","vote":1})", 409,
                   "unit cog:none not found"},
                  {kBB + "/t/vote", json{{"unit_id", uid}, {"vote", -1}}.dump(), 409,
                   "agent " + did + " already voted on unit " + uid},
              });
  // The vote refusals carry the hint of the command that does it right.
  json bad_vote = post(d, kBB + "/t/vote", {{"unit_id", "x"}, {"vote", 0}}, 400);
  EXPECT_EQ(bad_vote["example"], R"({"unit_id":"cog:abc:123","vote":1})");
  EXPECT_EQ(bad_vote["doc_url"], "/api/agent-skill#brain");

  // The join gate reads the node's reputation: 19.6 shows as 20 and is still refused.
  struct Gate {
    double rep;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Gate>{
           {0, 403, "reputation 0 < 20 required to join blackboard"},
           {19.6, 403, "reputation 20 < 20 required to join blackboard"},
           {20.0, 200, ""}}) {
    setReputation(d, did, c.rep);
    json j = post(d, kBB + "/t/join", json::object(), c.status);
    if (c.status != 200) {
      EXPECT_EQ(j["message"], c.message);
    }
  }
  json parts = d.GetJSON("/api/tasks/t/participants");
  ASSERT_TRUE(parts.is_array()) << parts;
  bool joined = false;
  for (const auto& p : parts) joined |= p["agent_did"] == did && p["role"] == "participant";
  EXPECT_TRUE(joined) << parts;

  runTable(d, {
                  {kBB + "/t/seat", "[", 400, "invalid request body"},
                  {kBB + "/t/seat", "{}", 400, "seat id required"},
                  {kBB + "/t/seat", R"({"id":"s1"})", 201, ""},
                  {kBB + "/t/seat", R"({"id":"s1"})", 409, "brain: duplicate seat id \"s1\""},
                  {kBB + "/t/seat/s1/assign", "{}", 200, ""},
                  {kBB + "/t/seat/s1/assign", "{}", 409, "brain: seat \"s1\" is assigned, not open"},
                  {kBB + "/t/seat/zz/assign", "{}", 409, "brain: seat \"zz\" not found"},
                  {kBB + "/t/seat/s1/state", R"({"state":"open"})", 400,
                   "invalid state: must be in-progress, done, or blocked"},
                  {kBB + "/t/seat/zz/state", R"({"state":"done"})", 404, "seat not found: zz"},
                  {kBB + "/t/seat/s1/state", R"({"state":"done"})", 200, ""},
                  {kBB + "/t/invite", "{}", 400, "target_did required"},
              });
  json seats = d.GetJSON(kBB + "/t/seats");
  ASSERT_EQ(seats.size(), 1u) << seats;
  EXPECT_EQ(seats[0]["assignee"], did);
  EXPECT_EQ(seats[0]["state"], "done");

  // A board this node left: no posts, no invitations.
  ASSERT_EQ(d.Post(kBB, R"({"task_id":"m"})").status, 201);
  ASSERT_EQ(d.Post(kBB + "/m/unit", claim().dump()).status, 201);
  ASSERT_EQ(d.Post(kBB + "/m/leave", "{}").status, 200);
  runTable(d, {{kBB + "/m/unit", claim().dump(), 409, "blackboard phase is archived, cannot add units"},
               {kBB + "/m/invite", R"({"target_did":"did:key:zX"})", 403,
                "only BB members can invite"}});

  // Reads of what does not exist, and the task's projection when only a conclusion is known.
  HTTPReply none = d.Get(kBB + "/nope", d.Root());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body)["message"],
            "no blackboard, no plasma, no task projection for nope");
  execSQL(d, "INSERT INTO plasma_conclusions (cid, task_id, subject, created_at) VALUES "
             "('cog:conclusion:p', 'p', 'sub', 5)");
  json proj = d.GetJSON(kBB + "/p");
  EXPECT_EQ(proj["membership"], "non-member");
  EXPECT_EQ(proj["plasma_conclusions"][0]["cid"], "cog:conclusion:p");
  EXPECT_EQ(d.GetJSON("/api/tasks/q/participants"), json(nullptr));
  EXPECT_EQ(d.GetJSON(kBB + "/q/contributions"),
            (json{{"task_id", "q"}, {"receipts", nullptr}, {"splits", nullptr}}));
  EXPECT_EQ(d.GetJSON("/api/brain/status")["active_blackboards"], 2);
  EXPECT_EQ(post(d, "/api/brain/gc", json::object(), 200), (json{{"removed", 0}, {"remaining", 2}}));
}

// A concluded board from an earlier run refuses joins until it is reopened.
TEST(BrainProcess, ConcludedBoardRefusesJoinsUntilReopened) {
  TempDir dir("brain-concluded");
  DaemonProc d(dir);
  const std::string did = d.GetJSON("/api/status")["did"];
  setReputation(d, did, 50);
  d.Kill();
  const json snap{{"task_id", "c"},        {"creator_id", "did:key:zOther"},
                  {"phase", "concluded"},  {"members", {"did:key:zOther"}},
                  {"units", json::array()}, {"votes", json::array()},
                  {"created_at", std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()},
                  {"ttl_seconds", 600}};
  execSQL(d, "INSERT INTO blackboard_snapshots (task_id, creator_id, phase, snapshot_json, "
             "updated_at) VALUES ('c', 'did:key:zOther', 'active', '" + snap.dump() + "', 1)");
  d.Spawn(true);
  ASSERT_TRUE(d.WaitLog("[brain] restored blackboard c (phase=concluded", 20s)) << d.Log();
  runTable(d, {{kBB, R"({"task_id":"c"})", 409,
                "auto-join failed: blackboard is concluded, cannot join"},
               {kBB + "/c/join", "{}", 409, "blackboard is concluded, cannot join"},
               {kBB + "/c/reopen", "{}", 200, ""},
               {kBB + "/c/join", "{}", 200, ""}});
  EXPECT_EQ(d.GetJSON(kBB + "/c")["phase"], "active");
}

// The hourly allowance counts refused posts too; the 51st attempt of the hour answers 429.
TEST(BrainProcess, UnitRateLimitOverHTTP) {
  TempDir dir("brain-rate");
  DaemonProc d(dir);
  ASSERT_EQ(d.Post(kBB, R"({"task_id":"t"})").status, 201);
  for (int i = 0; i < 50; ++i) {
    const json body = i % 2 ? claim("s" + std::to_string(i)) : json{{"type", 2}};
    ASSERT_NE(d.Post(kBB + "/t/unit", body.dump()).status, 429) << i;
  }
  json over = post(d, kBB + "/t/unit", claim(), 429);
  EXPECT_EQ(over["message"], "cognitive unit rate limit exceeded");
}

TEST(BrainProcess, BoardSurvivesRestart) {
  TempDir dir("brain-proc");
  DaemonProc d(dir);
  const std::string did = d.GetJSON("/api/status")["did"];

  json open = post(d, "/api/brain/blackboard", {{"task_id", "t"}, {"ttl_min", 5}}, 201);
  EXPECT_EQ(open["phase"], "forming");
  EXPECT_EQ(open["members"], json::array({did}));
  EXPECT_EQ(open["ttl_seconds"], 300);

  json unit = post(d, "/api/brain/blackboard/t/unit",
                   {{"type", "claim"},
                    {"content", {{"subject", "sky"}, {"predicate", "is"}, {"object", "blue"},
                                 {"confidence", 0.8}}}},
                   201);
  const std::string uid = unit["unit_id"];
  EXPECT_EQ(uid.rfind("cog:", 0), 0u);
  EXPECT_EQ(unit["phase"], "active");
  json board = d.GetJSON("/api/brain/blackboard/t");
  EXPECT_EQ(board["votes"][uid], 1);
  EXPECT_EQ(d.GetJSON("/api/cas/blocks?type=12")["count"], 1);
  post(d, "/api/brain/blackboard/t/vote", {{"unit_id", uid}, {"vote", 1}}, 409);

  // The join gate reads the node's reputation: 19.6 shows as 20 and is still refused.
  setReputation(d, did, 19.6);
  json refused = post(d, "/api/brain/blackboard/t/join", json::object(), 403);
  EXPECT_EQ(refused["message"], "reputation 20 < 20 required to join blackboard");
  setReputation(d, did, 20.0);
  EXPECT_EQ(post(d, "/api/brain/blackboard/t/join", json::object(), 200)["status"], "joined");
  EXPECT_EQ(post(d, "/api/brain/blackboard/none/unit", json::object(), 404)["doc_url"],
            "/api/agent-skill#brain");

  // A board left before the restart is not restored.
  post(d, "/api/brain/blackboard", {{"task_id", "gone"}}, 201);
  post(d, "/api/brain/blackboard/gone/leave", json::object(), 200);

  d.Kill();
  d.Spawn(true);
  ASSERT_TRUE(d.WaitLog("[brain] restored blackboard t (phase=active, members=1, units=1)", 20s))
      << d.Log();
  json after = d.GetJSON("/api/brain/blackboard/t");
  EXPECT_EQ(after["members"], board["members"]);
  EXPECT_EQ(after["votes"], board["votes"]);
  EXPECT_EQ(after["units"], board["units"]);
  EXPECT_EQ(after["created_at"], board["created_at"]);
  EXPECT_EQ(after["phase"], "active");
  EXPECT_EQ(d.Get("/api/brain/blackboard/gone", d.Root()).status, 404);
  EXPECT_EQ(d.Log().find("[brain] restored blackboard gone"), std::string::npos);

  // A board past its lifetime comes back with its own creation time, is purged at once, and a
  // later restart does not bring it back.
  d.Kill();
  const int64_t hour_ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() -
                           3600 * 1000;
  const json old{{"task_id", "old"},   {"creator_id", did},       {"phase", "active"},
                 {"members", {did}},   {"units", json::array()}, {"votes", json::array()},
                 {"created_at", hour_ago}, {"ttl_seconds", 60}};
  execSQL(d, "INSERT INTO blackboard_snapshots (task_id, creator_id, phase, snapshot_json, "
             "updated_at) VALUES ('old', '" + did + "', 'active', '" + old.dump() + "', 1)");
  for (int run = 2; run <= 3; ++run) {
    d.Spawn(true);
    ASSERT_TRUE(WaitUntil(
        [&] { return d.CountLog("[brain] restored blackboard t (phase=active") == run; }, 20s))
        << d.Log();
    EXPECT_EQ(d.Get("/api/brain/blackboard/old", d.Root()).status, 404) << run;
    if (run == 2) d.Kill();
  }
  EXPECT_EQ(d.CountLog("[brain] restored blackboard old"), 1) << d.Log();
}

// ---- boards between nodes

std::string didOf(const DaemonProc& d) { return d.GetJSON("/api/status")["did"]; }
std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

// What a replica shows of a board: members, unit ids, net votes and phase; null without one.
json view(const DaemonProc& d, const std::string& task) {
  HTTPReply r = d.Get(kBB + "/" + task, d.Root());
  if (r.status != 200) return nullptr;
  json b = json::parse(r.body, nullptr, false);
  if (!b.is_object() || !b.contains("members")) return nullptr;
  json ids = json::array();
  for (const auto& u : b["units"]) ids.push_back(u["id"]);
  return {{"members", b["members"]}, {"units", ids}, {"votes", b["votes"]}, {"phase", b["phase"]}};
}

// The net vote of a unit in a view; nullopt when the view holds none for it.
std::optional<int64_t> netVote(const json& v, const std::string& unit) {
  if (!v.is_object() || !v["votes"].is_object() || !v["votes"].contains(unit)) return std::nullopt;
  return v["votes"][unit].get<int64_t>();
}

bool hasMember(const json& v, const std::string& did) {
  if (!v.is_object()) return false;
  for (const auto& m : v["members"]) {
    if (m == did) return true;
  }
  return false;
}

// The board's row in the snapshot store beside the running daemon; empty without one.
std::string storedSnapshot(const DaemonProc& d, const std::string& task) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2((d.data() + "/velk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT snapshot_json FROM blackboard_snapshots WHERE task_id = ?",
                           -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, task.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Opens the board on d until every peer holds it: an announcement sent before a peer's
// subscription reached d's router is lost, and opening again repeats it.
bool openUntilSeen(const DaemonProc& d, const std::vector<const DaemonProc*>& peers,
                   const std::string& task) {
  const std::string creator = didOf(d);
  return WaitUntil(
      [&] {
        d.Post(kBB, json{{"task_id", task}}.dump());
        for (const DaemonProc* p : peers) {
          if (!hasMember(view(*p, task), creator)) return false;
        }
        return true;
      },
      30s, 500ms);
}

TEST(BrainNet, TwoDaemonsReplicate) {
  TempDir dir("brain-two");
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  const std::string da = didOf(a), db = didOf(b);
  ASSERT_TRUE(openUntilSeen(a, {&b}, "t")) << b.Log();
  EXPECT_TRUE(b.WaitLog(
      "[brain] discovered blackboard t from " + peerOf(a).substr(0, 16) + " (creator=" + da + ")",
      5s))
      << b.Log();

  // A's claim reaches B with A's vote, byte for byte the unit A holds, kept as a block.
  const std::string uid = post(a, kBB + "/t/unit", claim(), 201)["unit_id"];
  ASSERT_TRUE(WaitUntil([&] { return netVote(view(b, "t"), uid) == 1; }, 20s)) << b.Log();
  EXPECT_EQ(b.GetJSON(kBB + "/t")["units"], a.GetJSON(kBB + "/t")["units"]);
  EXPECT_EQ(b.GetJSON("/api/cas/blocks?type=12")["count"], 1);

  // B joins, leaves and joins again; A follows each step.
  setReputation(b, db, 20);
  struct Step {
    const char* route;
    bool member;
  };
  for (const auto& s : std::vector<Step>{{"join", true}, {"leave", false}, {"join", true}}) {
    post(b, kBB + "/t/" + s.route, json::object(), 200);
    EXPECT_TRUE(WaitUntil([&] { return hasMember(view(a, "t"), db) == s.member; }, 20s))
        << s.route << "\n"
        << a.Log();
  }
  EXPECT_EQ(view(a, "t"), view(b, "t"));

  b.Kill();
  b.Spawn(true);
  ASSERT_TRUE(b.WaitLog("[brain] restored blackboard t (phase=active, members=2, units=1)", 20s))
      << b.Log();
  EXPECT_EQ(view(b, "t"), view(a, "t"));
}

// Three nodes post and vote on one board at once; after the burst every replica agrees.
TEST(BrainNet, ThreeDaemonsConverge) {
  TempDir dir("brain-three");
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  DaemonProc c(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return c.Post("/api/peers/connect", json{{"addr", b.P2PAddr()}}.dump()).status == 200;
      },
      20s));
  ASSERT_TRUE(openUntilSeen(a, {&b, &c}, "t")) << b.Log() << c.Log();
  std::vector<DaemonProc*> nodes{&a, &b, &c};
  for (DaemonProc* d : {&b, &c}) {
    setReputation(*d, didOf(*d), 20);
    post(*d, kBB + "/t/join", json::object(), 200);
  }
  std::vector<std::string> dids;
  for (DaemonProc* d : nodes) dids.push_back(didOf(*d));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (DaemonProc* d : nodes) {
          for (const auto& did : dids) {
            if (!hasMember(view(*d, "t"), did)) return false;
          }
        }
        return true;
      },
      20s));

  constexpr int kUnits = 20;
  std::vector<std::vector<std::string>> posted(nodes.size());
  std::vector<std::thread> writers;
  for (size_t i = 0; i < nodes.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < kUnits; ++k) {
        HTTPReply r = nodes[i]->Post(
            kBB + "/t/unit", claim("n" + std::to_string(i) + "-" + std::to_string(k)).dump());
        json j = json::parse(r.body, nullptr, false);
        if (r.status == 201) posted[i].push_back(j["unit_id"]);
      }
    });
  }
  for (auto& w : writers) w.join();
  for (size_t i = 0; i < nodes.size(); ++i) ASSERT_EQ(posted[i].size(), size_t(kUnits)) << i;
  // Each node votes on two units of each other node, up or down, as soon as it holds them.
  std::vector<std::thread> voters;
  for (size_t i = 0; i < nodes.size(); ++i) {
    voters.emplace_back([&, i] {
      for (size_t j = 0; j < nodes.size(); ++j) {
        if (j == i) continue;
        for (int k = 0; k < 2; ++k) {
          const std::string& unit = posted[j][k];
          WaitUntil([&] { return netVote(view(*nodes[i], "t"), unit).has_value(); }, 20s);
          nodes[i]->Post(kBB + "/t/vote", json{{"unit_id", unit}, {"vote", k ? -1 : 1}}.dump());
        }
      }
    });
  }
  for (auto& v : voters) v.join();
  const bool agreed = WaitUntil(
      [&] {
        const json first = view(a, "t");
        return first.is_object() && first["units"].size() == nodes.size() * kUnits &&
               view(b, "t") == first && view(c, "t") == first;
      },
      60s, 250ms);
  ASSERT_TRUE(agreed) << view(a, "t").dump() << "\n"
                      << view(b, "t").dump() << "\n"
                      << view(c, "t").dump();
  const json v = view(a, "t");
  // Own votes +1; the cross votes: each of the first two units of a node got +1 and -1 from the
  // two others.
  for (size_t j = 0; j < nodes.size(); ++j) {
    EXPECT_EQ(netVote(v, posted[j][0]).value_or(-99), 3) << j;
    EXPECT_EQ(netVote(v, posted[j][1]).value_or(-99), -1) << j;
    EXPECT_EQ(netVote(v, posted[j][2]).value_or(-99), 1) << j;
  }
  // A restarted replica brings back what it had.
  c.Kill();
  c.Spawn(true);
  ASSERT_TRUE(c.WaitLog("[brain] restored blackboard t (phase=active, members=3, units=60)", 20s))
      << c.Log();
  EXPECT_EQ(view(c, "t"), v);
}

// Messages the daemon's read loop took on a topic, from its metrics; 0 before the first.
double gossipIn(const DaemonProc& d, const std::string& topic) {
  HTTPReply r = d.Get("/api/metrics", d.Root());
  std::istringstream in(r.body);
  const std::string label = "topic=\"" + topic + "\"";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("velk_gossip_messages_in") && line.find(label) != std::string::npos) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return 0;
}

// A board learned from a peer that the registry drops takes its subscription with it.
TEST(BrainNet, SubscriptionEndsWithItsBoard) {
  TempDir dir("brain-unsub");
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  ASSERT_TRUE(openUntilSeen(a, {&b}, "e")) << b.Log();
  const std::string topic = "/velk/blackboard/e";
  // An invitation goes out on the board's topic alone, without a new announcement; each names
  // another invitee, as a repeated payload is dropped as a duplicate before it is counted.
  int invitee = 0;
  auto invite = [&] {
    post(a, kBB + "/e/invite",
         {{"target_did", "did:key:zInvitee" + std::string(1, static_cast<char>('a' + invitee++))}},
         200);
  };
  invite();
  ASSERT_TRUE(WaitUntil([&] { return gossipIn(b, topic) >= 1; }, 20s)) << b.Log();
  // A board without units is dropped by the next listing once it is a minute old.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& bb : b.GetJSON(kBB)) {
          if (bb["task_id"] == "e") return false;
        }
        return true;
      },
      120s, 1s))
      << b.Log();
  const double before = gossipIn(b, topic);
  for (int i = 0; i < 3; ++i) invite();
  // A later board's announcement reaches B after those invitations went out.
  ASSERT_TRUE(openUntilSeen(a, {&b}, "later")) << b.Log();
  EXPECT_EQ(gossipIn(b, topic), before);
  EXPECT_EQ(b.Get(kBB + "/e", b.Root()).status, 404);
}

// A js-libp2p peer with a key of its own sends what a hostile peer may: nothing it sends
// changes a replica or a stored snapshot beyond what it may do as itself.
TEST(BrainNet, HostilePeer) {
  if (!HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  TempDir dir("brain-hostile");
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  const std::string da = didOf(a), db = didOf(b);
  ASSERT_TRUE(openUntilSeen(a, {&b}, "t")) << b.Log();
  const std::string uid = post(a, kBB + "/t/unit", claim(), 201)["unit_id"];
  ASSERT_TRUE(WaitUntil([&] { return netVote(view(b, "t"), uid) == 1; }, 20s)) << b.Log();

  const identity::Identity m = identity::Generate();
  const std::string m16 = m.DID.substr(0, 16);
  velktest::JsPeer js("gossip_peer.mjs",
                      {"/velk/blackboard/t", HexEncode(m.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(js.JoinGossip(a.P2PAddr()));
  auto send = [&](const std::string& topic, const std::string& data) {
    ASSERT_EQ(js.Ask("pubto " + topic + " " + data, {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto unit = [&](const std::string& id, const std::string& task, int64_t wall, uint8_t type = 0) {
    brain::Unit u;
    u.ID = id;
    u.Type = type;
    u.TaskID = task;
    u.Scope = "local";
    u.Prov.AgentID = m.DID;
    u.Prov.CreatedAt = wall;
    u.Content.Subject = "sky";
    u.Content.Predicate = "is";
    u.Content.Object = "green";
    u.Content.Confidence = 0.5;
    u.CRDT.Stamp = brain::HLC{wall, 0, "12D3KooW"};
    u.Sign(m.PrivateKey);
    return u;
  };
  auto unitMsg = [](const brain::Unit& u) {
    return json{
        {"type", "unit"}, {"task", u.TaskID}, {"unit", json::parse(brain::ToJSON(u).dump())}}
        .dump();
  };
  // A unit under a signature that is not its author's: its line, on both replicas, tells that
  // every message sent before it on the topic was handled.
  int barriers = 0;
  auto barrier = [&] {
    // Letters, not digits: the log keeps lines apart by their words without digits.
    brain::Unit u =
        unit(std::string("cog:barrier:") + static_cast<char>('a' + barriers++), "t", now);
    u.Sig[0] ^= 1;
    send("/velk/blackboard/t", unitMsg(u));
    const std::string line =
        "[brain] unit gossip: signature verify failed for " + u.ID + " by " + m16;
    EXPECT_TRUE(a.WaitLog(line, 20s)) << a.Log();
    EXPECT_TRUE(b.WaitLog(line, 20s)) << b.Log();
  };
  const json view_a = view(a, "t"), view_b = view(b, "t");
  const std::string stored_a = storedSnapshot(a, "t"), stored_b = storedSnapshot(b, "t");
  ASSERT_FALSE(stored_a.empty());
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(view(a, "t"), view_a) << what;
    EXPECT_EQ(view(b, "t"), view_b) << what;
    EXPECT_EQ(storedSnapshot(a, "t"), stored_a) << what;
    EXPECT_EQ(storedSnapshot(b, "t"), stored_b) << what;
  };

  const identity::Identity stranger = identity::Generate();
  brain::Unit reused = unit(uid, "t", now);
  reused.Content.Object = "red";
  reused.Sign(m.PrivateKey);
  struct Case {
    std::string name, data, line;  // line: the refusal's log line, when it has one
  };
  const std::vector<Case> cases = {
      {"301 s old", unitMsg(unit("cog:h:old", "t", now - 301 * 1000)), ""},
      {"an hour ahead", unitMsg(unit("cog:h:ahead", "t", now + 3600 * 1000)), ""},
      {"conclusion", unitMsg(unit("cog:h:concl", "t", now, 2)),
       "[brain] unit gossip: refused cog:h:concl by " + m16 + ": conclusion units"},
      {"another task", unitMsg(unit("cog:h:other", "other", now)),
       "[brain] unit gossip: refused cog:h:other by " + m16 + ": unit is for task other"},
      {"A's unit id", unitMsg(reused),
       "[brain] unit gossip: refused " + uid + " by " + m16 + ": unit belongs to another author"},
      {"join naming another", json{{"type", "join"}, {"task", "t"}, {"agent", stranger.DID}}.dump(),
       ""},
      {"vote naming B", json{{"type", "vote"}, {"unit", uid}, {"voter", db}, {"vote", -1}}.dump(),
       ""},
      {"concluded", json{{"type", "phase"}, {"phase", "concluded"}}.dump(), ""},
      {"archived", json{{"type", "phase"}, {"phase", "archived"}}.dump(), ""},
  };
  for (const auto& c : cases) {
    send("/velk/blackboard/t", c.data);
    if (!c.line.empty()) {
      EXPECT_TRUE(a.WaitLog(c.line, 20s)) << c.name << "\n" << a.Log();
    }
    barrier();
    unchanged(c.name);
  }

  // A snapshot of 40 members with others' votes: only its sender joins.
  json snap{{"task_id", "t"}, {"phase", "archived"}, {"units", json::array()}};
  snap["members"] = json::array({m.DID});
  for (int i = 0; i < 40; ++i) snap["members"].push_back("did:key:zMember" + std::to_string(i));
  snap["members"].erase(snap["members"].begin() + 40);
  snap["votes"] = json::array({{{"unit_id", uid},
                                {"deltas",
                                 {{{"node_id", da}, {"p", 0}, {"n", 1}},
                                  {{"node_id", "did:key:zMember1"}, {"p", 9}, {"n", 0}}}}}});
  send("/velk/blackboard/t", json{{"type", "snapshot"}, {"snapshot", snap}}.dump());
  for (const DaemonProc* d : {&a, &b}) {
    EXPECT_TRUE(d->WaitLog("[brain] merged snapshot for t: members=40 units=0", 20s)) << d->Log();
  }
  for (const auto& [d, before] : {std::pair{&a, view_a}, std::pair{&b, view_b}}) {
    json want = before;
    want["members"].push_back(m.DID);
    std::vector<std::string> ms = want["members"];
    std::sort(ms.begin(), ms.end());
    want["members"] = ms;
    EXPECT_EQ(view(*d, "t"), want) << d->Log();
  }

  // Intents: only those that match this node and speak for their sender make it join.
  const identity::Identity other = identity::Generate();
  auto intent = [&](const std::string& task, std::vector<std::string> tags, uint8_t type,
                    const identity::Identity& author) {
    brain::Unit u = unit("cog:intent:" + task, task, now, type);
    u.Prov.AgentID = author.DID;
    u.Content.Tags = std::move(tags);
    u.Sign(author.PrivateKey);
    return brain::ToJSON(u).dump();
  };
  struct IntentCase {
    std::string task;
    std::vector<std::string> tags;
    uint8_t type;
    const identity::Identity* author;
    bool joins;
  };
  const std::vector<IntentCase> intents = {
      {"i-four", {"general", "w", "x", "y"}, 3, &m, false}, {"i-claim", {"general"}, 0, &m, false},
      {"i-other", {"general"}, 3, &other, false},           {"i-one", {"general"}, 3, &m, true},
      {"i-three", {"general", "x", "y"}, 3, &m, true},
  };
  for (const auto& c : intents) send("/velk/intent", intent(c.task, c.tags, c.type, *c.author));
  ASSERT_TRUE(
      a.WaitLog("[brain] matched intent i-three, joined blackboard (tags=[general x y])", 20s))
      << a.Log();
  EXPECT_TRUE(a.WaitLog("[brain] matched intent i-one, joined blackboard (tags=[general])", 1s));
  for (const auto& c : intents) {
    EXPECT_EQ(hasMember(view(a, c.task), da), c.joins) << c.task;
  }

  // Messages for 500 boards nobody holds make none.
  for (int i = 0; i < 500; ++i) {
    send("/velk/blackboard/u" + std::to_string(i), json{{"type", "join"}, {"agent", m.DID}}.dump());
  }
  for (const char* u : {"u0", "u499"}) EXPECT_EQ(a.Get(kBB + "/" + u, a.Root()).status, 404);
  // Announcements: 100 naming other creators make no board; a peer that announces 40 boards of
  // its own fills the peers' share, and A still opens boards of its own.
  velktest::JsPeer f("gossip_peer.mjs", {"/velk/blackboard"});
  ASSERT_TRUE(f.JoinGossip(a.P2PAddr()));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(
        f.Ask("publish " +
                  json{{"type", "announce"}, {"task_id", "n" + std::to_string(i)}, {"creator", da}}
                      .dump(),
              {"PUBLISHED", "ERR"})
            .value_or(""),
        "PUBLISHED");
  }
  const identity::Identity g = identity::Generate();
  velktest::JsPeer filler("gossip_peer.mjs",
                          {"/velk/blackboard", HexEncode(g.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(filler.JoinGossip(a.P2PAddr()));
  for (int i = 0; i < 40; ++i) {
    filler.Ask(
        "publish " +
            json{{"type", "announce"}, {"task_id", "g" + std::to_string(i)}, {"creator", g.DID}}
                .dump(),
        {"PUBLISHED", "ERR"});
  }
  // The filler's announcements reach A after the others': once they are handled, so are those.
  EXPECT_TRUE(a.WaitLog("blackboard limit reached (32)", 30s)) << a.Log();
  EXPECT_GE(a.CountLog("[brain] announce: creator of"), 10) << a.Log();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(a.Get(kBB + "/n" + std::to_string(i), a.Root()).status, 404) << i;
  }
  size_t learned = 0;
  for (const auto& bb : a.GetJSON(kBB)) learned += bb["task_id"].get<std::string>()[0] == 'g';
  EXPECT_LE(learned, 32u);
  EXPECT_EQ(post(a, kBB, {{"task_id", "mine"}}, 201)["phase"], "forming");
  EXPECT_EQ(a.Get("/api/status").status, 200);
}

}  // namespace
}  // namespace velk::testsupport

namespace velk::testsupport {
namespace {

// The first column of the first row of a query on the database beside the daemon.
std::string queryText(const DaemonProc& d, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open((d.data() + "/velk.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  std::string out;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    if (t) out = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// One daemon deliberates its board: the signed conclusion is stored, found by a search of one
// character of a Chinese subject, and the board is concluded and stays so after a restart.
TEST(BrainProcess, DeliberationStoresSignedKnowledge) {
  TempDir dir("brain-deliberate");
  DaemonProc d(dir);
  const std::string did = d.GetJSON("/api/status")["did"];
  post(d, kBB, {{"task_id", "t"}}, 201);
  post(
      d, kBB + "/t/unit",
      {{"type", "claim"},
       {"content",
        {{"subject", "机器学习"}, {"predicate", "is"}, {"object", "useful"}, {"confidence", 0.9}}}},
      201);
  json r = post(d, kBB + "/t/deliberate", json::object(), 200);
  EXPECT_EQ(r["plasma_admitted"], true) << r;
  EXPECT_EQ(r["phase"], "concluded");
  EXPECT_EQ(r["conclusion"]["id"], "cog:conclusion:t");
  EXPECT_EQ(r["conclusion"]["content"]["object"], "useful");
  EXPECT_EQ(queryText(d,
                      "SELECT author || ' ' || length(sig) || ' ' || length(pubkey) FROM "
                      "plasma_conclusions WHERE cid = 'cog:conclusion:t'"),
            did + " 64 32");
  EXPECT_EQ(queryText(d,
                      "SELECT p.cid FROM plasma_conclusions p JOIN plasma_fts f ON f.rowid = "
                      "p.rowid WHERE plasma_fts MATCH '\"学\"'"),
            "cog:conclusion:t");
  post(d, kBB + "/t/deliberate", json::object(), 409);
  d.Kill();
  d.Spawn(true);
  EXPECT_EQ(d.GetJSON("/api/status")["did"], did);
  EXPECT_EQ(queryText(d, "SELECT COUNT(*) FROM plasma_fts"), "1");
}

}  // namespace
}  // namespace velk::testsupport
