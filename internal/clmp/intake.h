// The intake of lifecycle envelopes: one envelope as JSON in, one answer out. The checks run in a
// fixed order, each with its own status (shape 400, sender key 400, signature 403, replay 409,
// task 400/404, role 403, state and Lamport clock 409); then one processor per type moves the
// task through the task store's own operations, with the sender as the acting agent, and
// writes the evidence packages, participant rows, payout splits and registry rows the move
// brings. An applied envelope is kept in the protocol object registry under "clmp:" and its
// CID; a create envelope's row carries the task it created, which is how later claims (also
// after a restart) find the task's contract and documents.
//
// A refused envelope changes nothing but the replay guard's record of its identifier; the
// processing sends no task gossip and wakes nobody: tasks moved by envelopes stay on this node.
//
// Intake borrows everything it is given; it keeps no state of its own and is safe for
// concurrent use as far as its borrowed parts are (all of them are).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/clmp/envelope.h"
#include "internal/protocol/ccp.h"
#include "internal/protocol/esdp.h"
#include "internal/protocol/ets.h"
#include "internal/protocol/tsir.h"

namespace velk::protocol {
class POR;
}
namespace velk::tasks {
class TaskStore;
struct Task;
}  // namespace velk::tasks

namespace velk::clmp {

// What a claim's blackboard is built from: the task, the documents its create envelope
// referenced (a minimal specification when it referenced none), its publisher and claimant, and
// the seats of the agents invited to it.
struct BoardPlan {
  std::string TaskID{}, NodeDID{}, Publisher{}, Claimant{};
  protocol::tsir::TaskDoc Spec{};
  std::optional<protocol::ccp::Contract> Contract{};
  std::optional<protocol::ets::Template> Template{};
  std::vector<std::string> InvitedSeats{};  // seat identifiers, claimant excluded
};

// The collective brain's side of the lifecycle: the blackboards of tasks. The brain provides
// one (Services::Provide<Boards>); until then NoBrain stands in, which does nothing. Called from
// request threads and background work, many at a time; a throw counts as nothing done.
class Boards {
 public:
  virtual ~Boards() = default;
  // Builds the task's board from the plan (its seats, the publisher and claimant joined, the
  // claimant on the first open seat, a seat per invited agent) and registers it, or merges it
  // into the live board of the task. The number of seats of the board built; nullopt when no
  // brain runs.
  virtual std::optional<size_t> CompileBlackboard(const BoardPlan& plan) = 0;
  // A seat with role "invited" on the task's live board, when there is one.
  virtual void AddInvitedSeat(const std::string& task_id, const std::string& seat_id) = 0;
  // Archives the task's board; nothing when there is none.
  virtual void Archive(const std::string& task_id) = 0;
};

class NoBrain : public Boards {
 public:
  std::optional<size_t> CompileBlackboard(const BoardPlan&) override { return std::nullopt; }
  void AddInvitedSeat(const std::string&, const std::string&) override {}
  void Archive(const std::string&) override {}
};

// The seat of an invited agent: "invited-" and the last 12 characters of its DID (the tail of
// the key's base58 text; every did:key of an Ed25519 key begins alike).
std::string InvitedSeatID(const std::string& did);

// The answer of one envelope: a status and, for 200, the processor's result, else the error
// message.
struct Answer {
  int Status = 200;
  nlohmann::ordered_json Body{};
  std::string Message{};
};

struct IntakeDeps {
  tasks::TaskStore* Tasks = nullptr;  // required
  protocol::POR* Registry = nullptr;  // required
  ReplayGuard* Guard = nullptr;       // required
  Boards* Brain = nullptr;            // NoBrain when null
  std::string NodeDID{};              // empty: no blackboard is compiled
  // Runs work after the answer (the blackboard compilation); inline when unset.
  std::function<void(std::function<void()>)> Background{};
  // Before an acceptance: makes sure of the task's evidence (pulls the claimant's bundle when the
  // result names evidence this node does not hold), then calls then, exactly once, from any
  // thread. Calls then at once when unset.
  std::function<void(const std::string& task_id, std::function<void()> then)> EnsureEvidence{};
  std::function<int64_t()> NowMs{};  // Unix milliseconds; the system clock when unset
};

class Intake {
 public:
  explicit Intake(IntakeDeps deps);

  // Checks and applies the envelope in body; done receives the answer exactly once, on this
  // thread except after an evidence pull for an acceptance.
  void Handle(const std::string& body, std::function<void(Answer)> done) const;
  // The same, waiting for the answer.
  Answer Handle(const std::string& body) const;

  // The blackboard compilation of a claimed task, as the claim starts it in the background.
  void compileBlackboard(const std::string& task_id, const std::string& claimant) const;

 private:
  struct Applied;
  Applied process(const Envelope& e, const std::string& task_id) const;
  Applied processCreate(const Envelope& e) const;
  Applied processNegotiate(const Envelope& e, const std::string& id) const;
  Applied processClaim(const Envelope& e, const std::string& id) const;
  Applied processInvite(const Envelope& e, const std::string& id) const;
  Applied processSubmit(const Envelope& e, const std::string& id) const;
  Applied processAccept(const Envelope& e, const std::string& id) const;
  Applied processReject(const Envelope& e, const std::string& id) const;
  Applied processDispute(const Envelope& e, const std::string& id) const;
  Applied processSupersede(const Envelope& e, const std::string& id) const;
  void record(const Envelope& e, const std::string& task_ref) const;
  std::optional<Envelope> createEnvelopeOf(const std::string& task_id) const;
  std::optional<protocol::ccp::Contract> contractOf(const std::string& task_id) const;
  void storeEvidence(const std::string& key, protocol::esdp::EvidencePackage p,
                     const std::string& task_id, const std::string& author) const;
  int64_t now() const;

  IntakeDeps d_;
};

// The registry's content rules of the types this package writes ("clmp" envelopes, whose CID is
// recomputed; "negotiate" and "invite" records, whose CID is the SHA-256 of their JSON).
// Idempotent; call before the first write.
void RegisterContentRules();

// At most 100 bytes of a title, never ending inside a UTF-8 character.
std::string TitleCut(std::string_view text, size_t max = 100);

}  // namespace velk::clmp
