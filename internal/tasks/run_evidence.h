// The evidence of a manifest run as a task carries it: the summary a submission stores as the
// task's run_evidence, and the check of how much of a task's run left evidence, read from this
// node's own run records or, where the run ran elsewhere, from the summary the task carries.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/tasks/task.h"

namespace velk::pithcase {
class Store;
}

namespace velk::tasks {

// The summary of run_id as JSON text (run_id, status, total_nodes, completed_at, nodes), or
// empty when the run cannot be read here.
std::string GatherRunEvidence(const pithcase::Store& runs, const std::string& run_id);

// The verification reply of a task with a linked run (members in alphabetical order), or
// nullopt when neither the run nor a usable summary is held here.
std::optional<nlohmann::ordered_json> VerifyTaskEvidence(const pithcase::Store& runs,
                                                         const Task& t);

}  // namespace velk::tasks
