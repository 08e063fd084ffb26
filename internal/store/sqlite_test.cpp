#include "internal/store/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/counted_vfs_test.h"
#include "internal/store/test_util.h"

namespace velk::store::sql {
namespace {

using velk::Error;
using velk::store::testing::TempDir;

std::unique_ptr<DB> OpenTemp(const TempDir& dir) {
  return DB::Open(kDriverName,
                  dir.File("t.db") + "?_journal_mode=WAL&_busy_timeout=30000&_foreign_keys=on");
}

TEST(SQLite, BindsEveryTypeAsItself) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE v (x)");
  std::optional<int64_t> none, some = 7;
  std::string with_nul("a\0b", 3);
  std::vector<uint8_t> key = {1, 2, 3};
  db->Exec("INSERT INTO v VALUES (?), (?), (?), (?), (?), (?), (?), (?), (?), (?), (?), (?)",
           int64_t{42}, 2.5, "text", Blob(with_nul), Blob(std::string_view()), nullptr, Null{},
           none, some, true, std::nullopt, Blob(key));
  std::vector<std::string> types;
  for (const Row& r : db->Query("SELECT typeof(x) FROM v ORDER BY rowid")) {
    types.push_back(r.Text(0));
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"integer", "real", "text", "blob", "blob", "null", "null",
                                      "null", "integer", "integer", "null", "blob"}));

  auto row = db->QueryRow("SELECT x FROM v WHERE rowid = 4");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Blob(0), with_nul);
  row = db->QueryRow("SELECT x, length(x) FROM v WHERE rowid = 5");
  EXPECT_EQ(row->Blob(0), "");
  EXPECT_FALSE(row->IsNull(0));
}

// A prepared statement binds its texts and blobs without copying them: each run stores what
// the values held during that run, also when the caller reuses one buffer for every run, and a
// run that fails leaves the next one correct.
TEST(SQLite, PreparedRunsStoreEachRunsValues) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE v (t TEXT NOT NULL, b BLOB, n INTEGER UNIQUE)");
  Tx tx = db->Begin();
  {
    Prepared ins = tx.Prepare("INSERT INTO v VALUES (?, ?, ?)");
    std::string text, bytes;
    for (int i = 0; i < 3; i++) {
      text.assign(static_cast<size_t>(40 + i), static_cast<char>('a' + i));
      bytes.assign(static_cast<size_t>(i + 1), static_cast<char>(i));
      ins.Exec(text, Blob(bytes), i);
    }
    text = "refused";
    EXPECT_THROW(ins.Exec(text, Blob(bytes), 0), Error);  // n is taken
    text = "last";
    ins.Exec(std::string_view(text), Blob(std::string_view()), 3);
  }
  tx.Commit();
  std::vector<std::string> rows;
  for (const Row& r : db->Query("SELECT t, hex(b), n FROM v ORDER BY n")) {
    rows.push_back(r.Text(0) + "|" + r.Text(1) + "|" + std::to_string(r.Int(2)));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{std::string(40, 'a') + "|00|0",
                                            std::string(41, 'b') + "|0101|1",
                                            std::string(42, 'c') + "|020202|2", "last||3"}));
}

TEST(SQLite, ReadsConvertLikeSQLite) {
  TempDir dir;
  auto db = OpenTemp(dir);
  auto row = db->QueryRow("SELECT NULL, 12, 2.5, '34', NULL");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->Int(0), 0);
  EXPECT_EQ(row->OptInt(0), std::nullopt);
  EXPECT_EQ(row->OptText(4), std::nullopt);
  EXPECT_EQ(row->Text(1), "12");
  EXPECT_EQ(row->Double(1), 12.0);
  EXPECT_EQ(row->Int(2), 2);
  EXPECT_EQ(row->Int(3), 34);
  EXPECT_THROW(row->Text(5), Error);
  EXPECT_FALSE(db->QueryRow("SELECT 1 WHERE 0"));
}

TEST(SQLite, RefusesWrongArgumentsAndSecondStatements) {
  TempDir dir;
  auto db = OpenTemp(dir);
  try {
    db->Exec("SELECT ?, ?", 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sql: expected 2 arguments, got 1");
  }
  EXPECT_THROW(db->Exec("CREATE TABLE a (x); DROP TABLE a"), Error);
  EXPECT_THROW(db->Exec("   "), Error);
  db->Exec("SELECT 1;  ");  // a trailing separator is one statement
  try {
    db->Exec("SELEC 1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "near \"SELEC\": syntax error");
  }
}

TEST(SQLite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE t (x INTEGER)");
  {
    Tx tx = db->Begin();
    tx.Exec("INSERT INTO t VALUES (1)");
  }
  try {
    Tx tx = db->Begin();
    tx.Exec("INSERT INTO t VALUES (2)");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  {
    Tx tx = db->Begin();
    tx.Exec("INSERT INTO t VALUES (3)");
    EXPECT_TRUE(tx.Active());
    tx.Commit();
    EXPECT_FALSE(tx.Active());
    EXPECT_THROW(tx.Commit(), Error);
  }
  EXPECT_EQ(db->QueryRow("SELECT group_concat(x) FROM t")->Text(0), "3");
}

TEST(SQLite, ExecReportsCounts) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)");
  EXPECT_EQ(db->Exec("INSERT INTO t (x) VALUES (5)").LastInsertID, 1);
  db->Exec("INSERT INTO t (x) VALUES (5)");
  EXPECT_EQ(db->Exec("UPDATE t SET x = 6 WHERE x = 5").RowsAffected, 2);
}

TEST(SQLite, EveryConnectionHasSettingsAndExp) {
  TempDir dir;
  auto db = OpenTemp(dir);
  Conn a = db->Acquire();
  Conn b = db->Acquire();  // the second connection of the pool
  for (Conn* c : {&a, &b}) {
    EXPECT_EQ(c->QueryRow("PRAGMA journal_mode")->Text(0), "wal");
    EXPECT_EQ(c->QueryRow("PRAGMA foreign_keys")->Int(0), 1);
    auto row = c->QueryRow("SELECT exp(1.0), exp(0), exp(NULL), exp(-2)");
    EXPECT_DOUBLE_EQ(row->Double(0), std::exp(1.0));
    EXPECT_DOUBLE_EQ(row->Double(1), 1.0);
    EXPECT_TRUE(row->IsNull(2));
    EXPECT_DOUBLE_EQ(row->Double(3), std::exp(-2.0));
  }
}

// The busy timeout of the DSN holds on every connection: a writer beside another's pending
// write waits for it as long as the timeout, then gives up with "database is locked"; a writer
// whose turn comes within the timeout goes ahead.
TEST(SQLite, WriterWaitsForTheBusyTimeout) {
  TempDir dir;
  auto db = DB::Open(kDriverName, dir.File("t.db") + "?_journal_mode=WAL&_busy_timeout=300");
  db->Exec("CREATE TABLE t (x INTEGER)");
  Tx held = db->Begin();
  held.Exec("INSERT INTO t VALUES (1)");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(db->Exec("INSERT INTO t VALUES (2)"), Error);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.Commit();
  });
  db->Exec("INSERT INTO t VALUES (3)");
  release.join();
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM t")->Int(0), 2);
}

// What a thread of this process is blocked in now: its system call's number, or -1 while it
// runs.
long BlockedIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return first == "running" || first.empty() ? -1 : std::stol(first);
}

// A writer waiting for a transaction of this process to let the write lock go waits for that
// (asleep on the pool, not waking again and again to try), and goes ahead once it commits.
// Against another process's lock it waits for the busy timeout as before, and then gives up.
TEST(SQLite, WriterWaitsOnThePoolForItsOwnProcessAndTimesOutOnAnother) {
  const char* scale_env = std::getenv("VELK_TEST_TIME_SCALE");
  const double scale = scale_env ? std::atof(scale_env) : 1;
  TempDir dir;
  auto db = DB::Open(kDriverName, dir.File("t.db") + "?_journal_mode=WAL&_busy_timeout=30000");
  db->Exec("CREATE TABLE t (x INTEGER)");
  {
    Tx held = db->Begin();
    held.Exec("INSERT INTO t VALUES (1)");
    std::atomic<pid_t> tid = 0;
    std::atomic<bool> done = false;
    std::thread waiter([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      db->Exec("INSERT INTO t VALUES (2)");
      done = true;
    });
    // The waiter is asleep in its wait for the write lock, and stays there: a poll would be
    // seen in nanosleep, or running, between its tries.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * scale;
    while ((tid == 0 || BlockedIn(tid) != SYS_futex) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    int samples = 0, elsewhere = 0;
    for (; samples < 200; samples++) {
      if (BlockedIn(tid) != SYS_futex) elsewhere++;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(elsewhere, 0) << "of " << samples << " looks at the waiting writer";
    EXPECT_FALSE(done);
    held.Commit();
    waiter.join();
    EXPECT_TRUE(done);
  }
  EXPECT_EQ(db->QueryRow("SELECT group_concat(x) FROM t")->Text(0), "1,2");

  // Another process (SQLite's shell) takes the write lock and holds it until told to let go.
  auto short_wait =
      DB::Open(kDriverName, dir.File("t.db") + "?_journal_mode=WAL&_busy_timeout=300");
  const std::string locked = dir.File("locked");
  FILE* other = ::popen(("sqlite3 " + dir.File("t.db")).c_str(), "w");
  ASSERT_NE(other, nullptr);
  std::fputs(("BEGIN IMMEDIATE;\nINSERT INTO t VALUES (3);\n.output " + locked +
              "\nSELECT 1;\n.output stdout\n")
                 .c_str(),
             other);
  std::fflush(other);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10) * scale;
  while (!std::filesystem::exists(locked) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(std::filesystem::exists(locked));
  const auto t0 = std::chrono::steady_clock::now();
  try {
    short_wait->Exec("INSERT INTO t VALUES (4)");
    ADD_FAILURE() << "wrote beside another process's write lock";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // The other process lets go while a writer waits: the writer goes ahead within its timeout.
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::fputs("COMMIT;\n", other);
    std::fflush(other);
  });
  db->Exec("INSERT INTO t VALUES (5)");
  let_go.join();
  EXPECT_EQ(::pclose(other), 0);
  EXPECT_EQ(db->QueryRow("SELECT group_concat(x) FROM t")->Text(0), "1,2,3,5");
}

TEST(SQLite, ReaderSeesCommittedStateBesideAWriter) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE t (x INTEGER)");
  db->Exec("INSERT INTO t VALUES (1)");
  Tx tx = db->Begin();
  tx.Exec("INSERT INTO t VALUES (2)");
  // The other connection reads the last committed state while the write is pending.
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM t")->Int(0), 1);
  EXPECT_EQ(tx.QueryRow("SELECT count(*) FROM t")->Int(0), 2);
  tx.Commit();
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM t")->Int(0), 2);
}

// Two writers that each read before they write: a deferred transaction would take its snapshot
// at the read and then fail to write ("database is locked") once the other one has committed;
// each must instead wait its turn and see the other's write.
TEST(SQLite, ReadThenWriteTransactionsWaitForEachOther) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE t (x INTEGER)");
  db->Exec("INSERT INTO t VALUES (0)");
  constexpr int kRounds = 200;
  std::atomic<int> failures = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int k = 0; k < kRounds; ++k) {
        try {
          Tx tx = db->Begin();
          int64_t x = tx.QueryRow("SELECT x FROM t")->Int(0);
          tx.Exec("UPDATE t SET x = ?", x + 1);
          tx.Commit();
        } catch (const std::exception&) {
          failures++;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db->QueryRow("SELECT x FROM t")->Int(0), 2 * kRounds);
}

// Connections open on the database file: each one holds its own descriptor of the file (the
// -wal and -shm files have other names).
int OpenConnections(const std::string& db_file) {
  const std::filesystem::path want = std::filesystem::canonical(db_file);
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == want) ++n;
  }
  return n;
}

TEST(SQLite, PoolNeverOpensMoreThanTwo) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->SetMaxOpenConns(8);  // capped at two
  db->Exec("CREATE TABLE t (x INTEGER)");
  db->Exec("INSERT INTO t VALUES (1)");
  const std::string file = dir.File("t.db");
  {
    std::optional<Conn> a(db->Acquire()), b(db->Acquire());
    ASSERT_EQ(OpenConnections(file), 2);  // the count sees both
    std::atomic<int> open_beside_third = -1;
    std::thread t([&] {
      Conn c = db->Acquire();
      open_beside_third = OpenConnections(file);
    });
    // The third caller can only get a connection once one is returned.
    a.reset();
    t.join();
    EXPECT_EQ(open_beside_third, 2);
  }
  // Many callers at once, each counting the open connections while it holds one.
  std::atomic<int> most = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 40; ++k) {
        for (const Row& r : db->Query("SELECT x FROM t")) {
          EXPECT_EQ(r.Int(0), 1);
          int n = OpenConnections(file);
          int seen = most.load();
          while (n > seen && !most.compare_exchange_weak(seen, n)) {
          }
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
  EXPECT_EQ(OpenConnections(file), 2);  // both idle, none closed
}

TEST(SQLite, RowsHoldTheirConnectionUntilDone) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE t (x INTEGER)");
  for (int i = 0; i < 5; ++i) db->Exec("INSERT INTO t VALUES (?)", i);
  int64_t sum = 0;
  for (const Row& r : db->Query("SELECT x FROM t")) {
    sum += r.Int(0);
    db->Exec("SELECT 1");  // the other connection serves nested calls
  }
  EXPECT_EQ(sum, 10);
  Rows rows = db->Query("SELECT x FROM t ORDER BY x");
  EXPECT_EQ(rows.Next()->Int(0), 0);
  Rows moved = std::move(rows);
  EXPECT_EQ(moved.Next()->Int(0), 1);
  EXPECT_FALSE(rows.Next());
}

TEST(SQLite, UnknownDriverAndClosedHandle) {
  try {
    DB::Open("sqlite3", "x.db");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sql: unknown driver \"sqlite3\" (forgotten import?)");
  }
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Ping();
  db->Close();
  EXPECT_THROW(db->Exec("SELECT 1"), Error);
  db->Close();
}

// A statement run again on a connection is the one prepared the first time, with nothing of its
// last run left: not its values, not its rows, not a read that would hold back a writer.
TEST(SQLite, StatementsRunAgainArePreparedOnce) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE v (x INTEGER PRIMARY KEY, y TEXT)");
  for (int64_t i = 1; i <= 3; i++) {
    db->Exec("INSERT INTO v VALUES (?, ?)", i, "n" + std::to_string(i));
  }
  const std::string_view q = "SELECT y FROM v WHERE x >= ? ORDER BY x";
  // The statements of conn with the text q: how many, and the runs of each.
  auto kept = [&](Conn& c) {
    std::vector<int> runs;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.Raw(), nullptr); st;
         st = sqlite3_next_stmt(c.Raw(), st)) {
      if (std::string_view(sqlite3_sql(st)) != q) continue;
      EXPECT_FALSE(sqlite3_stmt_busy(st));
      runs.push_back(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0));
    }
    return runs;
  };
  Conn c = db->Acquire();
  for (int64_t i = 1; i <= 3; i++) {
    std::vector<std::string> got;
    for (const Row& r : c.Query(q, i)) got.push_back(r.Text(0));
    ASSERT_EQ(got.size(), static_cast<size_t>(4 - i));
    EXPECT_EQ(got.front(), "n" + std::to_string(i));
  }
  EXPECT_EQ(kept(c), (std::vector<int>{3}));
  // The same text inside the loop over its own rows is a statement of its own.
  std::vector<std::string> pairs;
  for (const Row& r : c.Query(q, int64_t{2})) {
    for (const Row& again : c.Query(q, int64_t{3})) pairs.push_back(r.Text(0) + again.Text(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"n2n3", "n3n3"}));
  EXPECT_EQ(kept(c).size(), 1u);
  { Conn back = std::move(c); }  // to the pool, with its statement kept
  // A kept statement reads the table as it is now, after a change of its shape.
  {
    Conn d = db->Acquire();
    EXPECT_EQ(d.QueryRow("SELECT * FROM v WHERE x = ?", int64_t{1})->Size(), 2);
    d.Exec("ALTER TABLE v ADD COLUMN z INTEGER DEFAULT 7");
    auto row = d.QueryRow("SELECT * FROM v WHERE x = ?", int64_t{1});
    ASSERT_EQ(row->Size(), 3);
    EXPECT_EQ(row->Int(2), 7);
  }
  // A writer of another connection is not held back by a kept read.
  std::thread([&] { db->Exec("INSERT INTO v (x, y) VALUES (9, 'n9')"); }).join();
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM v WHERE x >= ?", int64_t{1})->Int(0), 4);
  db->Close();
}

// Statements run once (a migration's) do not keep out the ones run again: past the pool's
// limit of kept statements, the one taken longest ago makes room.
TEST(SQLite, StatementsRunOnceMakeRoomForTheOnesRunAgain) {
  TempDir dir;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE v (x INTEGER PRIMARY KEY)");
  Conn c = db->Acquire();
  const std::string q = "SELECT count(*) FROM v WHERE x > ?";
  auto runs = [&] {
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.Raw(), nullptr); st;
         st = sqlite3_next_stmt(c.Raw(), st)) {
      if (std::string_view(sqlite3_sql(st)) == q)
        return sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0);
    }
    return -1;
  };
  for (int i = 0; i < 1000; i++) {
    c.Exec("INSERT INTO v VALUES (" + std::to_string(i) + ")");
    EXPECT_EQ(c.QueryRow(q, int64_t{-1})->Int(0), i + 1);
  }
  EXPECT_EQ(runs(), 1000);
  int kept = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(c.Raw(), nullptr); st;
       st = sqlite3_next_stmt(c.Raw(), st)) {
    kept++;
  }
  EXPECT_LE(kept, 256);
}

// The log is checkpointed as it grows (SQLite's automatic checkpoint is off once the pool takes
// the commit hook), and never by the commit that crossed the size: that commit's caller does not
// wait for the log to be copied into the database.
TEST(SQLite, LogIsCheckpointedAsItGrowsOffTheCommittingThread) {
  TempDir dir;
  CountedVFS counted;
  auto db = OpenTemp(dir);
  db->Exec("CREATE TABLE t (x BLOB)");
  db_syncs = 0;
  db_syncs_here = 0;
  {
    Tx tx = db->Begin();
    const std::string page(4096, 'x');
    for (int i = 0; i < 1500; i++) tx.Exec("INSERT INTO t VALUES (?)", Blob(page));
    tx.Commit();  // about 1500 pages of log in one commit
  }
  EXPECT_EQ(db_syncs_here, 0) << "a commit checkpointed the log itself";
  // The checkpoint syncs the database file once it has copied the log into it.
  const char* scale = std::getenv("VELK_TEST_TIME_SCALE");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10) * (scale ? std::atof(scale) : 1);
  while (db_syncs == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(db_syncs, 0);
  EXPECT_GT(std::filesystem::file_size(dir.File("t.db")), 4u << 20);
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM t")->Int(0), 1500);
  db->Close();
}

}  // namespace
}  // namespace velk::store::sql
