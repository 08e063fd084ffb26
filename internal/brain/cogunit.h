// Cognitive units: the signed record in which agents exchange reasoning on a blackboard (a
// claim, evidence, a conclusion, an intent, a policy or a retraction), its JSON form, its
// canonical CBOR forms (the signed subset and the whole unit), Ed25519 signing and
// verification, and the structural rules a unit must meet.
//
// A Unit is a plain value without a lock: one thread builds and signs it before it is shared;
// once handed to a board it is read-only.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/brain/crdt.h"

namespace velk::brain {

enum class UnitType : uint8_t {
  kClaim = 0,
  kEvidence = 1,
  kConclusion = 2,
  kIntent = 3,
  kPolicy = 4,
  kRetraction = 5,
};
// The name of a type value, "unknown" for values above 5.
std::string TypeName(uint8_t t);

struct Prov {
  std::string AgentID{}, AgentName{};
  int64_t CreatedAt = 0;
  std::string TaskRef{};
};

struct Content {
  std::string Subject{}, Predicate{}, Object{};
  double Confidence = 0;
  std::string Domain{}, Lang{};
  std::vector<std::string> Tags{}, EvidenceRefs{}, PlasmaRefs{};
};

struct CRDTMeta {
  HLC Stamp;
  std::string Origin;
  uint8_t Op = 0;
};

struct CASRef {
  std::string CID;
  int64_t Size = 0;
};

struct CausalTransition {
  std::string Condition{}, Outcome{}, Action{};
  double Prob = 0;
};
struct Belief {
  std::vector<std::string> Caps{};
  double Reliability = 0;
  std::string Stance{};
  int64_t Updated = 0;
};
struct Reflection {
  std::string Assessment{};
  double Confidence = 0;
  std::string Revision{};
};
struct Regime {
  std::string ID{}, Rule{}, Scope{}, Author{};
  int64_t Priority = 0;
};
struct SSS {
  std::vector<CausalTransition> WorldModel{};
  std::map<std::string, Belief> SMM{};
  std::vector<std::string> Values{};
  std::optional<Reflection> MetaCognition{};
  std::vector<Regime> Governance{};
  std::map<std::string, std::string> Extra{};  // key -> JSON text
};

struct Unit {
  std::string ID, ParentID;
  uint8_t Type = 0;
  std::string TaskID, Scope;
  brain::Prov Prov;
  brain::Content Content;
  CRDTMeta CRDT;
  std::optional<CASRef> CAS;
  std::string Sig;  // 64 bytes when signed
  std::optional<brain::SSS> SSS;

  // Canonical CBOR of the first eight fields, ParentID always written. Throws velk::Error.
  std::string Signable() const;
  // Canonical CBOR of the whole unit with its omit rules. Throws velk::Error.
  std::string CanonicalBytes() const;
  // Signs Signable() with the 64-byte Ed25519 key into Sig; on a failure Sig is unchanged.
  void Sign(std::string_view private_key);
};

// False for a signature that is not 64 bytes, a key that is not 32, or a bad signature.
bool Verify(const Unit& u, std::string_view public_key);

// The structural rules; throws velk::Error with the first failure's text.
void Validate(const Unit& u);
// Validate, then refuses the kinds users may not post on a board.
void ValidateForBlackboard(const Unit& u);

// The JSON form. UnitFromJSON throws velk::Error for an unknown type name or members of the
// wrong JSON type (the text names the member).
nlohmann::ordered_json ToJSON(const Unit& u);
Unit UnitFromJSON(const nlohmann::json& j);

}  // namespace velk::brain
