#include "internal/tasks/split_gossip.h"

#include "internal/base/json.h"
#include "internal/credits/credits.h"
#include "internal/credits/gossip.h"
#include "jws/jws.h"

namespace velk::tasks {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxSlotResult = 50000;

nlohmann::ordered_json body(const splitSlotMsg& m) {
  nlohmann::ordered_json j;
  j["slot_action"] = m.Action;
  j["task_id"] = m.TaskID;
  if (m.Slot) j["slot"] = ToJSON(*m.Slot);
  j["slot_idx"] = m.SlotIdx;
  if (!m.Result.empty()) j["result"] = m.Result;
  if (!m.Nonce.empty()) j["nonce"] = m.Nonce;
  if (m.PerClaimReward != 0) j["per_claim_reward"] = m.PerClaimReward;
  if (m.MaxClaims != 0) j["max_claims"] = m.MaxClaims;
  j["sender"] = m.Sender;
  return j;
}

std::string signedPayload(const splitSlotMsg& m) { return jws::Canonicalize(json(body(m))); }

bool claimantAction(std::string_view a) { return a == "claim" || a == "submit" || a == "abandon"; }
bool publisherAction(std::string_view a) {
  return a == "claimed" || a == "accepted" || a == "rejected";
}

SplitGossip::Handled refused(std::string why) { return {.applied = false, .why = std::move(why)}; }

}  // namespace

std::string EncodeSlotMsg(const splitSlotMsg& m) {
  nlohmann::ordered_json j = body(m);
  if (!m.Sig.empty()) j["sig"] = m.Sig;
  return j.dump();
}

bool IsSlotMessage(std::string_view data) {
  // Cheap test first: every slot message names its action under this key.
  if (data.find("\"slot_action\"") == std::string_view::npos) return false;
  json j = velk::ParseJSONOrDiscard(data);
  return j.is_object() && j.contains("slot_action");
}

splitSlotMsg DecodeSlotMsg(std::string_view data) {
  json j = velk::ParseJSONOrDiscard(data);
  if (j.is_discarded() || !j.is_object()) throw Error("slot message is not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) throw Errorf("slot message member {} is not a text", key);
    return it->get<std::string>();
  };
  auto number = [&](const char* key) -> int64_t {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
      throw Errorf("slot message member {} is not an integer", key);
    }
    return it->get<int64_t>();
  };
  splitSlotMsg m;
  m.Action = text("slot_action");
  if (m.Action.empty()) throw Error("slot message without slot_action");
  m.TaskID = text("task_id");
  if (auto s = j.find("slot"); s != j.end() && !s->is_null()) m.Slot = SplitSlotFromJSON(*s);
  m.SlotIdx = number("slot_idx");
  m.Result = text("result");
  m.Nonce = text("nonce");
  m.PerClaimReward = number("per_claim_reward");
  m.MaxClaims = number("max_claims");
  m.Sender = text("sender");
  m.Sig = text("sig");
  return m;
}

void SignSlotMsg(splitSlotMsg& m, std::string_view private_key, std::string_view did) {
  m.Sender = std::string(did);
  m.Sig = jws::Sign(private_key, did, signedPayload(m));
}

splitSlotMsg SplitGossip::NewClaim(std::string_view task_id) {
  splitSlotMsg m{.Action = "claim", .TaskID = std::string(task_id), .Nonce = credits::NewUUID()};
  std::lock_guard lock(mu_);
  pending_[m.TaskID] = m.Nonce;
  return m;
}

SplitGossip::Handled SplitGossip::Handle(const splitSlotMsg& m) {
  if (m.Sig.empty()) return refused("unsigned");
  try {
    credits::VerifyByDID(m.Sender, signedPayload(m), m.Sig);
  } catch (const std::exception& e) {
    return refused(std::string("signature verification failed: ") + e.what());
  }
  if (m.TaskID.size() != 36 || !WellFormedTaskID(m.TaskID)) return refused("bad task id");
  const std::optional<Task> t = tasks_.FindTask(m.TaskID);
  if (!t) return {.why = "unknown task"};
  if (t->Mode != "split") return refused("task is not split mode");
  if (m.Sender == self_) return {.why = "own message"};
  if (claimantAction(m.Action)) {
    if (t->Publisher != self_) return {.why = "not this node's task"};
    return fromClaimant(m, *t);
  }
  if (publisherAction(m.Action)) {
    if (m.Sender != t->Publisher) return refused("sender is not the publisher");
    return fromPublisher(m, *t);
  }
  return {.why = "unknown slot action " + m.Action};
}

SplitGossip::Handled SplitGossip::fromClaimant(const splitSlotMsg& m, const Task& t) {
  if (m.Sender == t.Publisher) return refused("publisher cannot claim own task");
  try {
    if (m.Action == "claim") {
      accounts_.EnsurePeer(m.Sender);
      SplitSlot s = slots_.ClaimSplitSlot(t.ID, m.Sender);
      auto [p, n] = slots_.Terms(t.ID);
      return {.applied = true,
              .reply = splitSlotMsg{.Action = "claimed",
                                    .TaskID = t.ID,
                                    .Slot = s,
                                    .SlotIdx = s.SlotIdx,
                                    .Nonce = m.Nonce,
                                    .PerClaimReward = p,
                                    .MaxClaims = n}};
    }
    if (m.Action == "submit") {
      if (m.Result.size() > kMaxSlotResult) return refused("result too long");
      // The slot the message names must be the one the sender holds here.
      auto own = slots_.ListSplitSlots(t.ID);
      auto it = std::find_if(own.begin(), own.end(), [&](const SplitSlot& s) {
        return s.Claimant == m.Sender && s.State == "claimed";
      });
      if (it == own.end() || it->SlotIdx != m.SlotIdx) {
        return refused("no claimed slot for this claimant");
      }
      slots_.SubmitSplitSlot(t.ID, m.Sender, m.Result);
      return {.applied = true};
    }
    slots_.AbandonSplitSlot(t.ID, m.Sender, m.SlotIdx);
    return {.applied = true};
  } catch (const std::exception& e) {
    return refused(e.what());
  }
}

SplitGossip::Handled SplitGossip::fromPublisher(const splitSlotMsg& m, const Task& t) {
  if (!m.Slot || m.Slot->TaskID != t.ID) return refused("slot of another task");
  if (self_.empty() || m.Slot->Claimant != self_) return {.why = "slot of another claimant"};
  try {
    if (m.Action == "claimed") {
      bool asked = false;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(t.ID);
        asked = it != pending_.end() && !m.Nonce.empty() && it->second == m.Nonce;
        if (asked) pending_.erase(it);
      }
      // A slot this node never asked for (a replayed claim) is handed back at once.
      auto give_back = [&](std::string why) {
        Handled h = refused(std::move(why));
        h.reply = splitSlotMsg{.Action = "abandon", .TaskID = t.ID, .SlotIdx = m.Slot->SlotIdx};
        return h;
      };
      if (!asked) {
        if (auto own = slots_.OwnSlot(t.ID); own && own->ID == m.Slot->ID) {
          return {.why = "slot already recorded"};
        }
        return give_back("answers no claim of this node");
      }
      try {
        if (!slots_.RecordOwnSlot(*m.Slot, m.PerClaimReward, m.MaxClaims, m.Sender)) {
          return {.why = "slot already recorded"};
        }
      } catch (const std::exception& e) {
        return give_back(e.what());
      }
      return {.applied = true};
    }
    if (!slots_.SettleOwnSlot(t.ID, m.Slot->ID, m.Action, m.Sender)) {
      return {.why = "no delivered slot of this node to settle"};
    }
    return {.applied = true};
  } catch (const std::exception& e) {
    return refused(e.what());
  }
}

}  // namespace velk::tasks
