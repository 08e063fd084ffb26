// The schema of the node's database as ordered statement lists (internal to the store package).
// The first list creates the base tables and must succeed as a whole; the statements between
// the lists and the second list add later columns, tables, indexes and the seed board, and each
// may fail harmlessly on a database that has them already. Data fixes that read whole tables
// are kept apart and run once per database.
#pragma once

#include <string_view>
#include <vector>

namespace velk::store::schema {

const std::vector<std::string_view>& FirstList();
const std::vector<std::string_view>& BetweenLists();
const std::vector<std::string_view>& SecondList();
// The board column of every task row the marketplace made (it has no spec), taken from its
// state wherever the two differ. Cards the kanban created (they have a spec) keep theirs.
std::string_view BackfillTaskColumns();

inline constexpr std::string_view kCreateDagNodesFTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS dag_nodes_fts USING fts5(intent, method, skills, content, "
    "content='dag_nodes', content_rowid='rowid')";
inline constexpr std::string_view kCreateDagTemplatesFTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS dag_templates_fts USING fts5(intent, description, tags, "
    "intents_i18n, content='dag_templates', content_rowid='rowid')";

// The conclusion index keeps its own copy of the segmented text: an index over the base table
// could not remove exactly the words it was given, since those differ from the stored text.
inline constexpr std::string_view kCreatePlasmaFTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS plasma_fts USING fts5(subject, object, domain, tags)";

// The request trace rows have no key over their ids: the ids are random, and an index over
// them took a page write all over it for every row added and every row pruned. Rows go in by
// rowid, which is the order they were written in; readers go by start_ts.
inline constexpr std::string_view kCreateTraceEvents =
    R"sql(CREATE TABLE IF NOT EXISTS trace_events (
  trace_id TEXT NOT NULL,
  span_id TEXT NOT NULL,
  parent_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  kind INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  status_msg TEXT NOT NULL DEFAULT '',
  start_ts TEXT NOT NULL,
  end_ts TEXT NOT NULL DEFAULT '',
  attrs TEXT NOT NULL DEFAULT '{}'
))sql";
inline constexpr std::string_view kCreateTraceIndex =
    "CREATE INDEX IF NOT EXISTS idx_trace_ts ON trace_events(start_ts)";

}  // namespace velk::store::schema
