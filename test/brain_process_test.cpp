// Real daemons on loopback with their own data folders, over real HTTP: every brain route's
// refusals, and a board opened, posted to and voted on, and as it stands after a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>

#include "test/daemon_proc.h"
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

}  // namespace
}  // namespace velk::testsupport
