#include "internal/store/daemon.h"

#include "internal/store/store.h"

namespace velk::store {
namespace {

constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO trace_events (trace_id, span_id, parent_id, name, kind, status, "
    "status_msg, start_ts, end_ts, attrs) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

template <typename Q>
void insert(Q& q, const TraceEvent& e) {
  q.Exec(kInsert, e.TraceID, e.SpanID, e.ParentID, e.Name, e.Kind, e.Status, e.StatusMsg, e.StartTS,
         e.EndTS, e.Attrs);
}

}  // namespace

void Traces::RecordSpan(const TraceEvent& e) { insert(store_.DB(), e); }

void Traces::RecordSpans(const std::vector<TraceEvent>& events) {
  if (events.empty()) return;
  sql::Tx tx = store_.DB().Begin();
  {
    // Parsed once for the batch: parsing the statement cost more than the insert itself.
    sql::Prepared ins = tx.Prepare(kInsert);
    for (const auto& e : events) {
      ins.Exec(e.TraceID, e.SpanID, e.ParentID, e.Name, e.Kind, e.Status, e.StatusMsg, e.StartTS,
               e.EndTS, e.Attrs);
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
  return store_.DB()
      .Exec(
          "DELETE FROM trace_events WHERE rowid IN (SELECT rowid FROM trace_events "
          "ORDER BY start_ts DESC LIMIT -1 OFFSET ?)",
          keep)
      .RowsAffected;
}

}  // namespace velk::store
