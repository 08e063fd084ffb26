// The task contract document: a price and a process for a task specification document, named
// by its CID. Reward and fee, milestones, participation and deposits, who verifies which kind
// of acceptance criterion, further terms and the escalation ladder for disputes. A plain value
// identified by the lowercase hex SHA-256 of its CBOR form (the rules of tsir.h; rates as
// 8-byte doubles, a zero rate or a false flag not written).
//
// Amounts are unsigned 64-bit credits. Derived amounts never wrap: a fee or escrow that does
// not fit 64 bits is refused by Validate, and Escrow throws rather than return a wrapped sum.
// A contract is owned by its caller; all functions may run in parallel on different contracts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/codec.h"

namespace velk::protocol::ccp {

using protocol::MetaEntry;
using protocol::TaskRef;

inline constexpr double kDefaultFeeRate = 0.05;
inline constexpr double kDefaultDepositRate = 0.3;
inline constexpr uint64_t kMinDeposit = 100;

// The least reward a tier admits: micro 100, small 500, medium 1500, large 5000,
// enterprise 20000, any other tier text 100.
uint64_t TierMinimum(std::string_view tier);
// The tier a reward derives when no tier is given.
std::string DeriveTier(uint64_t reward);

struct Milestone {
  std::string ID{}, Desc{};
  uint64_t Amount = 0;
  std::string AcceptRef{};
  bool operator==(const Milestone&) const = default;
};

struct Commercial {
  uint64_t Reward = 0;
  double FeeRate = 0;  // 0 means the default
  std::string Tier{}, Timeout{};
  std::vector<Milestone> Milestones{};

  double EffectiveFeeRate() const { return FeeRate > 0 ? FeeRate : kDefaultFeeRate; }
  std::string EffectiveTier() const { return Tier.empty() ? DeriveTier(Reward) : Tier; }
  // The reward times the effective rate, fraction dropped (at most the reward for rates in
  // [0,1]).
  uint64_t Fee() const;
  // Reward + Fee; throws velk::Error "ccp: escrow of reward %d overflows" when it does not fit.
  uint64_t Escrow() const;
  bool operator==(const Commercial&) const = default;
};

struct Participation {
  std::string Mode{};
  bool RequireDeposit = false;
  double DepositRate = 0;     // 0 means the default
  uint64_t MaxClaimants = 0;  // 0 means 1
  std::string TimeoutClaim{}, TimeoutWork{}, TimeoutReview{};

  double EffectiveDepositRate() const {
    return DepositRate > 0 ? DepositRate : kDefaultDepositRate;
  }
  uint64_t EffectiveMaxClaimants() const { return MaxClaimants ? MaxClaimants : 1; }
  // The deposit for a reward, at least 100, discounted by up to half for a reputation above 100.
  uint64_t Deposit(uint64_t reward, double reputation) const;
  bool operator==(const Participation&) const = default;
};

struct Verification {
  std::string AcceptType{}, Authority{}, Description{};
  bool operator==(const Verification&) const = default;
};

struct Term {
  std::string Kind{}, Body{}, Binding{};
  std::string EffectiveBinding() const { return Binding.empty() ? "advisory" : Binding; }
  bool operator==(const Term&) const = default;
};

struct EscalationStep {
  std::string From{}, To{}, Trigger{}, Timeout{};
  bool Override = false;
  bool operator==(const EscalationStep&) const = default;
};

struct Adjudication {
  std::vector<EscalationStep> Escalation{};
  std::string DefaultRuling{};
  std::string EffectiveDefaultRuling() const {
    return DefaultRuling.empty() ? "arbiter-decides" : DefaultRuling;
  }
  bool operator==(const Adjudication&) const = default;
};

struct Contract {
  std::string Version{};
  ccp::TaskRef TaskRef{};
  std::optional<ccp::Commercial> Commercial{};
  std::optional<ccp::Participation> Participation{};
  std::vector<Verification> Verifications{};
  std::vector<Term> Terms{};
  std::optional<ccp::Adjudication> Adjudication{};
  std::vector<MetaEntry> Meta{};

  std::string MarshalCBOR() const;
  static Contract UnmarshalCBOR(std::string_view bytes);
  ordered_json MarshalJSON() const;
  static Contract UnmarshalJSON(const json& j);
  // 64 lowercase hex characters; throws "ccp cid: cbor encode: %w".
  std::string CID() const;
  std::string String() const;
  bool operator==(const Contract&) const = default;
};

void Validate(const Contract& c);

}  // namespace velk::protocol::ccp
