#include "internal/store/unsynced.h"

namespace velk::store::sql {

// The pool puts the connection's setting back before it lends it to anything else but a batch
// or another unsynced transaction, so nothing here needs to.
UnsyncedTx::UnsyncedTx(DB& db) : conn_(db.Acquire()) {
  detail::SetUnsynced(conn_.Raw());
  tx_.emplace(conn_.Begin());
}

UnsyncedTx::~UnsyncedTx() { tx_.reset(); }

}  // namespace velk::store::sql
