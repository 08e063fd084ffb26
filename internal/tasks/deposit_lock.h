// The proof that a claim on a task that asks for a deposit comes with the deposit locked: the
// claimant's own ledger entry "lock.escrow", signed with the claimant's key, over the task, the
// claim (its claim lock) and the amount. The claimant's node writes it into its event chain when
// it claims and sends it with every claimant message of that claim; the publisher's node, and
// every other node that takes a claimant from a message, checks it before the claim counts.
//
// The proof travels as the member "deposit_lock" of the task message, beside the message's
// signature and not under it: a node that does not know the member verifies the message as
// before, and the proof carries its own signature, bound to the claim by the claim lock that
// the signed message names.
//
// What the proof shows is what the claimant signed: a node cannot see another node's accounts,
// so the check is of the signature, the binding and the amount, not of a balance.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/credits/credits.h"
#include "internal/tasks/task.h"

namespace velk::tasks {

class TaskStore;

inline constexpr std::string_view kDepositLockType = "lock.escrow";

// The ledger payload of a claim's deposit lock: amount, claim_lock, reason and ref_id (the task),
// in the ledger's own compact form.
std::string DepositLockPayload(const Task& claimed);

// Appends the claim's "lock.escrow" entry to did's own chain in ledger, signed with
// private_key, and keeps it with the claim in st, so that later messages of the claim carry it.
// Throws velk::Error when the entry cannot be signed, appended or kept; the claim itself stands.
credits::EventNode RecordDepositLock(credits::EventLedger& ledger, TaskStore& st,
                                     const Task& claimed, std::string_view private_key,
                                     std::string_view did);

// The wire form (the payload as the exact text that was hashed and signed).
nlohmann::ordered_json DepositLockToJSON(const credits::EventNode& n);
// Reads the wire form strictly: every member of its type and within its size; throws
// velk::Error naming the member otherwise.
credits::EventNode DepositLockFromJSON(const nlohmann::json& j);

// Why proof does not show claimant's lock of at least min_amount for the claim of task_id under
// claim_lock, or nullopt when it does: an entry of claimant's own chain of type "lock.escrow"
// whose id is its content's hash, whose payload names the task, the claim lock and an amount of
// at least min_amount, and whose signature by claimant's key verifies.
std::optional<std::string> DepositLockFault(const std::optional<credits::EventNode>& proof,
                                            std::string_view task_id, std::string_view claim_lock,
                                            std::string_view claimant, int64_t min_amount);

}  // namespace velk::tasks
