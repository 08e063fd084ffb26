// The two halves of task board sync that need no network: what to send and applying what came.
// Task board sync on "/velk/task-board-sync/1.0.0": every few minutes the node compares the
// summaries of its newest tasks with up to three connected peers and sends each the tasks it
// lacks or holds in an older state. Each end writes two frames (the summaries, then the tasks)
// and reads the peer's two, writing and reading at once so that two large boards cannot stall
// each other under flow control.
//
// A task travels with the signed message that last moved it, and the receiver applies it only
// through the same checks as a gossip message (signature, role, scope); a copy without its
// signed message changes nothing. Private and organisation tasks are never sent. A task list
// is filled only up to the frame limit, so a large board moves on over the following cycles.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/tasks/gossip.h"

namespace velk::tasks {

inline constexpr std::string_view kBoardSyncProtocol = "/velk/task-board-sync/1.0.0";
inline constexpr size_t kMaxBoardSyncFrame = 4 << 20;
inline constexpr int64_t kBoardSyncEntries = 500;

std::vector<TaskSyncEntry> EntriesFromJSON(const nlohmann::json& msg);
nlohmann::json EntriesToJSON(const std::vector<TaskSyncEntry>& entries);

// The task list of the second frame for a peer that sent these entries: the local tasks it
// lacks or holds with an older entry time, newest first, each with its signed message, at most
// 500 and at most max_bytes of JSON.
nlohmann::json BoardSyncTasks(const TaskStore& st, const std::vector<TaskSyncEntry>& local,
                              const std::vector<TaskSyncEntry>& peer, size_t max_bytes);

// What applying a received task list did.
struct BoardSyncCounts {
  int Received = 0, Updated = 0, Refused = 0;
};
BoardSyncCounts ApplyBoardSyncTasks(TaskStore& st, TaskGossip& g, const nlohmann::json& tasks);

}  // namespace velk::tasks
