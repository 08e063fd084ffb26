// Replicated primitives of a blackboard: the hybrid clock stamp (HLC) and the clock that issues
// it, an observed-remove set, a per-node positive/negative counter and a last-writer-wins
// register. Each mutation returns a delta that another replica can merge; merging is
// commutative and idempotent. The primitives deal in opaque strings and know nothing of boards.
//
// Thread-safety: every primitive carries its own lock and holds it for each whole operation;
// none calls another, so they may be used from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velk::brain {

struct HLC {
  int64_t Wall = 0;       // Unix milliseconds
  uint16_t Logical = 0;   // orders stamps within one millisecond
  std::string NodeID{};   // issuing node
  bool Less(const HLC& o) const;
  bool IsZero() const { return Wall == 0 && Logical == 0 && NodeID.empty(); }
  bool operator==(const HLC&) const = default;
};
void to_json(nlohmann::json& j, const HLC& h);
void from_json(const nlohmann::json& j, HLC& h);

// The local time source of clocks and boards, Unix milliseconds; replaceable in tests.
using NowFunc = std::function<int64_t()>;
int64_t SystemNowMs();

class Clock {
 public:
  explicit Clock(std::string node_id, NowFunc now = SystemNowMs)
      : nodeID_(std::move(node_id)), now_(std::move(now)) {}
  HLC Now();
  HLC Merge(const HLC& remote);
  const std::string& NodeID() const { return nodeID_; }
  // For tests: the last stamp issued.
  void SetLast(HLC h) {
    std::lock_guard l(mu_);
    last_ = std::move(h);
  }

 private:
  std::mutex mu_;
  std::string nodeID_;
  NowFunc now_;
  HLC last_;
};

// "node:wall:logical".
std::string Tag(const HLC& h);

struct ORSetDelta {
  std::map<std::string, std::map<std::string, HLC>> Adds;  // absent when empty
  std::map<std::string, std::vector<std::string>> Removes;
};
void to_json(nlohmann::json& j, const ORSetDelta& d);

class ORSet {
 public:
  ORSetDelta Add(const std::string& element, const HLC& stamp);
  ORSetDelta Remove(const std::string& element);
  void Merge(const ORSetDelta& d);
  std::vector<std::string> Elements() const;
  bool Contains(const std::string& element) const;
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, HLC>> elems_;
};

struct PNDelta {
  std::string NodeID;
  uint64_t P = 0, N = 0;
  bool operator==(const PNDelta&) const = default;
};
void to_json(nlohmann::json& j, const PNDelta& d);
void from_json(const nlohmann::json& j, PNDelta& d);

class PNCounter {
 public:
  PNDelta Incr(const std::string& key);
  PNDelta Decr(const std::string& key);
  void Merge(const PNDelta& d);
  int64_t Value() const;
  std::vector<std::string> PositiveVoters() const;
  bool HasVoted(const std::string& key) const;
  std::vector<std::string> AllVoters() const;
  // Every key with both of its counts (0 where one map lacks it), in key order.
  std::vector<PNDelta> Deltas() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, uint64_t> p_, n_;
};

template <class T>
struct LWWDelta {
  T Value{};
  HLC Stamp{};
};

template <class T>
class LWWRegister {
 public:
  std::pair<T, HLC> Get() const {
    std::shared_lock l(mu_);
    return {value_, hlc_};
  }
  LWWDelta<T> Set(T value, const HLC& stamp) {
    std::unique_lock l(mu_);
    take(value, stamp);
    return {value, stamp};
  }
  bool Merge(const LWWDelta<T>& d) {
    std::unique_lock l(mu_);
    return take(d.Value, d.Stamp);
  }

 private:
  bool take(const T& value, const HLC& stamp) {
    if (!hlc_.IsZero() && !hlc_.Less(stamp)) return false;
    value_ = value;
    hlc_ = stamp;
    return true;
  }
  mutable std::shared_mutex mu_;
  T value_{};
  HLC hlc_{};
};

}  // namespace velk::brain
