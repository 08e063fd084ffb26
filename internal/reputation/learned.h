// Learned reputation: reward scores of an agent's work on a task from five outcome signals,
// a smoothed per-domain reputation folded from those rewards, and uplift events that record a
// provider's conclusion helping a consumer. Times are Unix milliseconds (rewards) or seconds.
//
// Thread-safety: `Learned` is safe for concurrent use; it borrows the store. Failures throw
// velk::Error with the context prefixes of each operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::store {
class Store;
}

namespace velk::reputation {

struct RewardInputs {
  std::string TaskState{};
  int CiteCount = 0, ShareBPS = 0;
  int64_t LatencyMs = 0, MedianLatencyMs = 0;
  int DistinctVerifiers = 0;
  bool RejectedAsEvidenceFailed = false;
  int RecentPenaltyRows = 0;
};

struct NLWeights {
  int Version = 0;
  double Accept = 0, Cite = 0, Payout = 0, Latency = 0, Verifier = 0;
};
inline constexpr NLWeights kDefaultNLWeights{1, 0.30, 0.25, 0.20, 0.15, 0.10};

struct RewardSignals {
  double Accept = 0, Cite = 0, Payout = 0, Latency = 0, Verifier = 0;
};

struct NLAgentReward {
  std::string DID{}, TaskID{}, ReceiptCID{}, Role{};
  double RewardScore = 0, SAccept = 0, SCite = 0, SPayout = 0, SLatency = 0, SVerifier = 0;
  std::string SignalsJSON{};
  int WeightsVersion = 0;
  int64_t ComputedAt = 0;
};

struct NLReputation {
  std::string DID{}, Domain{};
  double Score = 0, SumReward = 0;
  int64_t Count = 0, LastUpdated = 0;
};

struct UpliftInputs {
  std::string ProviderDID{}, ConsumerDID{}, TaskID{}, PlasmaCID{};
  bool ConsumerAccept = false;
  double ConsumerLatencyRatio = 0;
  bool IsEvidenceCited = false;
};

struct NLUpliftEvent {
  std::string EventID{}, ProviderDID{}, ConsumerDID{}, TaskID{}, PlasmaCID{};
  double UpliftScore = 0;
  int64_t DetectedAt = 0;
  bool ConsumerAccept = false;
  double ConsumerLatencyRatio = 0;
};

RewardSignals ComputeRewardSignals(const RewardInputs& in);
// In [0, 1]; a weight set of version 0 means the default set.
double ComputeRewardScore(const RewardSignals& s, const NLWeights& w, const RewardInputs& in);
// The first 16 bytes of SHA-256("provider|consumer|task|cid") in lower-case hex.
std::string upliftEventID(std::string_view provider, std::string_view consumer,
                          std::string_view task, std::string_view cid);

class Learned {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Learned(store::Store& st, Clock now = {});

  NLAgentReward UpsertNLAgentReward(std::string_view did, std::string_view task_id,
                                    std::string_view receipt_cid, std::string_view role,
                                    const RewardInputs& in, NLWeights w);
  std::optional<NLAgentReward> GetNLAgentReward(std::string_view did,
                                                std::string_view task_id) const;
  std::pair<double, int64_t> WindowedRewardAvg(std::string_view did,
                                               std::chrono::milliseconds window) const;
  NLReputation UpdateNLReputation(std::string_view did, std::string_view domain, double reward);
  std::optional<NLReputation> GetNLReputation(std::string_view did, std::string_view domain) const;
  std::vector<NLReputation> ListNLReputationsByDID(std::string_view did) const;
  // nullopt (nothing written) when provider and consumer are the same DID; a repeated event
  // keeps the first stored row.
  std::optional<NLUpliftEvent> RecordUpliftEvent(const UpliftInputs& in);
  std::vector<NLUpliftEvent> ListUpliftEventsByProvider(std::string_view provider, int limit) const;
  int64_t CountDistinctConsumersForProvider(std::string_view provider) const;

 private:
  int64_t nowMs() const;
  store::Store& st_;
  Clock now_;
};

}  // namespace velk::reputation
