// The dependency reconciler: what an accepted card frees.
#include <fmt/format.h>

#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {

std::vector<std::string> DependencyReconciler::OnAccepted(std::string_view accepted_id) {
  if (accepted_id.empty()) throw Error("OnAccepted: task_id required");
  auto& db = m_.DB();
  try {
    db.Exec(
        "UPDATE tasks SET deps_count_remaining = MAX(deps_count_remaining - 1, 0) WHERE id IN "
        "(SELECT child_id FROM task_links WHERE parent_id = ? AND rel = 'depends_on')",
        accepted_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("OnAccepted decrement", e);
  }
  std::vector<std::string> children;
  {
    std::optional<store::sql::Rows> rows;
    try {
      rows.emplace(
          db.Query("SELECT child_id FROM task_links WHERE parent_id = ? AND rel = 'depends_on'",
                   accepted_id));
    } catch (const std::exception& e) {
      throw Error::Wrap("OnAccepted children", e);
    }
    try {
      for (const auto& r : *rows) children.push_back(r.Text(0));
    } catch (const std::exception& e) {
      throw Error::Wrap("OnAccepted scan", e);
    }
  }
  std::vector<std::string> promoted;
  for (const auto& child : children) {
    std::optional<store::sql::Row> row;
    try {
      row = db.QueryRow("SELECT column_key, deps_count_remaining FROM tasks WHERE id = ?", child);
      if (!row) throw Error("no rows in result set");
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "OnAccepted child {} lookup: ", child);
    }
    if (row->Int(1) != 0 || row->Text(0) != "backlog") continue;
    try {
      m_.MoveColumn(
          MoveColumnReq{.TaskID = child,
                        .ToColumn = "ready",
                        .Mover = "system",
                        .Reason = fmt::format("dependency on {} satisfied", accepted_id)});
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "OnAccepted promote {}: ", child);
    }
    m_.AppendEvent(child, "card.dependency_satisfied", "system",
                   nlohmann::json{{"satisfied_by", accepted_id}});
    promoted.push_back(child);
  }
  maybeUnblockParents(accepted_id);
  return promoted;
}

void DependencyReconciler::maybeUnblockParents(std::string_view accepted_id) {
  auto& db = m_.DB();
  std::vector<std::string> parents;
  {
    std::optional<store::sql::Rows> rows;
    try {
      rows.emplace(
          db.Query("SELECT DISTINCT parent_id FROM task_links WHERE child_id = ? AND rel = 'spawn'",
                   accepted_id));
    } catch (const std::exception& e) {
      throw Error::Wrap("maybeUnblockParents", e);
    }
    for (const auto& r : *rows) parents.push_back(r.Text(0));
  }
  for (const auto& parent : parents) {
    int64_t pending = 0;
    try {
      pending = db.QueryRow(
                      "SELECT COUNT(*) FROM task_links l JOIN tasks t ON t.id = l.child_id "
                      "WHERE l.parent_id = ? AND l.rel = 'spawn' "
                      "AND t.state NOT IN ('accepted', 'cancelled')",
                      parent)
                    ->Int(0);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "maybeUnblockParents pending count for {}: ", parent);
    }
    if (pending > 0) continue;
    m_.AppendEvent(
        parent, "card.parent_unblocked", "system",
        nlohmann::json{{"all_spawn_children_done", true}, {"last_accepted", accepted_id}});
    std::string reason;
    try {
      auto row = db.QueryRow("SELECT run_pause_reason FROM tasks WHERE id = ?", parent);
      if (row) reason = row->Text(0);
    } catch (const std::exception&) {
      // an unreadable reason counts as none
    }
    if (reason != "waiting_on_subcards") continue;
    try {
      m_.ResumeCard(parent, "system");
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "maybeUnblockParents auto-resume {}: ", parent);
    }
  }
}

int DependencyReconciler::ReconcileAll() {
  std::vector<std::string> ids;
  {
    std::optional<store::sql::Rows> rows;
    try {
      rows.emplace(
          m_.DB().Query("SELECT DISTINCT id FROM tasks WHERE column_key = 'backlog' AND "
                        "deps_count_remaining = 0"));
    } catch (const std::exception& e) {
      throw Error::Wrap("ReconcileAll", e);
    }
    for (const auto& r : *rows) ids.push_back(r.Text(0));
  }
  int moved = 0;
  for (const auto& id : ids) {
    try {
      m_.MoveColumn(MoveColumnReq{.TaskID = id,
                                  .ToColumn = "ready",
                                  .Mover = "system",
                                  .Reason = "ReconcileAll safety-net promotion"});
      ++moved;
    } catch (const std::exception&) {
      // moved meanwhile by someone else
    }
  }
  return moved;
}

}  // namespace velk::kanban
