// Agent sessions (one opaque JSON state per task and agent) and permission memory (durable
// allow/reject decisions per peer and action).
#include <mutex>
#include <shared_mutex>

#include "internal/tasks/store_tx.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {

using namespace detail;

void TaskStore::SaveAgentSession(std::string_view task_id, std::string_view agent_did,
                                 std::string_view state_json) {
  if (task_id.empty() || agent_did.empty()) throw Error("task_id and agent_did required");
  std::unique_lock lock(st_.Mutex());
  step("upsert agent_session", [&] {
    st_.DB().Exec(
        "INSERT INTO agent_session (task_id, agent_did, state_json, updated_at) VALUES (?, ?, ?, "
        "?) ON CONFLICT(task_id, agent_did) DO UPDATE SET state_json = excluded.state_json, "
        "updated_at = excluded.updated_at",
        task_id, agent_did, state_json, unixNow());
  });
}

std::optional<std::string> TaskStore::LoadAgentSession(std::string_view task_id,
                                                       std::string_view agent_did) const {
  std::shared_lock lock(st_.Mutex());
  auto row = step("load agent_session", [&] {
    return st_.DB().QueryRow(
        "SELECT state_json FROM agent_session WHERE task_id = ? AND agent_did = ?", task_id,
        agent_did);
  });
  if (!row) return std::nullopt;
  return row->Text(0);
}

void TaskStore::RecordPermission(std::string_view peer_did, std::string_view action,
                                 std::string_view outcome) {
  if (peer_did.empty() || action.empty()) throw Error("peer_did and action required");
  if (outcome != "allow_always" && outcome != "reject_always") {
    throw Errorf("outcome {} not durable; use allow_always or reject_always",
                 nlohmann::json(std::string(outcome)).dump());
  }
  std::unique_lock lock(st_.Mutex());
  step("upsert permission", [&] {
    st_.DB().Exec(
        "INSERT INTO peer_permissions (peer_did, action, outcome, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(peer_did, action) DO UPDATE SET outcome = excluded.outcome, updated_at = "
        "excluded.updated_at",
        peer_did, action, outcome, unixNow());
  });
}

std::optional<std::string> TaskStore::LookupPermission(std::string_view peer_did,
                                                       std::string_view action) const {
  std::shared_lock lock(st_.Mutex());
  auto row = step("lookup permission", [&] {
    return st_.DB().QueryRow(
        "SELECT outcome FROM peer_permissions WHERE peer_did = ? AND action = ?", peer_did, action);
  });
  if (!row) return std::nullopt;
  return row->Text(0);
}

}  // namespace velk::tasks
