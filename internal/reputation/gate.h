// What a peer's reputation tier lets it do, for other features (the task claim, arbitration,
// name registration, relaying): the quota table of the tiers and the check of one operation.
// Found with Services::Find<reputation::TierGate>() once the reputation feature has started;
// null when the daemon runs without a store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::reputation {

inline constexpr std::string_view kGraylisted = "GRAYLISTED";
inline constexpr std::string_view kRelayExcluded = "RELAY_EXCLUDED";
inline constexpr std::string_view kMarketLimited = "MARKET_LIMITED";
inline constexpr std::string_view kFullService = "FULL_SERVICE";

struct TierQuota {
  int64_t AcceptTaskMax =
      0;  // the largest task reward a peer may accept; 0 is none for FULL_SERVICE
  bool CanArbitrate = false, CanCriticalRelay = false, CanSwarm = false, CanANSRegister = false,
       CanPriority = false;
};
// The quota of a tier name (exact case); every other text gets all permissions false.
TierQuota QuotaOfTier(std::string_view tier);

// The one rule for which tasks a peer may take, read by the claim gate and by the quota answer's
// accept_task_max alike: GRAYLISTED below a global reputation of 0 or above 5 penalties,
// RELAY_EXCLUDED below 20, FULL_SERVICE once the stored tier reached it through its epochs,
// MARKET_LIMITED otherwise. The lower tiers follow the numbers at once, so that a new peer can
// take market tasks before its first epochs are counted.
std::string TaskTier(std::string_view stored_tier, double global, int64_t penalty_count);

// Thread-safety: implementations are safe for concurrent use.
class TierGate {
 public:
  virtual ~TierGate() = default;
  // The stored tier of a DID, or "T0" when the DID has no account.
  virtual std::string TierOf(std::string_view did) const = 0;
  // TaskTier of the DID's account; nullopt when it has none.
  virtual std::optional<std::string> TaskTierOf(std::string_view did) const = 0;
  // Throws velk::Error with the refusal text ("tier %s: swarm not permitted") when the DID's
  // tier forbids the operation, ErrPeerNotFound when it has no account. Operations outside the
  // tier table are permitted.
  virtual void CheckOperation(std::string_view did, std::string_view operation) const = 0;
};

}  // namespace velk::reputation
