#include "internal/store/daemon.h"

#include <algorithm>

#include "internal/store/store.h"
#include "internal/store/unsynced.h"

namespace velk::store {
namespace {

// The table has no key over the ids (schema.h): a row that replaces another deletes it first.
constexpr std::string_view kInsert =
    "INSERT INTO trace_events (trace_id, span_id, parent_id, name, kind, status, status_msg, "
    "start_ts, end_ts, attrs) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Deletes every row but the keep newest by start_ts. The count reads only the page headers of
// the smallest index, and the delete walks the start_ts index from the oldest end over just the
// rows it removes: the same rows as skipping the keep newest from the top, ties included (the
// index orders equal stamps by rowid either way), without stepping over the kept ones.
int64_t prune(sql::Tx& tx, int64_t keep) {
  const int64_t rows = tx.QueryRow("SELECT count(*) FROM trace_events")->Int(0);
  const int64_t excess = rows - std::max<int64_t>(keep, 0);
  if (excess <= 0) return 0;
  return tx
      .Exec(
          "DELETE FROM trace_events WHERE rowid IN (SELECT rowid FROM trace_events "
          "ORDER BY start_ts ASC LIMIT ?)",
          excess)
      .RowsAffected;
}

}  // namespace

void Traces::RecordSpan(const TraceEvent& e) {
  // Without an index over the ids the delete reads the table, which the daemon keeps bounded;
  // its own rows take RecordSpans, whose ids are fresh.
  sql::Tx tx = store_.DB().Begin();
  tx.Exec("DELETE FROM trace_events WHERE trace_id = ? AND span_id = ?", e.TraceID, e.SpanID);
  tx.Exec(kInsert, e.TraceID, e.SpanID, e.ParentID, e.Name, e.Kind, e.Status, e.StatusMsg,
          e.StartTS, e.EndTS, e.Attrs);
  tx.Commit();
}

void Traces::RecordSpans(const std::vector<TraceEvent>& events, int64_t keep) {
  if (events.empty()) return;
  // Trace rows never change an answer: a batch lost in a power cut costs nothing.
  sql::UnsyncedTx tx(store_.DB());
  // Each batch adds at the end of the table and its start_ts index and prunes at their other
  // end: with the cache holding both ends, a batch reads no page twice from the file.
  tx.Exec("PRAGMA cache_size = -8192");
  {
    // Parsed once for the batch: parsing the statement cost more than the insert itself.
    sql::Prepared ins = tx.Prepare(kInsert);
    for (const auto& e : events) {
      ins.Exec(e.TraceID, e.SpanID, e.ParentID, e.Name, e.Kind, e.Status, e.StatusMsg, e.StartTS,
               e.EndTS, e.Attrs);
    }
  }
  if (keep >= 0) {
    // In the batch's commit, which saves the prune a commit (and a sync of the log) of its own;
    // a prune that fails leaves the rows to the next one, unless it ended the transaction.
    // Rows are written in rowid order, so the oldest written are a range at the table's start:
    // no count and no walk of an index.
    try {
      tx.Raw().Exec(
          "DELETE FROM trace_events WHERE rowid <= (SELECT max(rowid) FROM trace_events) - ?",
          keep);
    } catch (const std::exception&) {
      if (!tx.Raw().Active()) throw;
    }
  }
  tx.Commit();
}

std::vector<TraceEvent> Traces::RecentTraces(int64_t limit) {
  std::vector<TraceEvent> out;
  for (const sql::Row& r : store_.DB().Query(
           "SELECT trace_id, span_id, parent_id, name, kind, status, status_msg, start_ts, "
           "end_ts, attrs FROM trace_events ORDER BY start_ts DESC LIMIT ?",
           limit)) {
    out.push_back(TraceEvent{.TraceID = r.Text(0),
                             .SpanID = r.Text(1),
                             .ParentID = r.Text(2),
                             .Name = r.Text(3),
                             .Kind = r.Int(4),
                             .Status = r.Int(5),
                             .StatusMsg = r.Text(6),
                             .StartTS = r.Text(7),
                             .EndTS = r.Text(8),
                             .Attrs = r.Text(9)});
  }
  return out;
}

int64_t Traces::PruneTraces(int64_t keep) {
  sql::Tx tx = store_.DB().Begin();
  int64_t n = prune(tx, keep);
  tx.Commit();
  return n;
}

}  // namespace velk::store
