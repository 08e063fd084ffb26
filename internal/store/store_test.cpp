#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/store/check.h"
#include "internal/store/test_util.h"

namespace velk::store {
namespace {

using testing::RawExec;
using testing::RawQuery;
using testing::ReadAll;
using testing::TempDir;

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// The schema as the fixture writes it: tables with their columns, full-text tables, indexes.
std::string DescribeSchema(sql::DB& db) {
  std::vector<std::string> fts, tables;
  for (const sql::Row& r :
       db.Query("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                "'sqlite_%' ORDER BY name")) {
    (r.Text(1).starts_with("CREATE VIRTUAL TABLE") ? fts : tables).push_back(r.Text(0));
  }
  auto is_shadow = [&](const std::string& t) {
    return std::any_of(fts.begin(), fts.end(), [&](const std::string& f) {
      for (const char* s : {"_data", "_idx", "_docsize", "_config", "_content"}) {
        if (t == f + s) return true;
      }
      return false;
    });
  };
  std::string out;
  for (const auto& t : tables) {
    if (is_shadow(t)) continue;
    out += "table " + t + "\n";
    for (const sql::Row& c : db.Query(
             "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", t)) {
      out += fmt::format("  {} {} {} notnull={} default={} pk={}\n", c.Int(0), c.Text(1), c.Text(2),
                         c.Int(3), c.IsNull(4) ? "-" : c.Text(4), c.Int(5));
    }
  }
  for (const auto& f : fts) {
    std::vector<std::string> cols;
    for (const sql::Row& c : db.Query("SELECT name FROM pragma_table_info(?)", f)) {
      cols.push_back(c.Text(0));
    }
    out += "fts " + f + " " + fmt::format("{}", fmt::join(cols, ",")) + "\n";
  }
  for (const sql::Row& ix :
       db.Query("SELECT m.name, m.tbl_name, l.\"unique\", l.partial FROM sqlite_master m "
                "JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_autoindex%' ORDER BY m.name")) {
    std::vector<std::string> cols;
    for (const sql::Row& c :
         db.Query("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                  ix.Text(0))) {
      cols.push_back(c.Text(0) + (c.Int(1) ? " DESC" : ""));
    }
    out += fmt::format("index {} on {} unique={} partial={} ({})\n", ix.Text(0), ix.Text(1),
                       ix.Int(2), ix.Int(3), fmt::join(cols, ", "));
  }
  return out;
}

std::vector<std::string> SchemaDump(const std::string& path) {
  return RawQuery(path, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
}

constexpr std::string_view kDefaultColumns =
    R"({"columns":[{"key":"draft","name":"Draft","wip_default":0,"states":["created"]},)"
    R"({"key":"backlog","name":"Backlog","wip_default":0,"states":["created"],"claim_allowed":false},)"
    R"({"key":"ready","name":"Ready","wip_default":0,"states":["created"],"claim_allowed":true},)"
    R"({"key":"in_progress","name":"In Progress","wip_default":3,"states":["claimed"]},)"
    R"({"key":"in_review","name":"In Review","wip_default":0,"states":["submitted"]},)"
    R"({"key":"done","name":"Done","wip_default":0,"states":["accepted"]},)"
    R"({"key":"blocked","name":"Blocked","wip_default":0,"states":["claimed"],"blocker_required":true}]})";

TEST(StoreOpen, FreshFileGetsTheWholeSchema) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  auto store = New(path);

  EXPECT_EQ(RawQuery(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(Mode(path + suffix), 0600) << suffix;
  }
  auto want = ReadAll(VELK_SOURCE_DIR "/internal/store/testdata/schema.txt");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(DescribeSchema(store->DB()), want);

  EXPECT_EQ(RawQuery(path, "SELECT key, value FROM metadata ORDER BY key"),
            (std::vector<std::string>{"fts_cjk_segmented|1"}));
  auto board = store->DB().QueryRow(
      "SELECT name, scope, owner_did, columns_json, created_at, lane_kind, archived_at "
      "FROM boards WHERE id = 'board_default'");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->Text(0), "Default");
  EXPECT_EQ(board->Text(1), "");
  EXPECT_EQ(board->Text(2), "system");
  EXPECT_EQ(board->Text(3), kDefaultColumns);
  EXPECT_EQ(board->Text(3).size(), 585u);
  // Unix seconds, as every kanban time.
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  EXPECT_LE(board->Int(4), now_s);
  EXPECT_GT(board->Int(4), now_s - 600);
  EXPECT_EQ(board->Text(5), "assignee");
  EXPECT_EQ(board->Int(6), 0);
  EXPECT_EQ(store->DB().QueryRow("SELECT count(*) FROM boards")->Int(0), 1);
}

TEST(StoreOpen, SecondOpenChangesNothing) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  New(path)->Close();
  auto before = SchemaDump(path);
  // Rows written after the first open: an index entry would appear if the one-time CJK
  // re-indexing ran again, and an edited seed board must stay as edited.
  RawExec(path,
          "INSERT INTO dag_graphs (id, challenge_id, source_type, source_id, peer_id) "
          "VALUES ('g1', 'c', 'seed', 's', 'p');"
          "INSERT INTO dag_nodes (id, graph_id, local_id, intent, intent_normalized) "
          "VALUES ('n1', 'g1', 'l', '部署服务', '部署服务');"
          "UPDATE boards SET name = 'Mine' WHERE id = 'board_default';");

  auto store = New(path);
  EXPECT_EQ(SchemaDump(path), before);
  EXPECT_EQ(store->DB()
                .QueryRow("SELECT count(*) FROM dag_nodes_fts WHERE dag_nodes_fts MATCH "
                          "'署'")
                ->Int(0),
            0);
  EXPECT_EQ(store->DB().QueryRow("SELECT name FROM boards")->Text(0), "Mine");
  EXPECT_EQ(store->DB().QueryRow("SELECT count(*) FROM metadata")->Int(0), 1);
}

// What the sqlite3 shell prints for a command on the file, or nullopt without the shell.
std::optional<std::string> Shell(const std::string& path, const std::string& command) {
  if (!fs::Exists("/usr/bin/sqlite3")) return std::nullopt;
  std::string line = "/usr/bin/sqlite3 " + Quote(path) + " " + Quote(command);
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(StoreOpen, ShellSeesWalAndAStableSchema) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  New(path)->Close();
  auto mode = Shell(path, "pragma journal_mode");
  if (!mode) GTEST_SKIP() << "no sqlite3 shell";
  EXPECT_EQ(*mode, "wal\n");
  auto schema = Shell(path, ".schema");
  EXPECT_NE(schema->find("CREATE TABLE tasks ("), std::string::npos);
  New(path)->Close();
  EXPECT_EQ(Shell(path, ".schema"), schema);
}

TEST(StoreOpen, NotADatabaseIsLeftAlone) {
  TempDir dir;
  std::string path = dir.File("velk.db");
  std::string junk(4096, 'x');
  fs::WriteFile(path, junk, 0644);
  try {
    New(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "store ping: file is not a database");
  }
  EXPECT_EQ(ReadAll(path), junk);
  EXPECT_EQ(Mode(path), 0644);
  EXPECT_FALSE(fs::Exists(path + "-wal"));
  EXPECT_FALSE(fs::Exists(path + "-shm"));
}

TEST(StoreOpen, MissingFolderCreatesNothing) {
  TempDir dir;
  std::string folder = dir.File("absent");
  try {
    New(folder + "/velk.db");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("store ping: unable to open database file"))
        << e.what();
  }
  EXPECT_FALSE(fs::Exists(folder));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreOpen, ExpIsAvailableToQueries) {
  TempDir dir;
  auto store = New(dir.File("velk.db"));
  auto row = store->DB().QueryRow("SELECT EXP(-3600.0 / 86400.0)");
  EXPECT_NEAR(row->Double(0), std::exp(-3600.0 / 86400.0), 1e-12);
}

class ResolveIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = New(dir_.File("velk.db"));
    store_->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:zA')");
    for (const char* id :
         {"abc12345-0000-0000-0000-000000000001", "abc12345-0000-0000-0000-000000000002",
          "ab%d0000-0000-0000-0000-000000000003", "x_y00000-0000-0000-0000-000000000004",
          "a\\b00000-0000-0000-0000-000000000005", "def00000-0000-0000-0000-000000000006"}) {
      store_->DB().Exec("INSERT INTO tasks (id, title, publisher, reward) VALUES (?, 't', ?, 0)",
                        id, "did:key:zA");
    }
  }
  std::string Resolve(std::string_view prefix) {
    try {
      return store_->ResolveID("tasks", "id", prefix, "task");
    } catch (const Error& e) {
      return std::string("error: ") + e.what();
    }
  }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ResolveIDTest, Table) {
  struct Case {
    std::string prefix, want;
  };
  for (const auto& c : std::vector<Case>{
           {"ffffffff-0000-0000-0000-00000000000f", "ffffffff-0000-0000-0000-00000000000f"},
           {"", "error: task ID prefix too short (min 2 chars)"},
           {"d", "error: task ID prefix too short (min 2 chars)"},
           {"de", "def00000-0000-0000-0000-000000000006"},
           {"DEF0", "def00000-0000-0000-0000-000000000006"},
           {"abc", "error: ambiguous task ID prefix \"abc\" (matches 2)"},
           {"ABC12345-0000-0000-0000-00000000000",
            "error: ambiguous task ID prefix "
            "\"ABC12345-0000-0000-0000-00000000000\" "
            "(matches 2)"},
           {"abc12345-0000-0000-0000-0000000000",
            "error: ambiguous task ID prefix "
            "\"abc12345-0000-0000-0000-0000000000\" "
            "(matches 2)"},
           {"ab", "error: ambiguous task ID prefix \"ab\" (matches 2)"},
           {"ab%", "ab%d0000-0000-0000-0000-000000000003"},  // % is literal
           {"a%", "error: task not found"},
           {"__", "error: task not found"},  // _ is literal
           {"x_", "x_y00000-0000-0000-0000-000000000004"},
           {"a\\", "a\\b00000-0000-0000-0000-000000000005"},  // \ is literal
           {"zz", "error: task not found"},
       }) {
    EXPECT_EQ(Resolve(c.prefix), c.want) << c.prefix;
  }
}

TEST_F(ResolveIDTest, QueryFailureNamesTheKind) {
  try {
    store_->ResolveID("no_such_table", "id", "ab", "run");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "resolve run prefix: no such table: no_such_table");
  }
}

// One overwritten page: the quick check at open refuses the file and leaves it as it was, and
// the full check reports the damage too.
TEST(StoreCheck, DamagedFileIsRefusedAndKept) {
  TempDir dir;
  const std::string path = dir.File("velk.db");
  {
    auto st = New(path);
    st->DB().Exec("CREATE TABLE filler(x TEXT)");
    for (int i = 0; i < 300; i++)
      st->DB().Exec("INSERT INTO filler VALUES (?)", std::string(900, 'f'));
    st->Close();
  }
  EXPECT_TRUE(CheckDatabase(path, false, std::chrono::seconds(10)).OK());
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
  ASSERT_GT(size, 8 * 4096);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((size / 4096 - 2) * 4096);  // a page of the filler table
    const std::string junk(4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const auto damaged = std::filesystem::file_size(path);
  for (bool full : {false, true}) {
    CheckReport r = CheckDatabase(path, full, std::chrono::seconds(10));
    EXPECT_TRUE(r.Finished) << full;
    EXPECT_FALSE(r.Problems.empty()) << full;
  }
  try {
    New(path);
    FAIL() << "a damaged file was opened";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrDatabaseDamaged));
    EXPECT_NE(std::string(e.what()).find("To recover"), std::string::npos) << e.what();
  }
  EXPECT_EQ(std::filesystem::file_size(path), damaged);
  EXPECT_TRUE(CheckDatabase(dir.File("absent.db"), true, std::chrono::seconds(1)).OK());
}

}  // namespace
}  // namespace velk::store
