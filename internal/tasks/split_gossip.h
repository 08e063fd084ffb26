// Slot messages: how a slot of a split task is claimed, delivered and settled from another
// node. They travel on the same channels as task messages (the direct task stream, outbox
// envelopes of type "task", and the task topic), told apart by their "slot_action" member.
//
// The claimant's node sends "claim", "submit" and "abandon" to the publisher's node; the
// publisher's node answers a claim with "claimed" and settles with "accepted" or "rejected".
// Every message is signed by its sender over all of its members but the signature, and is
// checked against this node's own rows: a claimant's message must come from the DID that holds
// the slot here, a publisher's from the publisher of this node's copy of the task, a "claimed"
// must answer a claim this node asked for (its nonce), and the per-claim reward it states must
// agree with this node's copy of the task. Amounts are always taken from this node's own rows.
//
// Thread-safety: SplitGossip is safe for concurrent use; it borrows the stores and accounts.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/tasks/split.h"

namespace velk::credits {
class Accounts;
}

namespace velk::tasks {

struct splitSlotMsg {
  std::string Action{}, TaskID{};
  std::optional<SplitSlot> Slot{};
  int64_t SlotIdx = 0;
  std::string Result{}, Nonce{};
  int64_t PerClaimReward = 0, MaxClaims = 0;
  std::string Sender{}, Sig{};
};
std::string EncodeSlotMsg(const splitSlotMsg& m);
// Throws velk::Error on anything that is not a slot message.
splitSlotMsg DecodeSlotMsg(std::string_view data);
// Whether data is a slot message rather than a task message (it may still fail to decode).
bool IsSlotMessage(std::string_view data);
void SignSlotMsg(splitSlotMsg& m, std::string_view private_key, std::string_view did);

class SplitGossip {
 public:
  SplitGossip(SplitStore& slots, TaskStore& tasks, credits::Accounts& accounts,
              std::string self_did)
      : slots_(slots), tasks_(tasks), accounts_(accounts), self_(std::move(self_did)) {}

  // What a received message did, and the message to send back to its sender (unsigned), if any.
  struct Handled {
    bool applied = false;
    std::string why;  // why it was refused or ignored
    std::optional<splitSlotMsg> reply;
  };
  Handled Handle(const splitSlotMsg& m);

  // A claim this node sends for a task of another node: the message (unsigned) with the nonce
  // that the publisher's answer must carry.
  splitSlotMsg NewClaim(std::string_view task_id);

 private:
  Handled fromClaimant(const splitSlotMsg& m, const Task& t);
  Handled fromPublisher(const splitSlotMsg& m, const Task& t);

  SplitStore& slots_;
  TaskStore& tasks_;
  credits::Accounts& accounts_;
  std::string self_;
  std::mutex mu_;
  std::map<std::string, std::string> pending_;  // task id -> nonce of this node's open claim
};

}  // namespace velk::tasks
