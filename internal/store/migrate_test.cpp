// Migration of databases that older versions of the program left behind.

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/store/schema.h"
#include "internal/store/store.h"
#include "internal/store/test_util.h"

namespace velk::store {
namespace {

using testing::RawExec;
using testing::RawQuery;
using testing::ReadAll;
using testing::TempDir;

constexpr const char* kNow = "(strftime('%Y-%m-%dT%H:%M:%SZ','now'))";

// tasks as it stood when a reward had to be at least 100.
std::string OldTasksTable() {
  return fmt::format(
      "CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT, "
      "publisher TEXT NOT NULL REFERENCES peers(did), claimant TEXT REFERENCES peers(did), "
      "reward INTEGER NOT NULL CHECK(reward >= 100), tier TEXT NOT NULL DEFAULT 'micro', "
      "mode TEXT NOT NULL DEFAULT 'simple', state TEXT NOT NULL DEFAULT 'created', "
      "result TEXT DEFAULT '', escrow_amount INTEGER NOT NULL DEFAULT 0, "
      "deposit_amount INTEGER NOT NULL DEFAULT 0, require_deposit INTEGER NOT NULL DEFAULT 0, "
      "tags TEXT, created_at TEXT NOT NULL DEFAULT {0}, claimed_at TEXT, submitted_at TEXT, "
      "rejected_at TEXT, settled_at TEXT, state_entered_at TEXT NOT NULL DEFAULT {0}, "
      "timeout_claim INTEGER NOT NULL DEFAULT 604800, timeout_work INTEGER NOT NULL DEFAULT "
      "172800, timeout_review INTEGER NOT NULL DEFAULT 259200, timeout_dispute INTEGER NOT NULL "
      "DEFAULT 172800);",
      kNow);
}

// The rest of the first list as an older version ran it, plus the card tables that refer to
// tasks with ON DELETE CASCADE.
std::string RestOfSchema() {
  std::string script;
  for (std::string_view s : schema::FirstList()) script += std::string(s) + ";\n";
  for (std::string_view s : schema::SecondList()) {
    if (s.find("EXISTS task_comments") != std::string_view::npos ||
        s.find("EXISTS task_review") != std::string_view::npos) {
      script += std::string(s) + ";\n";
    }
  }
  return script;
}

std::vector<std::string> Columns(const std::string& path, const std::string& table) {
  return RawQuery(path, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                            table + "')");
}

std::vector<std::string> TaskIndexes(const std::string& path) {
  return RawQuery(path,
                  "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tasks' "
                  "AND sql IS NOT NULL ORDER BY name");
}

TEST(Migrate, WidensTheOldRewardCheckKeepingEverything) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  RawExec(path, "CREATE TABLE peers (did TEXT PRIMARY KEY);" + OldTasksTable() + RestOfSchema());
  RawExec(
      path,
      "INSERT INTO peers (did) VALUES ('did:key:zA'), ('did:key:zB');"
      "INSERT INTO tasks (id, title, publisher, claimant, reward, state, tags) VALUES "
      "('t1', 'first', 'did:key:zA', NULL, 100, 'created', '[\"x\"]'),"
      "('t2', 'second', 'did:key:zA', 'did:key:zB', 500, 'claimed', NULL);"
      "INSERT INTO task_bids (id, task_id, bidder, amount) VALUES ('b1', 't1', 'did:key:zB', 90);"
      "INSERT INTO task_bundles (task_id, hash, data) VALUES ('t2', 'h', x'00ff');"
      "INSERT INTO task_runs (task_id, claimant, status, started_at) VALUES ('t2', 'did:key:zB', "
      "'running', 1);"
      "INSERT INTO task_events (task_id, kind, created_at) VALUES ('t2', 'claimed', 2);"
      "INSERT INTO task_comments (task_id, author, body, created_at) VALUES ('t2', 'a', 'b', 3);"
      "INSERT INTO task_review (task_id, run_id, reviewer_did, reviewer_kind, verdict, "
      "created_at) VALUES ('t2', 1, 'r', 'human', 'ok', 4);");
  const char* kRows =
      "SELECT id, title, description, publisher, claimant, reward, state, tags, created_at "
      "FROM tasks ORDER BY id";
  auto rows_before = RawQuery(path, kRows);

  auto store = New(path);

  auto def = RawQuery(path, "SELECT sql FROM sqlite_master WHERE name = 'tasks'");
  ASSERT_EQ(def.size(), 1u);
  EXPECT_NE(def[0].find("CHECK(reward = 0 OR reward >= 100)"), std::string::npos);
  EXPECT_EQ(def[0].find("CHECK(reward >= 100)"), std::string::npos);
  EXPECT_EQ(RawQuery(path, kRows), rows_before);
  EXPECT_EQ(RawQuery(path, "SELECT id, board_id, column_key FROM tasks ORDER BY id"),
            (std::vector<std::string>{"t1|board_default|ready", "t2|board_default|in_progress"}));
  for (const char* child :
       {"task_bids", "task_bundles", "task_runs", "task_events", "task_comments", "task_review"}) {
    EXPECT_EQ(RawQuery(path, std::string("SELECT count(*) FROM ") + child),
              std::vector<std::string>{"1"})
        << child;
  }

  // Same columns and indexes as a database created fresh.
  std::string fresh = dir.File("fresh.db");
  New(fresh)->Close();
  EXPECT_EQ(Columns(path, "tasks"), Columns(fresh, "tasks"));
  EXPECT_EQ(TaskIndexes(path), TaskIndexes(fresh));
  EXPECT_EQ(TaskIndexes(path).size(), 8u);

  // Enforcement is back on for every connection, and nothing dangles.
  sql::Conn a = store->DB().Acquire();
  sql::Conn b = store->DB().Acquire();
  EXPECT_EQ(a.QueryRow("PRAGMA foreign_keys")->Int(0), 1);
  EXPECT_EQ(b.QueryRow("PRAGMA foreign_keys")->Int(0), 1);
  EXPECT_FALSE(a.QueryRow("PRAGMA foreign_key_check"));
  a.Exec("INSERT INTO tasks (id, title, publisher, reward) VALUES ('t3', 'free', 'did:key:zA', 0)");
  try {
    a.Exec("INSERT INTO tasks (id, title, publisher, reward) VALUES ('t4', 'x', 'did:key:zA', 50)");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "CHECK constraint failed: reward = 0 OR reward >= 100");
  }
  EXPECT_THROW(
      a.Exec("INSERT INTO tasks (id, title, publisher, reward) VALUES ('t5', 'x', 'nobody', 0)"),
      Error);
}

// At every open the column of each task row the marketplace made (no spec) follows its state
// wherever the two differ; a card the kanban created (it has a spec) keeps its column, so a
// draft stays a draft.
TEST(Migrate, MarketplaceTaskColumnsFollowTheirStateAtEveryOpen) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  RawExec(path, "CREATE TABLE peers (did TEXT PRIMARY KEY);" + OldTasksTable() + RestOfSchema());
  RawExec(path,
          "INSERT INTO peers (did) VALUES ('did:key:zA');"
          "INSERT INTO tasks (id, title, publisher, reward, state) VALUES "
          "('t1', 'first', 'did:key:zA', 100, 'created');");
  New(path)->Close();
  EXPECT_EQ(RawQuery(path, "SELECT column_key FROM tasks WHERE id = 't1'"),
            std::vector<std::string>{"ready"});
  const std::string card_spec =
      R"({"schema":"velk.taskspec.v1","goal":"","acceptance_mode":"auto",)"
      R"("orchestrator_delivery_mode":"auto_aggregate","max_retries":2})";
  RawExec(path,
          "INSERT INTO tasks (id, title, publisher, reward, state, column_key, spec_json) VALUES "
          "('t2', 'draft card', 'did:key:zA', 0, 'created', 'draft', '" +
              card_spec +
              "'),"
              "('t3', 'claimed meanwhile', 'did:key:zA', 100, 'claimed', 'ready', '{}'),"
              "('t4', 'accepted meanwhile', 'did:key:zA', 100, 'accepted', 'in_review', '{}'),"
              "('t5', 'cancelled', 'did:key:zA', 100, 'cancelled', 'ready', '{}'),"
              "('t6', 'rejected', 'did:key:zA', 100, 'rejected', 'in_review', '{}'),"
              "('t7', 'card in progress', 'did:key:zA', 0, 'claimed', 'blocked', '" +
              card_spec + "');");
  New(path)->Close();
  EXPECT_EQ(RawQuery(path, "SELECT id, column_key FROM tasks ORDER BY id"),
            (std::vector<std::string>{"t1|ready", "t2|draft", "t3|in_progress", "t4|done",
                                      "t5|ready", "t6|ready", "t7|blocked"}));
}

TEST(Migrate, DefinitionThatAlreadyHasTheWideCheckIsNotRebuilt) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  std::string wide = OldTasksTable();
  wide.replace(wide.find("CHECK(reward >= 100)"), 20,
               "CHECK(reward = 0 OR reward >= 100) /* was CHECK(reward >= 100) */");
  RawExec(path, "CREATE TABLE peers (did TEXT PRIMARY KEY);" + wide + RestOfSchema());
  New(path)->Close();
  auto def = RawQuery(path, "SELECT sql FROM sqlite_master WHERE name = 'tasks'");
  EXPECT_NE(def[0].find("/* was CHECK(reward >= 100) */"), std::string::npos);
}

// The trace table keyed by its random ids is rebuilt without the key: every row is kept,
// in rowid order by start time (the order the writer adds them and prunes them in), the
// start_ts index is back, and a fresh database has the same definition. A second open leaves
// the rebuilt table as it is.
TEST(Migrate, TraceTableLosesItsKeyOverTheIds) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  RawExec(path,
          "CREATE TABLE trace_events (trace_id TEXT NOT NULL, span_id TEXT NOT NULL, "
          "parent_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL, kind INTEGER NOT NULL DEFAULT "
          "0, status INTEGER NOT NULL DEFAULT 0, status_msg TEXT NOT NULL DEFAULT '', start_ts "
          "TEXT NOT NULL, end_ts TEXT NOT NULL DEFAULT '', attrs TEXT NOT NULL DEFAULT '{}', "
          "PRIMARY KEY (trace_id, span_id));"
          "CREATE INDEX idx_trace_ts ON trace_events(start_ts);"
          "INSERT INTO trace_events VALUES ('t2', 's', '', 'GET /b', 1, 1, '', "
          "'2026-01-01T00:00:02Z', 'e2', '{\"k\":2}'),"
          "('t3', 's', 'p', 'GET /c', 1, 2, 'm', '2026-01-01T00:00:03Z', 'e3', '{}'),"
          "('t1', 's', '', 'GET /a', 1, 1, '', '2026-01-01T00:00:01Z', '', '{}');");
  const char* kRows = "SELECT * FROM trace_events ORDER BY rowid";
  const std::vector<std::string> want = {"t1|s||GET /a|1|1||2026-01-01T00:00:01Z||{}",
                                         "t2|s||GET /b|1|1||2026-01-01T00:00:02Z|e2|{\"k\":2}",
                                         "t3|s|p|GET /c|1|2|m|2026-01-01T00:00:03Z|e3|{}"};
  const char* kIndexes =
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'trace_events' "
      "ORDER BY name";
  std::string fresh = dir.File("fresh.db");
  New(fresh)->Close();

  for (int open = 0; open < 2; open++) {
    New(path)->Close();
    EXPECT_EQ(RawQuery(path, kRows), want) << open;
    EXPECT_EQ(Columns(path, "trace_events"), Columns(fresh, "trace_events")) << open;
    EXPECT_EQ(RawQuery(path, kIndexes),
              std::vector<std::string>{
                  "idx_trace_ts|CREATE INDEX idx_trace_ts ON trace_events(start_ts)"})
        << open;
    EXPECT_EQ(RawQuery(fresh, kIndexes), RawQuery(path, kIndexes)) << open;
  }
}

TEST(Migrate, OldFullTextTablesAreRebuiltSegmented) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  RawExec(path,
          "CREATE TABLE dag_graphs (id TEXT PRIMARY KEY, challenge_id TEXT NOT NULL, source_type "
          "TEXT NOT NULL, source_id TEXT NOT NULL, peer_id TEXT NOT NULL, node_count INTEGER NOT "
          "NULL DEFAULT 0, edge_count INTEGER NOT NULL DEFAULT 0, metadata TEXT DEFAULT '{}', "
          "created_at TEXT NOT NULL DEFAULT '');"
          "CREATE TABLE dag_nodes (id TEXT PRIMARY KEY, graph_id TEXT NOT NULL REFERENCES "
          "dag_graphs(id), local_id TEXT NOT NULL, intent TEXT NOT NULL, intent_normalized TEXT "
          "NOT NULL, method TEXT DEFAULT '', node_type TEXT NOT NULL DEFAULT 'step', position "
          "INTEGER NOT NULL DEFAULT 0, skills TEXT DEFAULT '[]', metadata TEXT DEFAULT '{}');"
          "CREATE VIRTUAL TABLE dag_nodes_fts USING fts5(intent, method, skills, "
          "content='dag_nodes', content_rowid='rowid');"
          "CREATE TABLE dag_templates (id TEXT PRIMARY KEY, intent TEXT NOT NULL, intent_norm "
          "TEXT NOT NULL, description TEXT DEFAULT '', version INTEGER NOT NULL DEFAULT 1, "
          "slots_json TEXT NOT NULL DEFAULT '[]', edges_json TEXT NOT NULL DEFAULT '[]', "
          "source_dags_json TEXT NOT NULL DEFAULT '[]', confidence REAL DEFAULT 0.0, usage_count "
          "INTEGER DEFAULT 0, success_rate REAL DEFAULT 0.0, tags_json TEXT DEFAULT '[]', "
          "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
          "CREATE VIRTUAL TABLE dag_templates_fts USING fts5(intent, description, tags, "
          "content='dag_templates', content_rowid='rowid');"
          "INSERT INTO dag_graphs (id, challenge_id, source_type, source_id, peer_id) VALUES "
          "('g', 'c', 'seed', 's', 'p');"
          "INSERT INTO dag_nodes (id, graph_id, local_id, intent, intent_normalized, method) "
          "VALUES ('n1', 'g', '1', '部署服务', '部署服务', 'kubectl'),"
          "('n2', 'g', '2', 'deploy service', 'deploy service', NULL);"
          "INSERT INTO dag_nodes_fts (rowid, intent, method, skills) SELECT rowid, intent, "
          "method, skills FROM dag_nodes;"
          "INSERT INTO dag_templates (id, intent, intent_norm, description, tags_json, "
          "created_at, updated_at) VALUES ('t1', '翻译文档', '翻译文档', 'translate', "
          "'[\"文档\"]', 'x', 'x');"
          "INSERT INTO dag_templates_fts (rowid, intent, description, tags) SELECT rowid, intent, "
          "description, tags_json FROM dag_templates;");

  auto store = New(path);
  EXPECT_EQ(RawQuery(path, "SELECT group_concat(name) FROM pragma_table_info('dag_nodes_fts')"),
            std::vector<std::string>{"intent,method,skills,content"});
  EXPECT_EQ(RawQuery(path, "SELECT group_concat(name) FROM pragma_table_info('dag_templates_fts')"),
            std::vector<std::string>{"intent,description,tags,intents_i18n"});
  struct Case {
    std::string table, query, want;
  };
  for (const auto& c : std::vector<Case>{
           {"dag_nodes_fts", "署", "n1"},
           {"dag_nodes_fts", "kubectl", "n1"},
           {"dag_nodes_fts", "deploy", "n2"},
           {"dag_nodes_fts", "部署服务", ""},  // the unsegmented run is no longer a word
           {"dag_templates_fts", "译", "t1"},
           {"dag_templates_fts", "tags:档", "t1"},
       }) {
    auto rows = RawQuery(
        path,
        fmt::format("SELECT group_concat(b.id) FROM {0} JOIN {1} b ON "
                    "b.rowid = {0}.rowid WHERE {0} MATCH '{2}'",
                    c.table, c.table == "dag_nodes_fts" ? "dag_nodes" : "dag_templates", c.query));
    EXPECT_EQ(rows, std::vector<std::string>{c.want.empty() ? "NULL" : c.want})
        << c.table << " " << c.query;
  }
  EXPECT_EQ(RawQuery(path, "SELECT value FROM metadata WHERE key = 'fts_cjk_segmented'"),
            std::vector<std::string>{"1"});
}

// Offsets at which two files differ; the header's change counter (24-27) and the version it
// is valid for (92-95) are bookkeeping that a journal-mode round trip may advance.
std::vector<size_t> DifferingBytes(const std::string& a, const std::string& b) {
  std::vector<size_t> out;
  if (a.size() != b.size()) return {a.size(), b.size()};
  for (size_t i = 0; i < a.size(); ++i) {
    bool bookkeeping = (i >= 24 && i < 28) || (i >= 92 && i < 96);
    if (a[i] != b[i] && !bookkeeping) out.push_back(i);
  }
  return out;
}

// A first-list statement that fails on an older table rolls everything back.
class MigrateFailure : public ::testing::TestWithParam<std::string> {};

TEST_P(MigrateFailure, LeavesTheFileAsItWas) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  RawExec(path,
          "PRAGMA journal_mode = " + GetParam() +
              ";"
              "CREATE TABLE peers (did TEXT PRIMARY KEY);"
              "INSERT INTO peers (did) VALUES ('did:key:zA');"
              "CREATE TABLE credit_events (id TEXT PRIMARY KEY, type TEXT NOT NULL, peer TEXT "
              "NOT NULL, amount INTEGER NOT NULL, timestamp TEXT NOT NULL);"
              "INSERT INTO credit_events VALUES ('e1', 'x', 'did:key:zA', 5, 't');");
  std::string bytes = ReadAll(path);
  auto dump = RawQuery(path, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  try {
    New(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "store migrate: migrate: no such column: ref_id");
  }
  EXPECT_FALSE(fs::Exists(path + "-wal"));
  EXPECT_FALSE(fs::Exists(path + "-shm"));
  EXPECT_EQ(DifferingBytes(ReadAll(path), bytes), std::vector<size_t>{});
  EXPECT_EQ(RawQuery(path, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), dump);
  EXPECT_EQ(RawQuery(path, "PRAGMA journal_mode"), std::vector<std::string>{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(JournalModes, MigrateFailure, ::testing::Values("wal", "delete"));

}  // namespace
}  // namespace velk::store
