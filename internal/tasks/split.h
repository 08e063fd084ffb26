// Split tasks: a task whose reward is offered as equal slots (2 to 20), each claimed, delivered
// and settled on its own. The slots live in the store of the node that created the task; a slot
// of another node's task is claimed from the claimant's node by signed slot messages (see
// split_gossip.h), and that node keeps a record of its own slot only.
//
// Credits move on the node that holds them: the escrow, the per-slot payment and fee on the
// publisher's node; a claimant's deposit on the node whose own DID claimed (or in this store
// when it is built without a node DID, as one store serving every party). When the split task
// ends, what is left of its escrow (unaccepted slots and the rounding remainder) goes back to
// the publisher.
//
// Thread-safety: SplitStore is safe for concurrent use; it borrows the store, which must outlive
// it. Failures throw velk::Error; refusals carry the task store's sentinels where they apply.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tasks/tasks.h"

namespace velk::tasks {

inline constexpr int64_t kMaxSplitSlots = 20;

struct SplitSlot {
  std::string ID{}, TaskID{};
  int64_t SlotIdx = 0;
  std::string Claimant{}, State{}, Result{};
  int64_t DepositAmount = 0;
  std::string ClaimedAt{}, SubmittedAt{}, SettledAt{};
};
nlohmann::ordered_json ToJSON(const SplitSlot& s);
// Reads the wire form strictly: a member of the wrong type throws velk::Error naming it.
SplitSlot SplitSlotFromJSON(const nlohmann::json& j);

struct CreateSplitParams {
  std::string Publisher{}, Title{}, Description{}, Tier{}, Tags{};
  int64_t PerClaimReward = 0, MaxClaims = 0, MinClaims = 0;
  std::map<std::string, int64_t> Timeouts{};
};

class SplitStore {
 public:
  // self: this node's DID; empty when one store serves every party (tests, tools).
  SplitStore(store::Store& st, std::string self) : st_(st), self_(std::move(self)) {}

  // Locks reward + 5% for the N slots and creates them pending.
  Task CreateSplitTask(const CreateSplitParams& p);
  // The claimant takes the lowest pending slot; its deposit is locked where it is held.
  SplitSlot ClaimSplitSlot(std::string_view task_id, std::string_view claimant);
  SplitSlot SubmitSplitSlot(std::string_view task_id, std::string_view claimant,
                            std::string_view result);
  // Pays a submitted slot: the publisher's escrow gives up P + F, the claimant receives P and the
  // treasury F; the deposit goes back. Accepting the last open slot ends the task (ended set).
  struct Accepted {
    SplitSlot slot;
    bool ended = false;
    Task task;  // the task as ended, when ended
  };
  Accepted AcceptSplitSlot(std::string_view task_id, std::string_view publisher, int64_t idx);
  SplitSlot RejectSplitSlot(std::string_view task_id, std::string_view publisher, int64_t idx,
                            std::string_view reason);
  SplitSlot AbandonSplitSlot(std::string_view task_id, std::string_view claimant, int64_t idx);
  std::vector<SplitSlot> ListSplitSlots(std::string_view task_id) const;
  // The publisher ends the split task while no slot is claimed or submitted: the rest of the
  // escrow goes back, and the task becomes "accepted" when a slot was accepted, else "cancelled".
  Task EndSplitTask(std::string_view task_id, std::string_view publisher);

  // The claimant's node records the slot the publisher gave it, checking the per-claim reward
  // against its own copy of the task (P x N must be the task's reward), and locks its own deposit
  // computed here. Returns false when the slot is already recorded (a repeated message).
  bool RecordOwnSlot(const SplitSlot& s, int64_t per_claim_reward, int64_t max_claims,
                     std::string_view publisher);
  // The publisher's settlement of this node's own slot: "accepted" pays P (from this node's copy)
  // and returns the deposit, "rejected" slashes it. Once: false when nothing was open here.
  bool SettleOwnSlot(std::string_view task_id, std::string_view slot_id, std::string_view outcome,
                     std::string_view publisher);
  // The per-claim reward and number of slots of a split task held here.
  std::pair<int64_t, int64_t> Terms(std::string_view task_id) const;
  // This node's own slot of a task, if any.
  std::optional<SplitSlot> OwnSlot(std::string_view task_id) const;

 private:
  bool depositHere(std::string_view claimant) const { return self_.empty() || claimant == self_; }

  store::Store& st_;
  std::string self_;
};

}  // namespace velk::tasks
