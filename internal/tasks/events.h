// The events of the task feature (daemon/events.h): one TaskMoved after every committed move of
// a task on this node, whether the node made the move itself (through the local API or its
// timers) or applied it from a peer's signed message (gossip, the direct stream, the outbox or
// board sync). Observers include only this header:
//
//   s.Observe<tasks::TaskMoved>("knowledge", [](const tasks::TaskMoved& e) {
//     if (e.Action == "accepted" || e.Action == "rejected" || e.Action == "abandoned") ...
//   });
#pragma once

#include <string>
#include <string_view>

#include "internal/tasks/task.h"

namespace velk::tasks {

// One move of one task, published after its transaction committed; it changes no answer.
//
// Action names the move. This node's own moves: "created", "claimed", "submitted",
// "accepted", "rejected", "cancelled", "abandoned", "re-opened" (a rejected task back on the
// market), "reclaimed" and "reassigned" (the publisher took a claimed task back), "disputed"
// (from the disputes feature), and from the timers "expired", "abandoned" (work time-out or a
// lease that ran out), "accepted" (no review in time) and "re-opened" (the dispute window
// closed). A split task's moves as a whole are "created" and its final state when it ends;
// its slots' moves are not task moves. A peer's move is named by the action of its message, so
// a task a peer reopened or reclaimed arrives as "created". A copy that changed nothing here
// (a message heard twice) is no move, and bids are not moves.
struct TaskMoved {
  static constexpr std::string_view kEventName = "task move";

  std::string Action{};
  ::velk::tasks::Task Task{};  // the record as this node holds it right after the move
  bool FromPeer = false;       // applied from a peer's message
  std::string Peer{};          // that message's signer (a DID); empty for this node's own moves
  bool Collaborative = false;  // a claim made for collaboration (execution mode "collaborative")
};

}  // namespace velk::tasks
