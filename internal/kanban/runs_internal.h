// Shared by the kanban's steps that stop runs (hand-offs, the intervention loop's abort): the
// rows of a card's running runs set "aborted" on one executor (a transaction or the handle).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {

// Sets every running run of the card "aborted" at now, keeping an error text a run already has.
// Returns the ids of the runs it selected, in row order; the first failure throws.
template <class Execer>
std::vector<int64_t> abortActiveRuns(Execer& ex, std::string_view task_id, std::string_view reason,
                                     int64_t now) {
  std::vector<int64_t> ids;
  for (const auto& r :
       ex.Query("SELECT id FROM task_runs WHERE task_id = ? AND status = 'running' ORDER BY id",
                task_id)) {
    ids.push_back(r.Int(0));
  }
  for (int64_t id : ids) {
    ex.Exec(
        "UPDATE task_runs SET status = 'aborted', ended_at = ?, "
        "error = COALESCE(NULLIF(error,''), ?) WHERE id = ? AND status = 'running'",
        now, reason, id);
  }
  return ids;
}

}  // namespace velk::kanban
