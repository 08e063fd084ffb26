// The schema migration, run at every open in one transaction on one connection.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/store/cjk.h"
#include "internal/store/schema.h"
#include "internal/store/store.h"

namespace velk::store {

namespace {

constexpr std::string_view kOldRewardCheck = "check(reward >= 100)";
constexpr std::string_view kRewardCheck = "CHECK(reward = 0 OR reward >= 100)";

// Runs a statement whose failure is expected on an up-to-date database (a column that exists
// already). Should SQLite have ended the transaction over the failure, the statements after it
// would no longer be part of it, so that is a failure of the migration.
void ExecIgnoringError(sql::Tx& tx, std::string_view stmt) {
  try {
    tx.Exec(stmt);
  } catch (const std::exception& e) {
    if (!tx.Active()) throw Error::Wrap("migrate", e);
  }
}

// True when the stored definition of tasks still carries the reward check that refuses 0.
bool RewardRebuildDue(sql::Conn& conn) {
  auto row = conn.QueryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name='tasks'");
  if (!row) return false;
  std::string def = ToLower(row->Text(0));
  return def.find(kOldRewardCheck) != std::string::npos &&
         def.find(ToLower(kRewardCheck)) == std::string::npos;
}

// Switches foreign-key enforcement back on when it was switched off for the rebuild, after the
// transaction has ended (SQLite ignores the switch inside one).
struct ForeignKeysBack {
  sql::Conn& conn;
  bool armed = false;
  ~ForeignKeysBack() {
    if (!armed) return;
    try {
      conn.Exec("PRAGMA foreign_keys = ON");
    } catch (const std::exception&) {
    }
  }
};

// An external-content index is emptied with its own command: DELETE would remove the tokens of
// the content table's current text, not those indexed, and leave the index inconsistent.
void ClearFTS(sql::Tx& tx, std::string_view table) {
  tx.Exec(fmt::format("INSERT INTO {0}({0}) VALUES('delete-all')", table));
}

// Inserts every row of query (rowid and four texts) into the index through segmentCJK; rows
// that fail are skipped.
void RefillSegmented(sql::Tx& tx, sql::Rows& rows, std::string_view insert) {
  for (const sql::Row& row : rows) {
    try {
      tx.Exec(insert, row.Int(0), segmentCJK(row.Text(1)), segmentCJK(row.Text(2)),
              segmentCJK(row.Text(3)), segmentCJK(row.Text(4)));
    } catch (const std::exception&) {
    }
  }
}

constexpr std::string_view kInsertNodeFTS =
    "INSERT INTO dag_nodes_fts (rowid, intent, method, skills, content) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kInsertTemplateFTS =
    "INSERT INTO dag_templates_fts (rowid, intent, description, tags, intents_i18n) "
    "VALUES (?, ?, ?, ?, ?)";

// The count of a column named name in table, or nullopt when it cannot be read.
std::optional<int64_t> ColumnCount(sql::Tx& tx, std::string_view table, std::string_view name) {
  try {
    auto row = tx.QueryRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, name);
    if (row) return row->Int(0);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// An index of dag_nodes from before its content column is rebuilt over the four columns.
void RepairNodesFTS(sql::Tx& tx) {
  if (ColumnCount(tx, "dag_nodes_fts", "content") != 0) return;
  try {
    tx.Exec("DROP TABLE IF EXISTS dag_nodes_fts");
    tx.Exec(schema::kCreateDagNodesFTS);
    sql::Rows rows = tx.Query("SELECT rowid, intent, method, skills, content FROM dag_nodes");
    RefillSegmented(tx, rows, kInsertNodeFTS);
  } catch (const std::exception&) {
  }
}

// An index of dag_templates from before its intents_i18n column is rebuilt and refilled.
void RepairTemplatesFTS(sql::Tx& tx) {
  if (ColumnCount(tx, "dag_templates_fts", "intents_i18n") != 0) return;
  try {
    tx.Exec("DROP TABLE IF EXISTS dag_templates_fts");
    tx.Exec(schema::kCreateDagTemplatesFTS);
    tx.Exec(
        "INSERT INTO dag_templates_fts (rowid, intent, description, tags, intents_i18n) "
        "SELECT rowid, intent, description, tags_json, intents_i18n FROM dag_templates");
  } catch (const std::exception&) {
  }
}

// A conclusion index that reads its text from the base table is replaced once by one that holds
// its own, refilled from every stored conclusion; the old one could not delete rows exactly.
void RepairPlasmaFTS(sql::Tx& tx) {
  try {
    auto row =
        tx.QueryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name='plasma_fts'");
    if (row && row->Text(0).find("content=") == std::string::npos) return;
    tx.Exec("DROP TABLE IF EXISTS plasma_fts");
    tx.Exec(schema::kCreatePlasmaFTS);
    for (const sql::Row& r :
         tx.Query("SELECT rowid, subject, object, domain, tags FROM plasma_conclusions")) {
      std::string tags;
      auto list = nlohmann::json::parse(r.Text(4), nullptr, false);
      if (list.is_array()) {
        for (const auto& t : list) {
          if (!t.is_string()) continue;
          if (!tags.empty()) tags += ' ';
          tags += t.get<std::string>();
        }
      }
      tx.Exec(
          "INSERT INTO plasma_fts (rowid, subject, object, domain, tags) VALUES (?, ?, ?, ?, ?)",
          r.Int(0), segmentCJK(r.Text(1)), segmentCJK(r.Text(2)), segmentCJK(r.Text(3)),
          segmentCJK(tags));
    }
  } catch (const std::exception&) {
  }
}

// A trace table from before keyed its rows by their random ids (the key's index is SQLite's
// own and cannot be dropped): its rows are copied, oldest first, into the table without it.
void RebuildTraceTable(sql::Tx& tx) {
  if (!tx.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'index' AND "
                   "tbl_name = 'trace_events' AND name LIKE 'sqlite_autoindex_%'"))
    return;
  constexpr std::string_view kColumns =
      "trace_id, span_id, parent_id, name, kind, status, status_msg, start_ts, end_ts, attrs";
  std::string create(schema::kCreateTraceEvents);
  const std::string_view named = "trace_events (";
  create.replace(create.find(named), named.size(), "trace_events_new (");
  tx.Exec(create);
  tx.Exec(
      fmt::format("INSERT INTO trace_events_new ({0}) SELECT {0} FROM trace_events "
                  "ORDER BY start_ts, rowid",
                  kColumns));
  tx.Exec("DROP TABLE trace_events");
  tx.Exec("ALTER TABLE trace_events_new RENAME TO trace_events");
  tx.Exec(schema::kCreateTraceIndex);
}

bool IsTasksIndex(std::string_view stmt) {
  return stmt.find("INDEX IF NOT EXISTS") != std::string_view::npos &&
         stmt.find(" ON tasks(") != std::string_view::npos;
}

}  // namespace

void Store::migrate() {
  sql::Conn conn = db_->Acquire();
  bool rebuild = false;
  try {
    rebuild = RewardRebuildDue(conn);
  } catch (const std::exception& e) {
    throw Error::Wrap("migrate tasks reward constraint", e);
  }
  ForeignKeysBack fk_back{conn};
  if (rebuild) {
    try {
      conn.Exec("PRAGMA foreign_keys = OFF");
      fk_back.armed = true;
    } catch (const std::exception& e) {
      throw Error::Wrap("migrate tasks reward constraint", Error::Wrap("disable fk", e));
    }
  }

  std::optional<sql::Tx> tx;
  try {
    tx.emplace(conn.Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("begin migration", e);
  }
  for (std::string_view stmt : schema::FirstList()) {
    try {
      tx->Exec(stmt);
    } catch (const std::exception& e) {
      throw Error::Wrap("migrate", e);
    }
  }
  for (std::string_view stmt : schema::BetweenLists()) ExecIgnoringError(*tx, stmt);
  for (std::string_view stmt : schema::SecondList()) ExecIgnoringError(*tx, stmt);
  // At every start: a move of a marketplace task whose column update was lost (the daemon
  // stopped before the kanban heard of it) is put in step here.
  ExecIgnoringError(*tx, schema::BackfillTaskColumns());

  if (rebuild) {
    try {
      migrateTasksRewardConstraint(*tx);
    } catch (const std::exception& e) {
      throw Error::Wrap("migrate tasks reward constraint", e);
    }
  }
  try {
    RebuildTraceTable(*tx);
  } catch (const std::exception& e) {
    throw Error::Wrap("migrate trace table", e);
  }
  RepairNodesFTS(*tx);
  RepairTemplatesFTS(*tx);
  RepairPlasmaFTS(*tx);
  migrateFTSCJKSegmentation(*tx);
  if (!tx->Active()) throw Error("migrate: transaction ended early");
  tx->Commit();
}

// Rebuilds tasks under the widened reward check, keeping every column (also those added since
// it was created) in its place, every row, and every index the statement lists define on it.
void Store::migrateTasksRewardConstraint(sql::Tx& tx) {
  auto row = tx.QueryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name='tasks'");
  if (!row) throw Error("no table tasks");
  std::string def = row->Text(0);
  std::string lower = ToLower(def);
  for (size_t pos = lower.find(kOldRewardCheck); pos != std::string::npos;
       pos = lower.find(kOldRewardCheck, pos + kRewardCheck.size())) {
    def.replace(pos, kOldRewardCheck.size(), kRewardCheck);
    lower.replace(pos, kOldRewardCheck.size(), ToLower(kRewardCheck));
  }
  size_t columns = def.find('(');
  if (columns == std::string::npos) throw Error("unreadable definition of tasks");

  tx.Exec("CREATE TABLE tasks_new " + def.substr(columns));
  tx.Exec("INSERT INTO tasks_new SELECT * FROM tasks");
  tx.Exec("DROP TABLE tasks");
  tx.Exec("ALTER TABLE tasks_new RENAME TO tasks");
  for (const auto* list : {&schema::FirstList(), &schema::SecondList()}) {
    for (std::string_view stmt : *list) {
      if (IsTasksIndex(stmt)) tx.Exec(stmt);
    }
  }
}

// Once per database, refills both workflow indexes with CJK-segmented text and records that in
// metadata. Never fails: every step's error is passed over.
void Store::migrateFTSCJKSegmentation(sql::Tx& tx) {
  try {
    auto row = tx.QueryRow("SELECT value FROM metadata WHERE key = 'fts_cjk_segmented'");
    if (row && row->Text(0) == "1") return;
  } catch (const std::exception&) {
  }
  try {
    tx.Exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
  } catch (const std::exception&) {
  }
  try {
    sql::Rows rows = tx.Query("SELECT rowid, intent, method, skills, content FROM dag_nodes");
    ClearFTS(tx, "dag_nodes_fts");
    RefillSegmented(tx, rows, kInsertNodeFTS);
  } catch (const std::exception&) {
  }
  try {
    sql::Rows rows =
        tx.Query("SELECT rowid, intent, description, tags_json, intents_i18n FROM dag_templates");
    ClearFTS(tx, "dag_templates_fts");
    RefillSegmented(tx, rows, kInsertTemplateFTS);
  } catch (const std::exception&) {
  }
  try {
    tx.Exec("INSERT OR REPLACE INTO metadata (key, value) VALUES ('fts_cjk_segmented', '1')");
  } catch (const std::exception&) {
  }
}

}  // namespace velk::store
