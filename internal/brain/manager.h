// The brain Manager: the node's registry of live blackboards keyed by task, with the limit on
// boards, their purge, and the per-author rate window for posting units.
//
// Thread-safety: three independent locks (boards, sync states, rates). The boards lock is
// always taken before a board's own lock, never while holding one. Boards handed out stay
// usable after they left the registry; changes then touch only that detached board. The drop
// hook runs after the boards lock was released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/brain/blackboard.h"

namespace velk::brain {

inline constexpr size_t kMaxBoards = 32;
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

  // created_at 0: now. Throws "blackboard limit reached (%d)" or "blackboard already exists
  // for task %s".
  std::shared_ptr<Blackboard> Create(const std::string& task, const std::string& creator,
                                     int64_t ttl_ms, int64_t created_at = 0);
  std::shared_ptr<Blackboard> Get(const std::string& task) const;
  std::shared_ptr<Blackboard> GetOrCreate(const std::string& task, const std::string& creator,
                                          int64_t ttl_ms, int64_t created_at = 0);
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

 private:
  std::shared_ptr<Blackboard> mustGet(const std::string& task) const;
  void dropped(const std::vector<std::string>& tasks) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Blackboard>> boards_;
  const std::string nodeID_;
  NowFunc now_;
  struct rateEntry {
    int count = 0;
    int64_t reset = 0;
  };
  mutable std::mutex ratesMu_;
  std::map<std::string, rateEntry> rates_;
  std::function<void(const std::string&)> onDrop_;
};

}  // namespace velk::brain
