// Package store: the node's one SQLite database, "velk.db" in the data folder, and the handle
// through which every subsystem reaches it.
//
// `New` opens the file with fixed connection settings (write-ahead log, 30 s busy timeout,
// foreign keys on) and brings the schema up to date in one transaction at every open. The
// feature subsystems add their methods to `Store`, one file per table family
// (internal/store/<family>.cpp); a method that only reads takes `mu_` shared, one that writes
// takes it exclusive, for the whole method. Code that runs its own SQL through `DB()` does so
// without that lock, serialised by SQLite's locking and the busy timeout.
//
// Thread-safety: a `Store` is safe for concurrent use once `New` has returned. It owns its
// database handle; `DB()` lends it out for the life of the `Store`.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/store/errors.h"
#include "internal/store/sqlite.h"

namespace velk::store {

// Appended to the file path when the database is opened.
inline constexpr std::string_view kConnectionSettings =
    "?_journal_mode=WAL&_busy_timeout=30000&_foreign_keys=on";

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database handle. Idempotent; later calls on the store fail.
  void Close();

  // The raw handle, for components that run their own SQL (without the store's lock).
  sql::DB& DB() { return *db_; }
  // The store's read-write lock, for table families whose operations live in their own package
  // and must serialise with the store's methods (held shared to read, exclusive to write).
  std::shared_mutex& Mutex() const { return mu_; }

  // The full identifier that an identifier or typed prefix names in table.column. A text of
  // exactly 36 bytes is returned unchanged without a lookup; a shorter one must be at least 2
  // bytes and match exactly one row, comparing letters of the ASCII range without regard to
  // case; "%", "_" and "\" in the prefix match only themselves. table and column come from
  // the calling code, never from input. Throws "%s ID prefix too short (min 2 chars)",
  // "ambiguous %s ID prefix %q (matches %d)", "%s not found" or "resolve %s prefix: %w"
  // with kind as the first placeholder.
  std::string ResolveID(std::string_view table, std::string_view column, std::string_view prefix,
                        std::string_view kind) const;

  // Methods of the table families follow, one block per family under a comment naming it,
  // each defined in internal/store/<family>.cpp. A family's record types live in
  // internal/store/<family>.h (which must not include this header) and are included above.

 private:
  friend std::unique_ptr<Store> New(const std::string& path);
  explicit Store(std::unique_ptr<sql::DB> db);

  void migrate();
  void migrateTasksRewardConstraint(sql::Tx& tx);
  static void migrateFTSCJKSegmentation(sql::Tx& tx);

  std::unique_ptr<sql::DB> db_;
  mutable std::shared_mutex mu_;
};

// Opens (creating it if absent) the database file at path and migrates its schema. A file that
// SQLite's quick check finds damaged is refused, untouched, with ErrDatabaseDamaged and a
// message that says how to recover (check.h). Throws
// "store open: %w", "store ping: %w" (the file is left as it was) or "store migrate: %w" (the
// migration is rolled back and the file's content is as before the open).
std::unique_ptr<Store> New(const std::string& path);

}  // namespace velk::store
