// The sentinel of a database failure: what SQLite reports when it cannot do a statement (the
// file, the disk, a lock held too long), as against a constraint that the statement's own
// values broke. Callers that answer outsiders tell the two apart with velk::Is.
#pragma once

#include "internal/base/error.h"

namespace velk::store::sql {

inline const Sentinel ErrDatabase{"sql: database failure"};

}  // namespace velk::store::sql
