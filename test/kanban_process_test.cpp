// Marketplace tasks as cards of the default board across two daemons on loopback: the daemon's
// own migration made the default board, and a task's column follows its moves at once, on the
// node that made the move and on the node that heard of it, read with the sqlite3 program from
// each node's database while the daemons run.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "test/daemon_proc.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The rows of a query on the node's database as the sqlite3 program prints them.
std::string sqlite3(const DaemonProc& d, const std::string& query) {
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

std::string waitColumn(const DaemonProc& d, const std::string& id, const std::string& want) {
  const std::string query = "SELECT board_id, column_key FROM tasks WHERE id = '" + id + "'";
  std::string got;
  WaitUntil(
      [&] {
        got = sqlite3(d, query);
        return got == "board_default|" + want + "\n";
      },
      30s, 100ms);
  return got;
}

TEST(KanbanProcess, MarketplaceTaskIsACardWhoseColumnFollowsItsMoves) {
  Pair p;
  DaemonProc &a = p.a, &b = p.b;
  for (const DaemonProc* d : {&a, &b}) {
    EXPECT_EQ(sqlite3(*d, "SELECT id,name,owner_did,length(columns_json) FROM boards"),
              "board_default|Default|system|585\n");
  }
  json t = post(a, "/api/tasks", {{"title", "translate"}, {"reward", 1000}}, 201);
  const std::string id = t["id"];
  EXPECT_EQ(waitColumn(a, id, "ready"), "board_default|ready\n") << a.Log();
  ASSERT_EQ(waitSeen(a, b, id), "created") << b.Log();
  EXPECT_EQ(waitColumn(b, id, "ready"), "board_default|ready\n") << b.Log();

  post(b, "/api/tasks/" + id + "/claim", json::object());
  EXPECT_EQ(waitColumn(b, id, "in_progress"), "board_default|in_progress\n") << b.Log();
  ASSERT_EQ(waitState(a, id, "claimed"), "claimed") << a.Log();
  EXPECT_EQ(waitColumn(a, id, "in_progress"), "board_default|in_progress\n") << a.Log();
  // The claim's run is the one a worker's checkpoints go to.
  EXPECT_EQ(sqlite3(b, "SELECT status, claimant = '" + p.db + "' FROM task_runs WHERE task_id = '" +
                           id + "'"),
            "running|1\n");
}

}  // namespace
}  // namespace velk::testsupport
