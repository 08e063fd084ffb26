// Creating a task together with more writes that belong to its creation (its execution
// manifest): everything runs in the one creating transaction, after the task's row, so that what
// in_tx throws undoes the task and its escrow as well.
#pragma once

#include <functional>

#include "internal/tasks/tasks.h"

namespace velk::tasks {

// TaskStore::CreateTask with in_tx (may be empty) run inside its transaction.
Task CreateTaskWith(TaskStore& ts, const CreateTaskParams& p,
                    const std::function<void(store::sql::Tx&, const Task&)>& in_tx);

}  // namespace velk::tasks
