// Disputes between nodes: the signed messages of the direct stream "/velk/disputes/1.0.0" and
// the checks a node makes before one changes its own copy of a dispute.
//
// Every node that takes part in a dispute (the two parties and the seated arbitrators) holds a
// copy of its records and applies the same store steps to it; credit moves change only the
// node's own account (DisputeStore's own DID). A message names no actor in its body: the actor
// is its signer, whose did:key signature covers every member. Before a message changes
// anything it is checked against this node's own records:
//   "filed"    the signer is a party of the task as this node holds it, in "disputed";
//   "invite"   the signer is the dispute's disputant; only the invited node acts on it, as its
//              operator's setting says (auto, ask, off);
//   "accept"   the signer is the arbitrator the enclosed invitation (itself checked) names;
//   "seat"     the signer took a seat through its own node's API: eligible as this node sees it,
//              not a party, not seated, and the dispute is still taking seats here;
//   "evidence" the signer is a party of the dispute;
//   "commit"   the signer holds a seat and has not committed;
//   "reveal"   the signer holds a seat and the reveal matches its own commitment, once;
//   "appeal"   the signer is a party, in this node's appeal window, once per dispute;
//   "appeal_settle", "split"  the signer holds a seat (never a party), once;
//   "arbitrate" the signer is the task's publisher and the verdict is this node's own tally.
// A message id is applied once (a replay is a duplicate, after a restart too: the ids are kept
// in the database); a message that this node cannot use
// yet (it arrived before the record it builds on) is kept and tried again for a while.
//
// A node that was away asks the nodes of its open disputes for what it missed, on the sync
// stream "/velk/disputes/sync/1.0.0": a request names the disputes (and the tasks left
// "disputed" without a filing here) with the ids of the messages the asker holds, and the answer
// carries the signed messages it lacks, which go through the same checks as any other copy. A
// node answers only a party or seat of the dispute as it holds it (a party of the task for a
// request by task), and an asker uses only the messages of the disputes and tasks it asked for.
// Every part has a bound: the frames, the items of a request, the messages of an answer, the
// rounds of a stream.
//
// Thread-safety: Exchange is safe for concurrent use; it borrows what Deps names.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/disputes/disputes.h"

namespace velk::tasks {
class TaskStore;
}
namespace velk::credits {
class Accounts;
}

namespace velk::disputes {

inline constexpr std::string_view kDisputeProtocol = "/velk/disputes/1.0.0";
inline constexpr size_t kMaxDisputeMessage = 256 * 1024;
inline constexpr std::string_view kDisputeSyncProtocol = "/velk/disputes/sync/1.0.0";
inline constexpr size_t kMaxSyncRequest = 256 * 1024;
inline constexpr size_t kMaxSyncAnswer = 1024 * 1024;
inline constexpr size_t kMaxSyncItems = 32;     // disputes and tasks of one request
inline constexpr size_t kMaxSyncHeld = 4096;    // message ids one request lists
inline constexpr size_t kMaxSyncMessages = 64;  // messages of one answer
inline constexpr int kMaxSyncRounds = 8;        // requests on one stream

// What a node asks another for: per dispute the ids of the messages it holds, and the tasks
// whose filing it lacks. DID names the asker, whose peer the answerer checks it against.
struct syncRequest {
  std::string DID{};
  std::map<std::string, std::set<std::string>> Disputes{};
  std::set<std::string> Tasks{};
  bool Empty() const { return Disputes.empty() && Tasks.empty(); }
};
std::string EncodeSyncRequest(const syncRequest& r);
// Throws for anything but a request within the bounds (ids of 36 characters, a DID).
syncRequest DecodeSyncRequest(std::string_view data);
struct syncAnswer {
  std::vector<std::string> Messages{};
  bool More = false;  // the answerer left some out: ask again
};
std::string EncodeSyncAnswer(const syncAnswer& a);
// Throws for anything but an answer within the bounds; each message is checked when applied.
syncAnswer DecodeSyncAnswer(std::string_view data);

// What an answer brought.
struct SyncCounts {
  int Applied = 0, Known = 0, Refused = 0, Ignored = 0;
};

struct disputeMsg {
  std::string Type{}, MsgID{}, DisputeID{}, Sender{};
  nlohmann::json Body = nlohmann::json::object();
  std::string Sig{};
};
std::string Encode(const disputeMsg& m);
// Throws for anything but a JSON object with text members and an object body.
disputeMsg DecodeDisputeMsg(std::string_view data);
// The bytes the signature covers: the canonical JSON of every member but the signature.
std::string SignedPayload(const disputeMsg& m);
// Sets the sender and a new message id when empty, and signs.
void Sign(disputeMsg& m, std::string_view private_key, std::string_view did);

enum class Applied { kApplied, kRefused, kDuplicate, kPending };

class Exchange {
 public:
  struct Deps {
    DisputeStore* store = nullptr;
    tasks::TaskStore* tasks = nullptr;
    credits::Accounts* accounts = nullptr;
    std::string self{}, private_key{};
    // Sends bytes to the node of a DID; empty without a peer-to-peer node.
    std::function<void(const std::string& did, const std::string& data)> send{};
  };
  explicit Exchange(Deps d) : d_(std::move(d)) {}

  // This node's own acts, already applied to its records: signed and sent to the dispute's
  // other nodes. Failures are printed; the local act stands.
  // Returns the message sent, empty when it could not be signed.
  std::string Announce(std::string type, const std::string& dispute_id, nlohmann::json body);
  // Tells the dispute's other nodes of the seat this node took through its own API.
  void Seated(const std::string& dispute_id);
  // Invites the picked arbitrators, in their order, to a dispute this node filed, while the
  // seats held and the invitations out are fewer than want.
  void Invite(const Dispute& d, const std::vector<std::string>& picked,
              const std::vector<PanelMember>& panel, int want);
  // Takes the seat of the invitation this node recorded for a dispute (the operator's join);
  // false when none is recorded. Throws when the seat cannot be taken.
  bool JoinInvited(const std::string& dispute_id);
  // A message from another node; what became of it. forward: pass it on to the dispute's
  // other nodes once applied (a copy fetched by a sync is not: they fetch their own).
  Applied Handle(std::string_view data, bool forward = true);

  // What this node asks the node of peer_did for; an empty request when they share nothing
  // open here.
  syncRequest SyncRequestFor(const std::string& peer_did);
  // The answer to a request from the node of peer_did (already matched to the stream's peer).
  syncAnswer AnswerSync(const std::string& peer_did, const syncRequest& req);
  // Applies an answer to asked, using only the messages of what was asked; next is the request
  // of the following round, empty when nothing is left to ask.
  SyncCounts ApplySyncAnswer(const syncRequest& asked, const syncAnswer& answer,
                             const std::string& peer_did, syncRequest& next);
  // Tries the kept messages again; those still refused after their tries are dropped.
  void RetryPending();

 private:
  Applied apply(const disputeMsg& m, bool first_sight, bool forward);
  Applied refuse(const disputeMsg& m, std::string_view why);
  bool seen(const std::string& msg_id);
  void markSeen(const disputeMsg& m);
  void keep(const disputeMsg& m, const std::string& data);
  void checkInvitation(const disputeMsg& inv, std::string_view arbitrator);
  void importDispute(const disputeMsg& m, const nlohmann::json& record);
  void accept(const disputeMsg& inv);
  void answerInvitation(const disputeMsg& inv);
  void seatRemote(const disputeMsg& m, const Dispute& d, bool invited);
  bool seated(const std::string& dispute_id, const std::string& did);
  void applyClosing(const disputeMsg& m, const Dispute& d);
  void forward(const disputeMsg& m, const std::string& data);
  std::vector<std::string> participants(const std::string& dispute_id);

  Deps d_;
  std::mutex mu_;
  // Ids being applied now; those applied or refused for good are kept by the store.
  std::set<std::string> inflight_;
  struct pending {
    disputeMsg msg;
    int tries = 0;
    bool forward = true;
  };
  std::deque<pending> pending_;
  // The acceptances of each dispute's seats, passed on to an arbitrator seated after them.
  std::map<std::string, std::vector<std::string>> accepts_;
  // The arbitrators invited to each dispute since start.
  std::map<std::string, std::set<std::string>> invited_;
  void keepAccept(const disputeMsg& m, const std::string& data);
};

}  // namespace velk::disputes
