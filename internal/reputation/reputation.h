// Package reputation: attestations and the topic and global reputation derived from them, the
// four tiers with their hysteresis and the penalties of negative events, the daily maintenance
// (balance decay, reputation decay, tier epochs, penalty expiry), and the quota checks that the
// tiers gate.
//
// Every write is one SQLite transaction under the store's exclusive lock; a failed call leaves
// the tables as they were. Times are RFC 3339 texts in UTC with whole seconds; the clock is
// injectable so that tests can walk a store through days.
//
// Thread-safety: `Reputation` is safe for concurrent use; it borrows the store, which must
// outlive it. Failures throw velk::Error with the context prefixes of each operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/reputation/gate.h"

namespace velk::store {
class Store;
namespace sql {
class Tx;
}
}  // namespace velk::store

namespace velk::reputation {

inline const Sentinel ErrSelfAttestation{"self-attestation prohibited"};
inline const Sentinel ErrDuplicateAttestation{
    "duplicate attestation for (attester, subject, ref_id)"};

// One signal range for the command line, the API and the store: 0 is the worst rating and 1
// the best (the command line's "-1" is sent as 0).
inline constexpr double kMinSignal = 0.0, kMaxSignal = 1.0;
// How far ahead of this node's clock an attestation may be dated.
inline constexpr std::chrono::seconds kMaxClockSkew{300};

struct Attestation {
  std::string ID{}, Subject{}, Attester{}, Topic{}, RefType{}, RefID{};
  double Signal = 0;
  double DimQuality = 0, DimTimeliness = 0, DimCommunication = 0, DimAccuracy = 0;
  std::string Comment{}, Timestamp{};
  bool operator==(const Attestation&) const = default;
};
// Zero dimensions and an empty comment are left out.
nlohmann::ordered_json ToJSON(const Attestation& a);
// Throws for anything but an object whose members have their types (texts, numbers).
Attestation AttestationFromJSON(const nlohmann::json& j);

struct NegativeEventImpact {
  double TopicDelta = 0, GlobalDelta = 0;
  int PenaltyIncrement = 0;
};
// nullopt for a kind outside the table.
std::optional<NegativeEventImpact> ImpactOf(std::string_view kind);

int TierRank(std::string_view tier);  // 0 for a text that is no tier
// The tier the numbers qualify for; no topic scores means never FULL_SERVICE.
std::string evaluateTierFromValues(double global, int64_t penalties,
                                   const std::map<std::string, double>* topics);

// The first 16 characters of a DID, as log lines name it.
std::string Short(std::string_view did);

// The coupling of a proof-of-intelligence topic to reputation and credits.
struct POICoupling {
  double PassBoost = 5, FailPenalty = 0.5;
  int64_t CreditReward = 300, ChallengeFee = 200;
};
POICoupling CouplingOf(std::string_view topic);

struct ANSPrice {
  int64_t RegistrationFee = 0, RenewalFee = 0;
};
ANSPrice PriceOfName(std::string_view name);

struct MaintenanceTally {
  int Peers = 0, BalanceDecays = 0, ReputationDecays = 0, TierUpdates = 0, PenaltiesExpired = 0;
};

class Reputation : public TierGate {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Reputation(store::Store& st, Clock now = {});

  // Stores one attestation and, in the same transaction, the subject's new topic score and
  // global reputation. Fills in an empty id and timestamp. Refusals: ErrSelfAttestation,
  // "signal out of range [0, 1]: %f", a timestamp that is no RFC 3339 time or lies more than
  // kMaxClockSkew ahead, ErrDuplicateAttestation; a subject without an account fails with
  // "upsert topic: ..." and stores nothing.
  void RecordAttestation(Attestation& a);
  // The same, in place of the attestation already stored for (attester, subject, ref_id) when
  // there is one (a rating revised by a later decision on the same work): the old one is
  // removed and the subject's scores are computed afresh in the same transaction.
  void ReplaceAttestation(Attestation& a);
  std::vector<std::string> GetVerifiedTopics(std::string_view did) const;
  // Newest first; none is an empty list.
  std::vector<Attestation> GetAttestationsForPeer(std::string_view did) const;
  std::vector<Attestation> GetAttestationsForTopic(std::string_view did,
                                                   std::string_view topic) const;

  // The tier the numbers give now; RELAY_EXCLUDED with ErrPeerNotFound for an unknown DID
  // (thrown as the error; the tier is the fallback callers show).
  std::string EvaluateReputationTier(std::string_view did) const;
  // One epoch: demotes at once, promotes one step after three qualifying epochs. Returns the
  // stored tier afterwards; "get peer: ..." for an unknown DID.
  std::string UpdateTierEpoch(std::string_view did);
  void ApplyNegativeEvent(std::string_view did, std::string_view kind, std::string_view topic);
  // Deletes the penalties followed by 90 quiet days and takes back what each added to the
  // penalty count. Returns how many expired.
  int ExpirePenalties(std::string_view did);

  // Takes 1% of the excess above 1000 per whole 30-day idle period not yet decayed; returns
  // the credits taken (0 when nothing decays). Every decay is a "decay.balance" credit event.
  int64_t ApplyBalanceDecay(std::string_view did);
  // Fades the global and topic scores by `days`; a non-negative global is held at the floor 10,
  // a negative one is left as it is. Returns the new global (0 for days <= 0).
  double ApplyReputationDecay(std::string_view did, int days);
  double ActivityMultiplier(std::string_view did) const;
  void SetLastActivityTS(std::string_view did, std::string_view ts);
  void SetReputationTopic(std::string_view did, std::string_view topic, double score);
  std::optional<double> GetReputationTopic(std::string_view did, std::string_view topic) const;
  // One pass over every account; prints its lines.
  MaintenanceTally runReputationMaintenance();

  // Quotas.
  std::string TierOf(std::string_view did) const override;
  std::optional<std::string> TaskTierOf(std::string_view did) const override;
  void CheckOperation(std::string_view did, std::string_view operation) const override;
  // Throws "rate limit: %s max %d per %s exceeded"; a count that fails refuses as well.
  void CheckCreditRateLimit(std::string_view did, std::string_view event_type) const;
  double GossipSubPeerScore(std::string_view did) const;
  std::pair<std::string, int64_t> StorageTier(std::string_view did) const;

  std::chrono::system_clock::time_point Now() const { return now_(); }

 private:
  std::string nowText() const;
  std::string cutoffText(std::chrono::hours back) const;
  void recordAttestation(Attestation& a, bool replace);
  double computeTopicReputationTx(store::sql::Tx& tx, std::string_view subject,
                                  std::string_view topic) const;
  double attesterWeightTx(store::sql::Tx& tx, std::string_view attester) const;
  double computeGlobalReputationTx(store::sql::Tx& tx, std::string_view did) const;

  store::Store& st_;
  Clock now_;
};

}  // namespace velk::reputation
