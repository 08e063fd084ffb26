// Short-lived worker agents that deliver one result or expire, pluggable blackboard providers
// with the hooks fanned out to them, and the test whether a gossiped intent concerns this node.
// The blackboard Manager holds both registries; only the intent test is used by the node.
//
// Thread-safety: an EphemeralAgent may be read, submitted to and awaited from any thread; the
// first of Submit and expiry wins, later ones change nothing. MatchIntent keeps no state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/brain/cogunit.h"

namespace velk::brain {

struct EphemeralResult {
  std::string Output;
  std::string Err;  // empty on success
};

class EphemeralAgent {
 public:
  // ID "eph-<role>-<creation time in Unix nanoseconds>".
  EphemeralAgent(std::string role, std::string task, std::chrono::milliseconds ttl);

  const std::string& ID() const { return id_; }
  const std::string& Role() const { return role_; }
  const std::string& Task() const { return task_; }
  std::chrono::system_clock::time_point StartedAt() const { return started_; }
  std::chrono::system_clock::time_point ExpiresAt() const { return expires_; }
  bool IsExpired() const;

  // Offers the one result and fires Done; only the first of Submit and Expire has any effect.
  void Submit(EphemeralResult r);
  // The expiry's result ("ephemeral agent <id> expired") through the same run-once guard.
  void Expire();
  bool Done() const;
  // Waits until Done or the timeout; true when done.
  bool WaitDone(std::chrono::milliseconds timeout) const;
  // Takes the result out of its single slot; nullopt when empty (none yet, or taken).
  std::optional<EphemeralResult> TakeResult();

 private:
  void finish(EphemeralResult r);

  const std::string role_, task_;
  const std::chrono::system_clock::time_point started_, expires_;
  const std::string id_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<EphemeralResult> slot_;
};

// A pluggable blackboard back end. Nothing in the node implements or calls these hooks; the
// meaning of their arguments is the provider's.
class BlackboardProvider {
 public:
  virtual ~BlackboardProvider() = default;
  virtual bool IsAvailable() = 0;
  virtual int MemberCount() = 0;
  virtual std::string Name() = 0;
  virtual void OnAgentRotate(const std::string&, const std::string&, bool) = 0;
  virtual void OnDelegation(const std::string&, const std::string&, const std::string&) = 0;
  virtual void OnPeerJoin(const std::string& peer) = 0;
  virtual void OnPlasmaPublished(const std::string&, const std::string&) = 0;
  virtual void OnPreSnapshot(const std::string&) = 0;
  virtual std::string Phase() = 0;
  virtual std::string PrefetchForAgent(const std::string&, const std::string&) = 0;
  virtual void Shutdown() = 0;
  virtual std::string TaskID() = 0;
  virtual int UnitCount() = 0;
};

inline constexpr const char* kBuiltinProvider = "crdt";

// Whether an intent unit concerns a node with these tags: the unit is an intent with tags, and
// the tags it shares with the list make up at least 0.3 of all distinct tags of both sides.
bool MatchIntent(const Unit& unit, const std::vector<std::string>& tags);

}  // namespace velk::brain
