// The agents of a task beside its publisher and claimant columns: one row per task and agent in
// task_participants, with the agent's role there ("publisher", "claimant", "invited", ...), who
// invited it and when it was invited or joined. Signed lifecycle envelopes record who takes part
// and check a contract's participation rules against these rows.
//
// Each operation takes the store's lock itself and runs one statement; safe for concurrent use.
// Failures throw velk::Error "<operation>: <cause>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::tasks {

class TaskStore;

struct TaskParticipant {
  std::string TaskID{}, AgentDID{}, Role{}, InvitedBy{}, JoinedAt{}, InvitedAt{};
};

// Inserts the row, or replaces the role of the agent's row keeping its earlier joining time;
// the role "invited" stamps the invitation time, any other role the joining time.
void AddParticipant(TaskStore& ts, std::string_view task_id, std::string_view did,
                    std::string_view role, std::string_view invited_by);
// Ordered by invitation time, then joining time.
std::vector<TaskParticipant> GetParticipants(const TaskStore& ts, std::string_view task_id);
// The agent's role, empty when it has no row.
std::string GetParticipantRole(const TaskStore& ts, std::string_view task_id, std::string_view did);
// Whether the agent has a row of any role for the task.
bool IsInvited(const TaskStore& ts, std::string_view task_id, std::string_view did);
// The rows whose role is not "invited".
int64_t ParticipantCount(const TaskStore& ts, std::string_view task_id);

}  // namespace velk::tasks
