// One daemon on loopback with its own data folder: a blackboard opened, a claim posted and
// voted on over real HTTP, and the board as it stands after the daemon restarted.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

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
}

}  // namespace
}  // namespace velk::testsupport
