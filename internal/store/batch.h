// One wait for the disk for the writes of one event (a peer's message, a pipeline's step), where
// each of its store calls would otherwise wait on its own commit.
//
// While a Batch is open, the commits the same thread makes on the same DB do not wait for the
// disk (synchronous=NORMAL on each connection it takes; the pool puts the setting back before
// it lends the connection outside a batch), and the Batch syncs the write-ahead log once when
// it ends.
// Nothing else changes: every transaction inside commits, takes and lets go of the write lock
// and is seen by other connections as before; a crash of the process alone loses none of them;
// only a power cut before the end may lose them, newest first, never torn. So a Batch must end
// before anything that depends on those writes being durable: answering a request, telling a
// peer, acknowledging a message.
//
// A Batch opened while one is open on the same thread joins it (the outer one syncs); one on
// another DB while a batch is open does nothing. A connection taken inside a batch and returned
// after its end syncs the log itself when it committed. Belongs to one thread; must not outlive
// its DB. Failures throw velk::Error.
#pragma once

#include <memory>

#include "internal/store/sqlite.h"

namespace velk::store::sql {

namespace detail {
struct BatchState;
}

class Batch {
 public:
  explicit Batch(DB& db);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Ends the batch as End does; a failure then is swallowed, so call End to hear of it.
  ~Batch();

  // Syncs the log if a commit of the batch wrote to it, and ends the batch; a failure to sync
  // throws (the writes then are as durable as the disk made them). Not an error when ended.
  void End();

 private:
  DB& db_;
  std::shared_ptr<detail::BatchState> state_;  // null for a batch that joined or stood aside
};

}  // namespace velk::store::sql
