// The card row as the kanban reads it, shared by the files that read cards inside their own
// transactions (creation, remote card messages).
#pragma once

#include <cstdint>
#include <string>

#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {

// "SELECT <the card columns> FROM tasks", to be followed by a WHERE clause.
extern const char* const kCardColumns;
// The card of a row selected with kCardColumns.
Card readCard(const store::sql::Row& r);
// Unix seconds as "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string utcText(int64_t unix_seconds);

}  // namespace velk::kanban
