// The knowledge commands of the command line (`velk knowledge ...`, also `velk know ...`): the
// feed of workflow graphs, one graph, the full-text search over graph nodes and publishing a
// piece of knowledge, the agent finder and its orchestration plan; also the finder, plan and
// unified search words of the top level (`velk find`, `velk orchestrate`, `velk search`).
// Every failure throws velk::Error.
#pragma once

#include <string>
#include <vector>

#include "internal/cli/client.h"

namespace velk::cli {

// The words after "knowledge" (at least one).
void HandleKnowledgeSubcommand(Client& c, const std::vector<std::string>& args);

}  // namespace velk::cli
