// Task links and readiness: a directed graph of parents and children that never closes a
// cycle, and the open tasks whose stored parents are all accepted.
#include <mutex>
#include <set>
#include <shared_mutex>

#include "internal/tasks/store_tx.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {
namespace {

using namespace detail;

// Whether parent is reachable from child along links: each id is expanded once, so the walk
// ends on any graph.
template <typename Q>
bool wouldCreateCycle(Q& q, std::string_view parent, std::string_view child) {
  std::vector<std::string> stack{std::string(child)};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    if (id == parent) return true;
    for (const auto& r : q.Query("SELECT child_id FROM task_links WHERE parent_id = ?", id)) {
      stack.push_back(r.Text(0));
    }
  }
  return false;
}

template <typename Q>
std::vector<std::string> column(Q& q, const char* sql, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& r : q.Query(sql, id)) out.push_back(r.Text(0));
  return out;
}

}  // namespace

void TaskStore::LinkTasks(std::string_view parent, std::string_view child) {
  if (parent.empty() || child.empty()) throw Error("LinkTasks: parent_id and child_id required");
  if (parent == child) throw Error("LinkTasks: self-loop rejected");
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  const bool cycle = step("cycle check", [&] { return wouldCreateCycle(tx, parent, child); });
  if (cycle) throw Errorf("LinkTasks: would create cycle {} → ... → {}", parent, child);
  step("insert link", [&] {
    tx.Exec("INSERT OR IGNORE INTO task_links (parent_id, child_id, created_at) VALUES (?, ?, ?)",
            parent, child, unixNow());
  });
  commit(tx);
}

void TaskStore::UnlinkTasks(std::string_view parent, std::string_view child) {
  std::unique_lock lock(st_.Mutex());
  step("unlink", [&] {
    st_.DB().Exec("DELETE FROM task_links WHERE parent_id = ? AND child_id = ?", parent, child);
  });
}

std::vector<std::string> TaskStore::ParentIDs(std::string_view child) const {
  std::shared_lock lock(st_.Mutex());
  return column(st_.DB(),
                "SELECT parent_id FROM task_links WHERE child_id = ? ORDER BY created_at, rowid",
                child);
}

std::vector<std::string> TaskStore::ChildIDs(std::string_view parent) const {
  std::shared_lock lock(st_.Mutex());
  return column(st_.DB(),
                "SELECT child_id FROM task_links WHERE parent_id = ? ORDER BY created_at, rowid",
                parent);
}

std::string TaskStore::GetCreatedBy(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow("SELECT COALESCE(created_by, '') FROM tasks WHERE id = ?", id);
  if (!row) throw Error(ErrTaskNotFound);
  return row->Text(0);
}

std::vector<std::string> TaskStore::RecomputeReady() const {
  std::shared_lock lock(st_.Mutex());
  std::vector<std::string> candidates = step("scan candidates", [&] {
    std::vector<std::string> out;
    for (const auto& r : st_.DB().Query(
             "SELECT DISTINCT t.id FROM tasks t JOIN task_links l ON l.child_id = t.id WHERE "
             "t.state = 'created' ORDER BY t.rowid")) {
      out.push_back(r.Text(0));
    }
    return out;
  });
  std::vector<std::string> ready;
  for (const std::string& id : candidates) {
    try {
      bool any = false, all = true;
      for (const auto& r : st_.DB().Query(
               "SELECT t.state FROM task_links l JOIN tasks t ON t.id = l.parent_id WHERE "
               "l.child_id = ?",
               id)) {
        any = true;
        if (r.Text(0) != "accepted") {
          all = false;
          break;
        }
      }
      if (any && all) ready.push_back(id);
    } catch (const std::exception&) {
    }
  }
  return ready;
}

Task TaskStore::CreateTaskWithParent(const CreateTaskParams& p, std::string_view parent) {
  std::string scope;
  if (!parent.empty()) {
    try {
      if (auto t = FindTask(parent)) scope = t->Scope;
    } catch (const std::exception&) {
    }
  }
  Task t = CreateTask(p);
  if (!scope.empty()) {
    step("inherit scope", [&] { SetTaskScope(t.ID, scope); });
    t.Scope = scope;
  }
  if (!parent.empty()) step("link to parent", [&] { LinkTasks(parent, t.ID); });
  return t;
}

}  // namespace velk::tasks
