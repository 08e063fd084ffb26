// The completion audit: a submitted result compared with its card's spec. Done-when items should
// appear in the result or exist as files of the card's last run, must-not-do items should not
// appear in it, and every child the claimant says it spawned must be a child of the card that is
// under way or accepted. Only the last check fails the audit; the others are soft warnings that
// keep a card from being accepted automatically.
//
// A plain function over the database handle: it only reads (the database and the files of the
// run's working folder), holds no state and is safe for concurrent use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velk::store::sql {
class DB;
}

namespace velk::kanban {

struct AuditResult {
  bool Pass = true;
  std::vector<std::string> MissingDoneWhen, FailedFanout, HitMustNotDo, Warnings;
};
void to_json(nlohmann::json& j, const AuditResult& a);

// Throws ErrNotFound for an unknown card, "loadSpecForAudit ..." for an unreadable spec and
// "verifySpawnedChildren ..." when a child cannot be looked up; everything else is in the result.
AuditResult AuditCompletion(store::sql::DB& db, std::string_view task_id, std::string_view result,
                            const std::vector<std::string>& claimed_spawned);

// Whether every path a done-when item names exists inside workdir (a pattern with "*" must match
// an entry). Paths are absolute; one outside workdir, or leaving it through ".." or a symbolic
// link, never counts, and an empty workdir satisfies nothing: specs come from peers, and a file
// of the node that is no work of this run must not count as work done.
bool isDoneWhenFileSatisfied(std::string_view item, const std::string& workdir);
// The one-star match of a file name.
bool simpleGlobMatch(std::string_view pattern, std::string_view name);

}  // namespace velk::kanban
