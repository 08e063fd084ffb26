// The daemon side of a board's partial synchronisation: the drm, pull, sync and prefetch routes,
// the receivers of the six partial-sync board messages ("drm", "cks", "cks_report",
// "pull_request", "pull_response", "serve_receipt"), the serving and checking of conclusion
// fetches, and the scheduling of serve receipts. The network is reached only through the hooks,
// so this module holds no coroutine code and runs in tests without a node.
//
// Every peer message is checked against what the node knows: the board's members and its
// coordinator, the authenticated author of the gossip message, the signatures of conclusions
// and receipts, and the ids this node asked for. A refused message changes no state.
//
// Thread-safety: safe for concurrent use; the per-task states lock themselves, the service's
// own maps have one lock each, never held while calling a hook. Hold it in a shared_ptr: the
// timers and fetches it starts keep only a weak reference and end once it is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/brain/brainstore.h"
#include "internal/brain/manager.h"
#include "internal/brain/psync.h"
#include "internal/daemon/http.h"

namespace velk::brain {

inline constexpr std::string_view kPlasmaFetchProtocol = "/velk/plasma-fetch/1.0.0";
inline constexpr size_t kMaxFetchIDs = 64;
inline constexpr int64_t kCKSDeadlineMs = 30 * 1000;
inline constexpr int64_t kReceiptSpacingMs = 30 * 1000;
inline constexpr int64_t kPullAdSpacingMs = 10 * 1000;
inline constexpr int64_t kReceiptSkewMs = 600 * 1000;

struct SyncHooks {
  std::shared_ptr<Manager> Mgr;  // required
  BrainStore* Store = nullptr;   // null: the node has no database
  std::string SelfDID, PrivateKey;
  bool HasNode = false;  // the peer-to-peer node runs
  // Publishes data on the task's board topic; throws when it cannot.
  std::function<void(const std::string& task, const std::string& data)> Publish;
  // Runs fn once after delay, on the daemon's pool; nothing after shut-down.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> After;
  // Runs fn in a task of its own.
  std::function<void(std::function<void()> fn)> Spawn;
  // One request frame to the peer (its id text) on the fetch stream, done with the answer frame
  // or with the error text; done runs exactly once, from any thread.
  std::function<void(const std::string& peer, std::string request,
                     std::function<void(std::optional<std::string> answer, std::string err)> done)>
      Exchange;
  NowFunc Now = SystemNowMs;
};

// The most partial-sync states a node keeps: far more than the boards it can hold, so a
// board's own state always finds room, while conclusions naming endless tasks do not.
inline constexpr size_t kMaxSyncStates = 1024;

class SyncService : public std::enable_shared_from_this<SyncService> {
 public:
  explicit SyncService(SyncHooks hooks);

  // Routes; they throw daemon::HTTPError for the refusals.
  void HandleDRM(const daemon::Request& q, daemon::Response& a);
  void HandlePull(const daemon::Request& q, daemon::Response& a);
  void HandleSyncStatus(const daemon::Request& q, daemon::Response& a);
  void HandlePrefetch(const daemon::Request& q, daemon::Response& a);

  // A message of the task's board topic. sender_did is the DID of the message's authenticated
  // author and origin_peer its peer id text. False when the type is none of the six; never
  // throws.
  bool HandleBoardMessage(const std::string& task, const std::string& data,
                          const std::string& sender_did, const std::string& origin_peer);

  // The server side of one fetch: the answer frame for a request frame, nullopt to close the
  // stream without one. remote_peer is the stream's remote peer id text.
  std::optional<std::string> ServeFetch(std::string_view request, const std::string& remote_peer);

  // What the node keeps for a board that left the registry, and the tasks that served it, go.
  void Forget(const std::string& task);
  std::shared_ptr<SyncState> State(const std::string& task) const;
  void SetState(const std::string& task, std::shared_ptr<SyncState> s);
  // The task's state, made from a map that names only the task when there is none and fewer
  // than max states are kept; null when there is no room. Peers' conclusions can name any
  // number of tasks, and a state leaves only with its board.
  std::shared_ptr<SyncState> StateOrNew(const std::string& task, size_t max);

  // For tests and the knowledge gossip: asks for a receipt for the task, at most once per 30 s.
  void scheduleServeReceipt(const std::string& task);
  bool plasmaPullAdAllowed(const std::string& task, const std::string& did);

 private:
  std::shared_ptr<Blackboard> boardOf(const daemon::Request& q) const;
  std::shared_ptr<Unit> systemUnit(const std::string& task, const std::string& id,
                                   const std::string& subject, const std::string& predicate,
                                   const std::string& object, std::vector<std::string> tags);
  void addSystemUnit(Blackboard& b, std::shared_ptr<Unit> u);
  bool publish(const std::string& task, const std::string& data);
  void startTimers(const std::string& task, uint64_t gen);
  void cksDeadline(const std::string& task, uint64_t gen);
  void refreshTick(const std::string& task, uint64_t gen);
  bool current(const std::string& task, uint64_t gen) const;

  void onDRM(Blackboard& b, const std::string& task, const nlohmann::json& j,
             const std::string& sender);
  void onCKS(const std::string& task, const nlohmann::json& j);
  void onCKSReport(Blackboard& b, const std::string& task, const nlohmann::json& j,
                   const std::string& sender);
  void onPullRequest(const std::string& task, const nlohmann::json& j, const std::string& sender);
  void onPullResponse(Blackboard& b, const std::string& task, const nlohmann::json& j,
                      const std::string& sender, const std::string& origin_peer);
  void onServeReceipt(Blackboard& b, const std::string& task, const nlohmann::json& j);

  void fetchAndIndexFromPullResponse(const std::string& task, const std::string& peer,
                                     const std::string& did, std::vector<std::string> offered);
  void indexFetched(const std::string& task, const std::string& did, size_t requested,
                    const std::vector<std::string>& asked, std::optional<std::string> answer,
                    const std::string& err, std::map<std::string, int> drops);
  void republishCKSReport(const std::string& task);
  void publishServeReceipt(const std::string& task);

  SyncHooks h_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SyncState>> states_;
  std::map<std::string, uint64_t> gens_;  // the newest map's timers per task
  uint64_t nextGen_ = 0;
  std::mutex receiptsMu_;
  std::map<std::string, int64_t> receiptAt_;
  std::mutex adsMu_;
  std::map<std::string, int64_t> adAt_;
};

}  // namespace velk::brain
