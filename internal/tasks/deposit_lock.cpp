#include "internal/tasks/deposit_lock.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "internal/base/json.h"
#include "internal/credits/gossip.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"
#include "jws/jws.h"

namespace velk::tasks {
namespace {

// A proof is small: a DID, ids, a JWS and a payload of four members.
constexpr size_t kMaxDepositProofText = 4096;

}  // namespace

std::string DepositLockPayload(const Task& claimed) {
  return credits::LedgerJSON(
      nlohmann::json{{"amount", claimed.DepositAmount},
                     {"claim_lock", claimed.ClaimLock},
                     {"reason", fmt::format("Claimant deposit for task {}", claimed.ID)},
                     {"ref_id", claimed.ID}});
}

credits::EventNode RecordDepositLock(credits::EventLedger& ledger, TaskStore& st,
                                     const Task& claimed, std::string_view private_key,
                                     std::string_view did) {
  if (claimed.Claimant != did || claimed.DepositAmount <= 0 || claimed.ClaimLock.empty()) {
    throw Error("no deposit of this node's claim to record");
  }
  const std::string payload = DepositLockPayload(claimed);
  std::string sig;
  try {
    sig = jws::Sign(private_key, did, payload);
  } catch (const std::exception& e) {
    throw Error::Wrap("sign deposit lock", e);
  }
  credits::EventNode n = ledger.AppendEvent(did, kDepositLockType, payload, sig);
  st.SaveDepositLock(claimed.ID, claimed.ClaimLock, DepositLockToJSON(n).dump());
  return n;
}

nlohmann::ordered_json DepositLockToJSON(const credits::EventNode& n) {
  return nlohmann::ordered_json{
      {"id", n.ID},          {"chain_did", n.ChainDID},   {"seq", n.Seq},
      {"prev_id", n.PrevID}, {"event_type", n.EventType}, {"payload", n.Payload},
      {"sig", n.Signature},  {"ts", n.Timestamp}};
}

credits::EventNode DepositLockFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("deposit_lock is not an object");
  auto text = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
      throw Errorf("deposit_lock member {} is not a text", key);
    std::string v = it->get<std::string>();
    if (v.size() > kMaxDepositProofText) throw Errorf("deposit_lock member {} is too long", key);
    return v;
  };
  auto integer = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !(it->is_number_integer() || it->is_number_unsigned()) ||
        (it->is_number_unsigned() &&
         it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      throw Errorf("deposit_lock member {} is not an integer", key);
    }
    return it->get<int64_t>();
  };
  return credits::EventNode{.ID = text("id"),
                            .ChainDID = text("chain_did"),
                            .Seq = integer("seq"),
                            .PrevID = text("prev_id"),
                            .EventType = text("event_type"),
                            .Payload = text("payload"),
                            .Signature = text("sig"),
                            .Timestamp = integer("ts")};
}

std::optional<std::string> DepositLockFault(const std::optional<credits::EventNode>& proof,
                                            std::string_view task_id, std::string_view claim_lock,
                                            std::string_view claimant, int64_t min_amount) {
  if (!proof) return "claim carries no proof of its deposit lock";
  const credits::EventNode& n = *proof;
  if (n.EventType != kDepositLockType) return "deposit proof is no lock.escrow entry";
  if (n.ChainDID != claimant) return "deposit proof is of another DID's ledger";
  if (credits::ComputeEventID(n.PrevID, n.EventType, n.Payload, n.Timestamp) != n.ID) {
    return "deposit proof id does not match its content";
  }
  const nlohmann::json p = velk::ParseJSONOrDiscard(n.Payload);
  if (!p.is_object()) return "deposit proof payload is not an object";
  auto text = [&](const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("ref_id") != task_id) return "deposit proof is of another task";
  if (claim_lock.empty() || text("claim_lock") != claim_lock) {
    return "deposit proof is of another claim";
  }
  auto amount = p.find("amount");
  if (amount == p.end() || !amount->is_number_integer()) return "deposit proof names no amount";
  if (amount->get<int64_t>() < min_amount) {
    return fmt::format("deposit proof locks {} of the {} asked", amount->get<int64_t>(),
                       min_amount);
  }
  try {
    credits::VerifyByDID(claimant, n.Payload, n.Signature);
  } catch (const std::exception& e) {
    return fmt::format("deposit proof signature: {}", e.what());
  }
  return std::nullopt;
}

void TaskStore::SaveDepositLock(std::string_view task_id, std::string_view claim_lock,
                                std::string_view proof) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(
      "INSERT OR REPLACE INTO task_deposit_locks (task_id, claim_lock, proof) VALUES (?, ?, ?)",
      task_id, claim_lock, proof);
}

std::optional<credits::EventNode> TaskStore::DepositLock(std::string_view task_id,
                                                         std::string_view claim_lock) const {
  if (claim_lock.empty()) return std::nullopt;
  std::string text;
  {
    std::shared_lock lock(st_.Mutex());
    auto row = st_.DB().QueryRow(
        "SELECT proof FROM task_deposit_locks WHERE task_id = ? AND claim_lock = ?", task_id,
        claim_lock);
    if (!row) return std::nullopt;
    text = row->Text(0);
  }
  try {
    return DepositLockFromJSON(velk::ParseJSON(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velk::tasks
