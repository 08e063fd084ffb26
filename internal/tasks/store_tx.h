// The building blocks the task moves share inside one transaction: the task read, the state and
// party check, account moves with their credit events, and task events. Internal to the tasks
// package; every function throws velk::Error with the step's context on failure.
#pragma once

#include <string>
#include <string_view>

#include "internal/credits/credits.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/tasks/step.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks::detail {

using store::sql::Tx;

Tx begin(store::Store& st);
void commit(Tx& tx);
Task getTaskTx(Tx& tx, std::string_view id);  // ErrTaskNotFound
std::optional<Task> findTaskTx(Tx& tx, std::string_view id);
// A peer's copy of a task as a new row; the caller has checked that the id is not held.
void insertCopyTx(Tx& tx, const Task& t);
// The board page's query: its parameters are the state (when by_state), the limit and the
// offset.
std::string boardPageQuery(bool by_state);

// The opening of a move: the task read inside the move's transaction, its state checked first
// and then the acting party.
enum class Party { kPublisher, kClaimant };
struct Move {
  Tx tx;
  Task t;
};
Move openMove(store::Store& st, std::string_view id, std::string_view state,
              std::string_view caller, Party party);
// The opening of an acceptance after the review time-out: "submitted" for at least
// timeout_review seconds since submitted_at.
Move openReviewTimeout(store::Store& st, std::string_view id);

int64_t unixNow();
// Sets the task's four time-outs from the given seconds, each clamped to its range.
void setTimeouts(Task& t, const std::map<std::string, int64_t>& given);
credits::CreditEvent creditEvent(std::string_view type, const credits::PeerState& before,
                                 const credits::PeerState& after, std::string_view counterparty,
                                 int64_t amount, std::string reason, std::string_view ref,
                                 const std::string& now);
// Moves an account by the given deltas in one update; the table refuses negative amounts.
credits::PeerState movePeer(Tx& tx, std::string_view context, const credits::PeerState& p,
                            int64_t shell_delta, int64_t locked_delta, int64_t earned_delta,
                            const std::string& now);
void event(Tx& tx, std::string_view context, const credits::CreditEvent& e);
void taskEvent(Tx& tx, std::string_view context, std::string_view task_id, int64_t run_id,
               std::string_view kind, std::string_view payload, std::string_view actor);
std::optional<credits::PeerState> findPeerTx(Tx& tx, std::string_view did);
// The claimant's account when this node's own claim locked the task's deposit (its
// "lock.escrow" event is here and the amount still locked), else nullopt; the same for the
// publisher's escrow.
std::optional<credits::PeerState> depositHolder(Tx& tx, const Task& t);
std::optional<credits::PeerState> escrowHolder(Tx& tx, const Task& t);

}  // namespace velk::tasks::detail
