#include "internal/store/unsynced.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/test_util.h"

namespace velk::store::sql {
namespace {

using velk::store::testing::TempDir;

// Every connection the pool holds, with its synchronous setting.
std::vector<int64_t> SyncSettings(DB& db) {
  Conn a = db.Acquire(), b = db.Acquire();
  return {a.QueryRow("PRAGMA synchronous")->Int(0), b.QueryRow("PRAGMA synchronous")->Int(0)};
}

TEST(UnsyncedTx, KeepsOnlyCommittedRowsAndPutsTheSettingBack) {
  struct Case {
    std::string name;
    bool commit;
    bool fail;  // a statement throws inside the transaction
    int64_t want_rows;
  };
  for (const auto& c : std::vector<Case>{
           {"committed", true, false, 1}, {"left", false, false, 0}, {"failed", true, true, 0}}) {
    TempDir dir;
    auto db = DB::Open(kDriverName, dir.File("t.db") + "?_journal_mode=WAL&_busy_timeout=30000");
    db->Exec("CREATE TABLE v (x INTEGER PRIMARY KEY)");
    ASSERT_EQ(SyncSettings(*db), (std::vector<int64_t>{2, 2})) << c.name;
    try {
      UnsyncedTx tx(*db);
      EXPECT_EQ(tx.Raw().QueryRow("PRAGMA synchronous")->Int(0), 1) << c.name;
      tx.Exec("INSERT INTO v VALUES (1)");
      if (c.fail) tx.Exec("INSERT INTO v VALUES (1)");
      if (c.commit) tx.Commit();
    } catch (const std::exception&) {
      EXPECT_TRUE(c.fail) << c.name;
    }
    EXPECT_EQ(db->QueryRow("SELECT count(*) FROM v")->Int(0), c.want_rows) << c.name;
    // A durable write that gets this connection next must sync again.
    EXPECT_EQ(SyncSettings(*db), (std::vector<int64_t>{2, 2})) << c.name;
  }
}

}  // namespace
}  // namespace velk::store::sql
