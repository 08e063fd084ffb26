// The events of the dispute feature (daemon/events.h): one VerdictApplied after every committed
// dispute move that ended a disputed task on this node, whichever way the verdict came (the
// publisher's arbitration, a split verdict, a settled appeal, the end of the appeal window or
// a time-out of the sweep), whether this node decided it or applied it from a party's or a
// seat's signed message. Observers include only this header:
//
//   s.Observe<disputes::VerdictApplied>("knowledge", [](const disputes::VerdictApplied& e) {
//     if (e.Task.Publisher == self) ...
//   });
#pragma once

#include <string_view>

#include "internal/tasks/task.h"

namespace velk::disputes {

// A disputed task ended by a verdict, published after its transaction committed. The task
// feature publishes no move of its own for it.
struct VerdictApplied {
  static constexpr std::string_view kEventName = "dispute verdict";

  // The record as this node holds it right after the verdict: "released", "slashed" or
  // "split_settled".
  ::velk::tasks::Task Task{};
};

}  // namespace velk::disputes
