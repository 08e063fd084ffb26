#include "internal/store/check.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace velk::store {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxProblems = 20;

int overBudget(void* deadline) {
  return Clock::now() > *static_cast<Clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

CheckReport CheckDatabase(const std::string& path, bool full, std::chrono::milliseconds budget) {
  CheckReport r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    r.Finished = true;
    return r;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    r.Finished = true;
    r.Problems.push_back(db ? sqlite3_errmsg(db) : "cannot open the file");
    sqlite3_close(db);
    return r;
  }
  Clock::time_point deadline = Clock::now() + budget;
  sqlite3_progress_handler(db, 1000, overBudget, &deadline);
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = std::string(full ? "PRAGMA integrity_check(" : "PRAGMA quick_check(") +
                          std::to_string(kMaxProblems) + ")";
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    std::string line = text ? text : "";
    if (line != "ok") r.Problems.push_back(std::move(line));
    rc = SQLITE_OK;
  }
  if (rc == SQLITE_DONE) {
    r.Finished = true;
  } else if (rc == SQLITE_INTERRUPT || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    r.Finished = false;  // out of time, or another process holds the file: nothing was found
  } else {
    // The check itself failed on the file ("file is not a database", "malformed").
    r.Finished = true;
    r.NotADatabase = rc == SQLITE_NOTADB;
    r.Problems.emplace_back(sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return r;
}

std::string DamageAdvice(const std::string& path, const CheckReport& r) {
  const std::string first = r.Problems.empty() ? "unknown damage" : r.Problems.front();
  return fmt::format(
      "{} is damaged ({}{}); the file is kept as it is. To recover: stop velk, then restore a "
      "backup of it, or set it aside (mv {} {}.damaged) and start again with an empty database "
      "(`sqlite3 {}.damaged .recover | sqlite3 {}` saves what is still readable); "
      "`velk doctor` runs the full check",
      path, first, r.Problems.size() > 1 ? fmt::format(", and {} more", r.Problems.size() - 1) : "",
      path, path, path, path);
}

}  // namespace velk::store
