// Maintenance over the protocol object registry and the task table: a read-only consistency
// audit (results and semantic ids that name nothing, payouts the credit log does not show,
// references to objects that are not there, moved tasks without any protocol object) and the
// rebuild of task titles from the specification documents the tasks were created from.
//
// Both run their SQL on the store's handle one statement at a time, like the registry itself;
// the rebuild takes the store's write lock for each title it changes. They keep no state.
// Failures throw velk::Error with the texts below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::store {
class Store;
}

namespace velk::clmp {

// The finding lines, check by check. A task result counts as a reference only when it is
// shaped like a CID (CIDShaped): a text result refers to nothing.
std::vector<std::string> AuditConsistency(store::Store& st);
// The change lines ("SKIP: ...", "DIFF: ..."); titles change unless dry_run. The title a
// specification gives is the one a create envelope gives: the first task's intent body, cut to
// 100 bytes at a character boundary (else a "title" member of its first task or of the
// document).
std::vector<std::string> RebuildProjectionFromPOR(store::Store& st, bool dry_run);
// 64 hex digits, or a multibase CID text ("Qm..." of 46 characters, "b..." of base32).
bool CIDShaped(std::string_view s);

}  // namespace velk::clmp
