// SQLite's own checks of the database file, run on a connection of their own: the quick check
// at every open (bounded in time) and the full integrity check that `velk doctor` runs.
//
// Safe to call while the file is open elsewhere: the checks only read.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velk::store {

inline const Sentinel ErrDatabaseDamaged{"database disk image is damaged"};

struct CheckReport {
  bool Finished = false;              // false when the time ran out first
  std::vector<std::string> Problems;  // SQLite's findings; none when the file is sound
  bool NotADatabase = false;          // the file is no SQLite database at all
  bool OK() const { return Finished && Problems.empty(); }
};

// Runs "PRAGMA quick_check" (full: "PRAGMA integrity_check") on the file at path, for at most
// budget, and reports at most 20 problems. A file that cannot be opened or is not a database
// is one problem. It is not an error for the file not to exist (nothing to check).
CheckReport CheckDatabase(const std::string& path, bool full, std::chrono::milliseconds budget);

// What to tell a user of a damaged file: the finding, that the file was kept, and how to
// recover.
std::string DamageAdvice(const std::string& path, const CheckReport& r);

}  // namespace velk::store
