// Package clmp: task-lifecycle envelopes, the signed messages by which an agent that holds its
// own Ed25519 key asks this node to move a task (create it from published documents, negotiate,
// invite, claim, submit, accept, reject, dispute, cancel, abandon, re-open, supersede).
//
// This header holds the envelope itself: its JSON and CBOR forms, the bytes its sender signs,
// its CID, the shape checks, the sender's role and the task state each type needs, the Lamport
// rule and the replay guard. The bytes signed are one CBOR map with integer keys in ascending
// order; the payload inside it is the generic value of its JSON, every number an 8-byte float
// and the members of every object in length-first order (shorter encoded key first, then
// bytewise), so that any signer that decodes the same JSON writes the same bytes.
//
// Everything here but ReplayGuard is stateless and safe for concurrent use. Failures throw
// velk::Error with the texts the intake answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace velk::store {
class Store;
}

namespace velk::clmp {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr size_t kMaxInline = 8192;
inline constexpr int64_t kMaxDriftMs = 300000;

// A shape check failed (answered 400).
inline const Sentinel ErrShape{"clmp: malformed envelope"};
// The signature did not verify (answered 403).
inline const Sentinel ErrVerify{"clmp verify failed"};
// The identifier was seen within the window (answered 409).
inline const Sentinel ErrReplay{"clmp: replay detected"};
// The sender may not send this type for the task (answered 403).
inline const Sentinel ErrRole{"clmp: sender not allowed"};
// The task's state or clock refuses the envelope (answered 409).
inline const Sentinel ErrState{"clmp: task state refuses envelope"};

// A document the envelope points to.
struct ObjectRef {
  std::string Type{};
  std::string CID{};
  std::string Inline{};  // raw bytes; standard base64 in JSON
  bool operator==(const ObjectRef&) const = default;
};

struct Envelope {
  std::string ID{}, Type{}, From{}, To{};
  json Payload{};  // null when absent
  std::string Sig{};
  int64_t TS = 0;     // Unix milliseconds
  int64_t Clock = 0;  // the sender's Lamport clock for the task
  bool Ack = false;
  std::vector<ObjectRef> Refs{};

  // Reads the JSON form; unknown members are ignored, null members read as empty. Throws
  // ErrShape with the reader's message for a member of the wrong type or invalid base64.
  static Envelope FromJSON(const json& j);
  // The JSON form: id, type, from, to (when set), payload, sig, ts, clock, ack (when true),
  // refs (when any).
  ordered_json ToJSON() const;
  // "CLMP[%s] %s from=%s clock=%d".
  std::string String() const;
  // The first reference of a kind, or none.
  std::optional<ObjectRef> FindRef(std::string_view kind) const;
};

// The bytes the sender signs: keys 1-5 and 7-10 (without sig). Throws on a payload that CBOR
// cannot carry (text that is not UTF-8).
std::string SignableBytes(const Envelope& e);
// The whole envelope with sig (as received, a text string) under key 6.
std::string MarshalCBOR(const Envelope& e);
// 64 lowercase hex digits of SHA-256 of MarshalCBOR; it changes with the case of sig's digits.
std::string CID(const Envelope& e);
// Checks sig with a 32-byte Ed25519 key; throws ErrVerify with "clmp verify: ..." texts.
void Verify(const Envelope& e, std::string_view public_key);

// The first shape fault against the clock now (Unix milliseconds); throws ErrShape.
void ValidateEnvelope(const Envelope& e, int64_t now_ms);
void ValidateEnvelope(const Envelope& e);  // against the system clock

// The role table: "publisher", "claimant" or "either"; empty for an unknown type.
std::string_view RoleOf(std::string_view type);
bool KnownType(std::string_view type);
// Throws ErrRole unless from may send the envelope's type on a task of these parties.
void CheckAuthorization(const Envelope& e, std::string_view publisher, std::string_view claimant);
// Throws ErrState unless the type may be applied to a task in state.
void CheckTransition(std::string_view type, std::string_view state);
// Throws ErrState unless clock > last_seen.
void LamportCheck(int64_t clock, int64_t last_seen);

// Go's duration text of a number of milliseconds ("5m0.001s", "300ms", "0s").
std::string DurationText(int64_t ms);

// Refuses an envelope identifier a sender used within the window. It keys on the sender and the
// identifier together, so one agent cannot use up another's identifiers, and the guard runs
// after the signature check, so nobody can use up an identifier in a sender's name. With a
// store the identifiers are kept in the table clmp_replay (made when the guard is built), so
// the window holds across a restart; without one they live in memory. Expired identifiers are
// removed at most once per gc_every, inside Check.
//
// Safe for concurrent use: of two checks of one pair at once exactly one passes.
class ReplayGuard {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds
  ReplayGuard(store::Store* st, std::chrono::milliseconds window = std::chrono::minutes(10),
              std::chrono::milliseconds gc_every = std::chrono::minutes(5), Clock now = {});
  // Records the pair and returns; throws ErrReplay "clmp: replay detected for envelope <id>"
  // when the pair was recorded less than the window ago. Throws velk::Error when the table
  // cannot be written (the envelope is then refused, never applied twice).
  void Check(const std::string& sender, const std::string& id);

 private:
  int64_t now() const;
  void gc(int64_t now);

  store::Store* st_;
  int64_t window_, gc_every_;
  Clock clock_;
  std::mutex mu_;
  int64_t last_gc_;
  std::unordered_map<std::string, int64_t> seen_;  // without a store
};

// The payload records, read from the payload's JSON: members of other names are ignored; a
// payload that is no object, or a member of the wrong type, throws
// "clmp: unmarshal payload: <reason>".
struct CreatePayload {
  std::string TaskID, TSIRCID, CCPCID, ETSCID;
};
struct NegotiatePayload {
  std::string TaskID, ProposedCCPCID, Message;
};
struct InvitePayload {
  std::string TaskID, TargetDID, Message;
};
struct SubmitPayload {
  std::string TaskID, EvidenceCID, BundleHash;
};
struct VerificationResult {
  std::string AcceptType, Result;
};
struct AcceptPayload {
  std::string TaskID;
  std::vector<VerificationResult> VerificationResults;
};
struct RejectPayload {
  std::string TaskID, Reason;
  std::vector<std::string> FailedCriteria;
};
struct DisputePayload {
  std::string TaskID, Reason;
  std::vector<std::string> DisputedCriteria;
};
struct SupersedePayload {
  std::string TaskID, NewTSIRCID, NewCCPCID, NewETSCID;
};
CreatePayload ReadCreate(const json& payload);
NegotiatePayload ReadNegotiate(const json& payload);
InvitePayload ReadInvite(const json& payload);
SubmitPayload ReadSubmit(const json& payload);
AcceptPayload ReadAccept(const json& payload);
RejectPayload ReadReject(const json& payload);
DisputePayload ReadDispute(const json& payload);
SupersedePayload ReadSupersede(const json& payload);

}  // namespace velk::clmp
