#include "internal/store/unsynced.h"

#include <string>

namespace velk::store::sql {

UnsyncedTx::UnsyncedTx(DB& db) : conn_(db.Acquire()) {
  if (auto row = conn_.QueryRow("PRAGMA synchronous")) before_ = static_cast<int>(row->Int(0));
  conn_.Exec("PRAGMA synchronous = NORMAL");
  try {
    tx_.emplace(conn_.Begin());
  } catch (...) {
    conn_.Exec("PRAGMA synchronous = " + std::to_string(before_));
    throw;
  }
}

UnsyncedTx::~UnsyncedTx() {
  tx_.reset();
  // The pool lends this connection to durable writes next: their commits must sync again.
  try {
    conn_.Exec("PRAGMA synchronous = " + std::to_string(before_));
  } catch (...) {
  }
}

}  // namespace velk::store::sql
