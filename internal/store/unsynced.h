// A transaction whose commit does not wait for the disk, for rows that are derived from others
// or rebuilt at start (mirrors, indexes, trace rows), whose loss in a power cut costs nothing.
//
// It runs with synchronous=NORMAL on its own connection of the pool; the pool puts the
// connection's setting back before a durable write gets it. In WAL mode such a commit is never
// torn, a crash of the process alone loses none of it, and the next commit that does sync makes it
// durable too. Not for rows whose loss would change what the node owes or what a peer was told.
//
// Belongs to one thread; must not outlive its DB. Failures throw as sql::Tx does.
#pragma once

#include <optional>

#include "internal/store/sqlite.h"

namespace velk::store::sql {

class UnsyncedTx {
 public:
  explicit UnsyncedTx(DB& db);
  UnsyncedTx(const UnsyncedTx&) = delete;
  UnsyncedTx& operator=(const UnsyncedTx&) = delete;
  // Rolls back unless committed.
  ~UnsyncedTx();

  template <typename... Args>
  Result Exec(std::string_view sql, const Args&... args) {
    return tx_->Exec(sql, args...);
  }
  Prepared Prepare(std::string_view sql) { return tx_->Prepare(sql); }
  Tx& Raw() { return *tx_; }
  void Commit() { tx_->Commit(); }

 private:
  Conn conn_;
  std::optional<Tx> tx_;
};

}  // namespace velk::store::sql
