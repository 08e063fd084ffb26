// "GET /api/tasks/{id}/diagnostics": the findings of the diagnostic rules for one task of the
// marketplace (an unambiguous ID prefix, as the task routes take them) or one card (its exact
// ID), from its row, its runs and its events.
#include <time.h>

#include <algorithm>

#include "internal/kanban/diagnostics.h"
#include "internal/kanban/routes.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace velk::kanban {
namespace {

using json = nlohmann::json;

bool taskIDForm(std::string_view id) {
  if (id.size() < 8 || id.size() > 36) return false;
  int digits = 0;
  for (char ch : id) {
    if (ch == '-') continue;
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    digits++;
  }
  return digits >= 8;
}

bool cardIDForm(std::string_view id) {
  return id.size() == 14 && id.substr(0, 2) == "t_" &&
         std::all_of(id.begin() + 2, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void handleTaskDiagnostics(const daemon::Services& s, const daemon::Request& q,
                           daemon::Response& a) {
  const std::string raw(q.PathValue("id"));
  if (raw.empty()) return a.Error(400, "task id required");
  if (!s.Store) return a.Error(503, "store not initialized");
  auto& db = s.Store->DB();
  std::string id;
  if (cardIDForm(raw) && db.QueryRow("SELECT 1 FROM tasks WHERE id = ?", raw)) {
    id = raw;
  } else if (!taskIDForm(raw)) {
    return a.Error(400, "invalid task id format: " + raw);
  } else {
    try {
      id = s.Store->ResolveID("tasks", "id", raw, "task");
    } catch (const std::exception& e) {
      const bool ambiguous = std::string_view(e.what()).find("ambiguous") != std::string::npos;
      return a.Error(ambiguous ? 409 : 404, e.what());
    }
  }
  diagnostics::Inputs in;
  if (auto r = db.QueryRow(
          "SELECT id, state, claim_expires, attempt_count, max_attempts FROM tasks WHERE id = ?",
          id)) {
    in.Task = diagnostics::TaskFacts{.ID = r->Text(0),
                                     .State = r->Text(1),
                                     .ClaimExpires = r->Int(2),
                                     .AttemptCount = r->Int(3),
                                     .MaxAttempts = r->Int(4)};
  } else {
    return a.Error(404, "task not found");
  }
  // A list that cannot be read counts as empty.
  try {
    for (const auto& r :
         db.Query("SELECT status FROM task_runs WHERE task_id = ? ORDER BY id", id)) {
      in.Runs.push_back({r.Text(0)});
    }
  } catch (const std::exception&) {
    in.Runs.clear();
  }
  try {
    for (const auto& r :
         db.Query("SELECT kind, payload, created_at FROM task_events WHERE task_id = ? ORDER BY id",
                  id)) {
      in.Events.push_back({r.Text(0), r.Text(1), r.Int(2)});
    }
  } catch (const std::exception&) {
    in.Events.clear();
  }
  in.NowSec = ::time(nullptr);
  auto found = diagnostics::Compute(in);
  json list = found.empty() ? json(nullptr) : json(found);
  a.JSON(200, json{{"task_id", id}, {"diagnostics", list}});
}

}  // namespace

void RegisterDiagnostics(daemon::Registrar& r) {
  r.Route("GET /api/tasks/{id}/diagnostics", handleTaskDiagnostics);
}

}  // namespace velk::kanban
