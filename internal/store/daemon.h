// Daemon family: the table trace_events, one row per served API request, written by the
// daemon's front door and read back newest first by its traces endpoint. The table is kept to
// a bounded number of rows so that it cannot grow for the life of the database.
//
// Traces runs its SQL through Store::DB() without the store's lock, serialised by SQLite's own
// locking and busy timeout. Safe for concurrent use; it borrows the Store, which must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::store {

class Store;

// One row of trace_events; written as JSON with these field names as member names.
struct TraceEvent {
  std::string TraceID{};
  std::string SpanID{};
  std::string ParentID{};
  std::string Name{};
  int64_t Kind = 0;
  int64_t Status = 0;
  std::string StatusMsg{};
  std::string StartTS{};
  std::string EndTS{};
  std::string Attrs{};
};

class Traces {
 public:
  explicit Traces(Store& store) : store_(store) {}

  // Adds one row, replacing the row with the same (trace_id, span_id); throws the database's
  // error. It reads the whole table: for rows of a few callers, not for every request.
  void RecordSpan(const TraceEvent& e);
  // Adds many rows in one transaction (all or none). Their ids must be new (the daemon's are
  // fresh random ids): a row whose ids are stored already is added beside the stored one. With
  // keep 0 or more, the same transaction then keeps only the keep rows written last; a failed
  // prune alone is not an error. Throws the database's error.
  void RecordSpans(const std::vector<TraceEvent>& events, int64_t keep = -1);
  // The newest rows by start_ts, at most limit; an empty list when there are none.
  std::vector<TraceEvent> RecentTraces(int64_t limit);
  // Deletes every row but the keep newest by start_ts; returns the number deleted.
  int64_t PruneTraces(int64_t keep);

 private:
  Store& store_;
};

}  // namespace velk::store
