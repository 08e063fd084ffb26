#include "internal/store/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/store/counted_vfs_test.h"
#include "internal/store/test_util.h"
#include "internal/store/unsynced.h"

namespace velk::store::sql {
namespace {

using velk::store::testing::TempDir;

// A database in WAL mode with its table made (and so its log begun), opened through the
// counting VFS, and the count at zero.
std::unique_ptr<DB> OpenCounted(TempDir& dir) {
  auto db = DB::Open(kDriverName, dir.File("t.db") + "?_journal_mode=WAL&_busy_timeout=30000");
  db->Exec("CREATE TABLE v (x INTEGER PRIMARY KEY)");
  syncs = 0;
  return db;
}

// Every connection the pool holds, with its synchronous setting.
std::vector<int64_t> BatchPoolSettings(DB& db) {
  Conn a = db.Acquire(), b = db.Acquire();
  return {a.QueryRow("PRAGMA synchronous")->Int(0), b.QueryRow("PRAGMA synchronous")->Int(0)};
}

// The writes one event makes the way store methods make them: a transaction, a lone statement,
// a derived row, one transaction undone.
void FourWrites(DB& db, int base) {
  Tx tx = db.Begin();
  tx.Exec("INSERT INTO v VALUES (?)", int64_t{base});
  tx.Commit();
  db.Exec("INSERT INTO v VALUES (?)", int64_t{base + 1});
  {
    UnsyncedTx u(db);
    u.Exec("INSERT INTO v VALUES (?)", int64_t{base + 2});
    u.Commit();
  }
  Tx undone = db.Begin();
  undone.Exec("INSERT INTO v VALUES (?)", int64_t{base + 3});
}

TEST(Batch, CommitsWaitForTheDiskOnceAndStandAsTheyWould) {
  struct Case {
    std::string name;
    bool batch;
    bool nested;  // a batch opened inside the first joins it
    int want_syncs;
  };
  for (const auto& c : std::vector<Case>{{"without a batch", false, false, 2},
                                         {"in a batch", true, false, 1},
                                         {"in a nested batch", true, true, 1}}) {
    TempDir dir;
    CountedVFS counted;
    auto db = OpenCounted(dir);
    ASSERT_EQ(BatchPoolSettings(*db), (std::vector<int64_t>{2, 2})) << c.name;
    {
      std::optional<Batch> outer, inner;
      if (c.batch) outer.emplace(*db);
      if (c.nested) inner.emplace(*db);
      FourWrites(*db, 10);
      // Each commit is seen at once by another thread, before the batch ends.
      int64_t seen = 0;
      std::thread([&] { seen = db->QueryRow("SELECT count(*) FROM v")->Int(0); }).join();
      EXPECT_EQ(seen, 3) << c.name;
      if (inner) inner->End();
      if (outer) EXPECT_EQ(syncs, 0) << c.name << ": synced before the batch ended";
      if (outer) outer->End();
    }
    EXPECT_EQ(syncs, c.want_syncs) << c.name;
    EXPECT_EQ(db->QueryRow("SELECT group_concat(x) FROM v")->Text(0), "10,11,12") << c.name;
    // A durable write that gets a connection next must sync again.
    EXPECT_EQ(BatchPoolSettings(*db), (std::vector<int64_t>{2, 2})) << c.name;
  }
}

TEST(Batch, ABatchThatWroteNothingDoesNotSyncAndOneLeftByAnErrorDoes) {
  TempDir dir;
  CountedVFS counted;
  auto db = OpenCounted(dir);
  {
    Batch b(*db);
    EXPECT_EQ(db->QueryRow("SELECT count(*) FROM v")->Int(0), 0);
  }
  EXPECT_EQ(syncs, 0);
  try {
    Batch b(*db);
    db->Exec("INSERT INTO v VALUES (1)");
    db->Exec("INSERT INTO v VALUES (1)");  // throws: the batch ends on the way out
  } catch (const std::exception&) {
  }
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM v")->Int(0), 1);
  EXPECT_EQ(BatchPoolSettings(*db), (std::vector<int64_t>{2, 2}));
}

// Rows read inside the batch and let go after its end: the connection syncs for itself.
TEST(Batch, AConnectionReturnedAfterTheEndSyncsItself) {
  TempDir dir;
  CountedVFS counted;
  auto db = OpenCounted(dir);
  {
    std::optional<Conn> late;
    {
      Batch b(*db);
      late.emplace(db->Acquire());
      late->Exec("INSERT INTO v VALUES (1)");
    }
    EXPECT_EQ(syncs, 0);
  }
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(BatchPoolSettings(*db), (std::vector<int64_t>{2, 2}));
}

}  // namespace
}  // namespace velk::store::sql
