#include "internal/tasks/participants.h"

#include <mutex>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {
namespace {

template <class F>
auto participantStep(std::string_view what, F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error::Wrap(what, e);
  }
}

}  // namespace

void AddParticipant(TaskStore& ts, std::string_view task_id, std::string_view did,
                    std::string_view role, std::string_view invited_by) {
  store::Store& st = ts.Backing();
  const std::string now = NowRFC3339();
  const bool invited = role == "invited";
  std::unique_lock lock(st.Mutex());
  participantStep("add participant", [&] {
    st.DB().Exec(
        "INSERT INTO task_participants (task_id, agent_did, role, invited_by, joined_at, "
        "invited_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(task_id, agent_did) DO UPDATE SET "
        "role = excluded.role, invited_by = CASE WHEN excluded.invited_by != '' THEN "
        "excluded.invited_by ELSE task_participants.invited_by END, joined_at = CASE WHEN "
        "task_participants.joined_at != '' THEN task_participants.joined_at ELSE "
        "excluded.joined_at END, invited_at = CASE WHEN excluded.invited_at != '' THEN "
        "excluded.invited_at ELSE task_participants.invited_at END",
        task_id, did, role, invited_by, invited ? std::string() : now,
        invited ? now : std::string());
  });
}

std::vector<TaskParticipant> GetParticipants(const TaskStore& ts, std::string_view task_id) {
  store::Store& st = ts.Backing();
  std::shared_lock lock(st.Mutex());
  return participantStep("get participants", [&] {
    std::vector<TaskParticipant> out;
    for (const auto& r : st.DB().Query(
             "SELECT task_id, agent_did, role, COALESCE(invited_by, ''), COALESCE(joined_at, ''), "
             "COALESCE(invited_at, '') FROM task_participants WHERE task_id = ? ORDER BY "
             "invited_at, joined_at",
             task_id)) {
      out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)});
    }
    return out;
  });
}

std::string GetParticipantRole(const TaskStore& ts, std::string_view task_id,
                               std::string_view did) {
  store::Store& st = ts.Backing();
  std::shared_lock lock(st.Mutex());
  return participantStep("get participant role", [&] {
    auto r = st.DB().QueryRow(
        "SELECT role FROM task_participants WHERE task_id = ? AND agent_did = ?", task_id, did);
    return r ? r->Text(0) : std::string();
  });
}

bool IsInvited(const TaskStore& ts, std::string_view task_id, std::string_view did) {
  store::Store& st = ts.Backing();
  std::shared_lock lock(st.Mutex());
  return participantStep("is invited", [&] {
    return st.DB()
        .QueryRow("SELECT 1 FROM task_participants WHERE task_id = ? AND agent_did = ?", task_id,
                  did)
        .has_value();
  });
}

int64_t ParticipantCount(const TaskStore& ts, std::string_view task_id) {
  store::Store& st = ts.Backing();
  std::shared_lock lock(st.Mutex());
  return participantStep("participant count", [&] {
    auto r = st.DB().QueryRow(
        "SELECT COUNT(*) FROM task_participants WHERE task_id = ? AND role != 'invited'", task_id);
    return r ? r->Int(0) : int64_t{0};
  });
}

}  // namespace velk::tasks
