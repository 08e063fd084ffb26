// Publishing a task as this node, offered to other features that publish tasks of their own
// (the knowledge receipts' extraction tasks): the tasks feature provides one with
// Services::Provide once its store runs; a feature finds it when it publishes
// (Services::Find<TaskPublisher>()), and without one it publishes nothing.
#pragma once

#include "internal/tasks/tasks.h"

namespace velk::tasks {

// Safe to call from any thread, many at a time.
class TaskPublisher {
 public:
  virtual ~TaskPublisher() = default;
  // Creates the task as POST /api/tasks does: under this node's DID (p.Publisher is ignored),
  // with the same size limits, its reward and fee locked in escrow in the creating transaction;
  // then announces it to the network as "created" and to this node's observers. Throws the
  // refusal (no identity, a limit, the reward rules of TaskStore::CreateTask), and then nothing
  // is stored or sent. An organisation scope is refused, as the route refuses it.
  virtual Task PublishTask(CreateTaskParams p) = 0;
};

}  // namespace velk::tasks
