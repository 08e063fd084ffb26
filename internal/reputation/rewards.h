// Rewards for relaying, serving knowledge and staying online: receipts and heartbeats rated
// into a per-DID pending account, uptime evaluated once per day, and the settlement that moves
// pending amounts into the credit account with one credit event.
//
// Every operation that writes is one SQLite transaction under the store's exclusive lock: a
// receipt and its pending amount, an evaluation and its rewards, and a settlement with its
// credit are written together or not at all. Refusals throw velk::Error with their texts.
//
// Thread-safety: `Rewards` is safe for concurrent use; it borrows the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velk::store {
class Store;
}

namespace velk::reputation {

struct RelayReceipt {
  std::string ID{}, RelayType{}, Beneficiary{}, Origin{}, Recipient{}, MessageHash{};
  int64_t Priority = 0, Hops = 0, BaseAmount = 0, Effective = 0;
  double DiversityFact = 1;
  std::string Timestamp{}, AckTimestamp{};
  bool Settled = false;
};
nlohmann::ordered_json ToJSON(const RelayReceipt& r);

struct KnowledgeReceipt {
  std::string ID{}, Host{}, Requester{}, KnowledgeID{}, QueryHash{}, SubType{};
  int64_t BaseAmount = 50, Effective = 0;
  double DiversityFact = 1;
  std::string Timestamp{};
  bool Settled = false;
};
nlohmann::ordered_json ToJSON(const KnowledgeReceipt& r);

struct UptimeEvaluation {
  std::string PeerID{}, Epoch{};
  int64_t HeartbeatCnt = 0;
  bool Qualified = false;
  int64_t ColdBeats = 0;
  bool ColdRelay = false, ColdQualif = false;
  int64_t UptimeReward = 0, ColdReward = 0;
};
nlohmann::ordered_json ToJSON(const UptimeEvaluation& e);

struct PendingRewards {
  std::string DID{};
  int64_t RelayPending = 0, KnowledgePend = 0, UptimePending = 0, ColdPending = 0, TotalPending = 0;
};
nlohmann::ordered_json ToJSON(const PendingRewards& p);

int64_t CalculateRelayReward(std::string_view relay_type, int64_t priority, int64_t hops,
                             double diversity);
// 1 for no earlier receipt of the pair, else 1 / (log2(n) + 1).
double DiversityFactor(int64_t earlier);

inline constexpr int kMinWitnesses = 2;
inline constexpr int64_t kSettlementThreshold = 100;

// What the node's own relay and knowledge-serving paths call to be paid for their work; the
// local API cannot name this node as the earner. Offered as Services::Find<RewardRecorder>().
class RewardRecorder {
 public:
  virtual ~RewardRecorder() = default;
  virtual void RecordRelayReceipt(RelayReceipt& r) = 0;
  virtual void RecordKnowledgeReceipt(KnowledgeReceipt& r) = 0;
};

class Rewards : public RewardRecorder {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Rewards(store::Store& st, Clock now = {});

  // Fill in the diversity factor, the effective amount and an empty timestamp.
  void RecordRelayReceipt(RelayReceipt& r) override;
  void RecordKnowledgeReceipt(KnowledgeReceipt& r) override;
  // A heartbeat is taken only in its own hour: epoch is today's UTC date and seq the current
  // hour, so that no day can be filled in afterwards.
  void RecordHeartbeat(std::string_view peer, std::string_view epoch, int64_t seq,
                       std::string_view timestamp, int64_t witnesses);
  // A finished UTC day, evaluated once: a day that earned a reward returns its stored
  // evaluation and pays nothing again.
  UptimeEvaluation EvaluateUptime(std::string_view peer, std::string_view epoch);
  PendingRewards GetPendingRewards(std::string_view did) const;
  // Credits the whole pending total with one "reward.relay_settlement" event in the same
  // transaction that zeroes it and marks the receipts settled; a refused credit changes
  // nothing. 0 for a DID without pending rewards.
  int64_t SettlePendingRewards(std::string_view did);
  nlohmann::json GetRelayStats(std::string_view did) const;
  double RelayScore(std::string_view did) const;

 private:
  std::string nowText() const;
  store::Store& st_;
  Clock now_;
};

}  // namespace velk::reputation
