// The brain Manager: the node's registry of live blackboards keyed by task, with the limits on
// boards (those this node opened and those it learned from peers count apart, so that peers
// never take the places local work needs), their purge, the per-author rate window for posting
// units, and the registries of ephemeral agents and blackboard providers.
//
// Thread-safety: independent locks (boards, rates, ephemeral agents, providers); no operation
// holds two of them. The boards lock is always taken before a board's own lock, never while
// holding one. Boards handed out stay usable after they left the registry; changes then touch
// only that detached board. The drop hook runs after the boards lock was released; provider
// hooks run without any lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/brain/agents.h"
#include "internal/brain/blackboard.h"

namespace velk::brain {

inline constexpr size_t kMaxBoards = 32;      // opened (or joined) through this node
inline constexpr size_t kMaxPeerBoards = 32;  // learned from peers' announcements and intents
inline constexpr int64_t kDefaultBoardTTLMs = 30 * 60 * 1000;
inline constexpr int kUnitsPerHour = 50;

struct BlackboardInfo {
  std::string TaskID, Phase;
  size_t Members = 0, Units = 0;
};
nlohmann::ordered_json ToJSON(const BlackboardInfo& i);

class Manager {
 public:
  explicit Manager(std::string node_id, NowFunc now = SystemNowMs);

  // A board of this node's own. created_at 0: now. Throws "blackboard limit reached (%d)" or
  // "blackboard already exists for task %s".
  std::shared_ptr<Blackboard> Create(const std::string& task, const std::string& creator,
                                     int64_t ttl_ms, int64_t created_at = 0);
  std::shared_ptr<Blackboard> Get(const std::string& task) const;
  // An existing board learned from peers becomes this node's own while its own limit has room.
  std::shared_ptr<Blackboard> GetOrCreate(const std::string& task, const std::string& creator,
                                          int64_t ttl_ms, int64_t created_at = 0);
  // A board learned from a peer, counted against kMaxPeerBoards only; an existing board of any
  // origin is returned as it is. Throws "blackboard limit reached (%d)".
  std::shared_ptr<Blackboard> GetOrCreateFromPeer(const std::string& task,
                                                  const std::string& creator, int64_t ttl_ms,
                                                  int64_t created_at = 0);
  bool FromPeer(const std::string& task) const;
  size_t PeerBoardCount() const;
  std::vector<BlackboardInfo> List() const;
  // Installs a built board, replacing any; the limit does not apply.
  void Register(const std::string& task, std::shared_ptr<Blackboard> board);
  // Throws "blackboard not found: %s".
  void Archive(const std::string& task);
  bool CheckRate(const std::string& did);
  size_t PurgeStale(int64_t grace_ms);
  size_t Count() const;
  void JoinMember(const std::string& task, const std::string& did);
  void AddSeatToBoard(const std::string& task, Seat seat);
  void AssignSeatOnBoard(const std::string& task, const std::string& seat, const std::string& did);
  const std::string& NodeID() const { return nodeID_; }
  // Called with the task of every board the registry dropped (archive, purge).
  void SetDropHook(std::function<void(const std::string& task)> hook) { onDrop_ = std::move(hook); }
  // For tests: the authors the rate table holds.
  size_t RateEntries() const;

  // Ephemeral agents. Throws "role and task required"; a ttl of 0 or less means 5 minutes.
  std::shared_ptr<EphemeralAgent> SpawnEphemeral(const std::string& role, const std::string& task,
                                                 std::chrono::milliseconds ttl);
  std::shared_ptr<EphemeralAgent> GetEphemeral(const std::string& id) const;
  std::vector<std::shared_ptr<EphemeralAgent>> ListEphemerals() const;
  // Expires and removes every agent past its time; returns how many.
  size_t ReapEphemerals();

  // Providers. Throws "AddProvider: nil provider", "AddProvider: provider missing Name",
  // "AddProvider: \"crdt\" is reserved for the builtin CRDT provider" and "AddProvider: external
  // provider %q already registered (one-external-only)"; the same name again replaces it.
  std::shared_ptr<BlackboardProvider> AddProvider(std::shared_ptr<BlackboardProvider> p);
  std::shared_ptr<BlackboardProvider> GetProvider(const std::string& name) const;
  // "crdt" first, then the registered names.
  std::vector<std::string> ListProviders() const;
  // Each available provider in turn; one that throws is skipped.
  void FanOutOnPeerJoin(const std::string& peer);
  void FanOutOnPlasmaPublished(const std::string& a, const std::string& b);

 private:
  std::shared_ptr<Blackboard> mustGet(const std::string& task) const;
  void dropped(const std::vector<std::string>& tasks) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Blackboard>> boards_;
  std::set<std::string> fromPeers_;  // tasks of boards_ learned from peers
  const std::string nodeID_;
  NowFunc now_;
  struct rateEntry {
    int count = 0;
    int64_t reset = 0;
  };
  mutable std::mutex ratesMu_;
  std::map<std::string, rateEntry> rates_;
  std::function<void(const std::string&)> onDrop_;
  mutable std::shared_mutex ephMu_;
  std::map<std::string, std::shared_ptr<EphemeralAgent>> ephemerals_;
  mutable std::shared_mutex providersMu_;
  std::map<std::string, std::shared_ptr<BlackboardProvider>> providers_;
};

}  // namespace velk::brain
