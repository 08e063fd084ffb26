// The wake-up policy of one binding: for each scored watch event it decides to wake the runtime
// now, to note the event into a digest, or to suppress it, and says why. The gates run in a
// fixed order: score, the binding's classes, the connector's classes, duplicates, cooldown,
// quiet hours, rate, digest. It also holds the state those gates need: dedup marks (a
// DedupStore), cooldown deadlines and a token bucket. Pattern triggers (named regular
// expressions with a handler) live on each policy; nothing consults them while deciding.
//
// Policy is safe for concurrent use (wake-ups and dry runs of one binding may decide at once);
// a decision is not atomic across gates.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/triggers/connector.h"
#include "internal/triggers/matcher.h"
#include "internal/triggers/watch.h"

namespace re2 {
class RE2;
}

namespace velk::triggers {

using Seconds = std::chrono::seconds;

struct QuietHours {
  int StartHour = 0, EndHour = 0;
  bool Enabled = false;
  bool Active(TimePoint t) const;  // the hour of t on the local clock
  bool ActiveAtHour(int h) const;
};

struct PolicyConfig {
  std::map<std::string, Seconds> Cooldowns{};
  Seconds DedupWindow{1800};
  QuietHours Quiet{};
  int RatePerHour = 500;
  int BurstSize = 50;
  Seconds DigestInterval{900};
  int DigestMaxItems = 5;
  std::vector<std::string> AllowedClasses{};
  std::optional<std::map<std::string, double>> MinScore{};

  Seconds Cooldown(const std::string& cls) const;
  bool AllowsClass(const std::string& cls) const;
};
PolicyConfig DefaultPolicyConfig();

bool IsDigestClass(const std::string& cls);
// TaskID, else RoomID, else PeerDID.
std::string TargetOf(const WatchEvent& e);

class DedupStore {
 public:
  virtual ~DedupStore() = default;
  virtual void Mark(const std::string& key, TimePoint until) = 0;
  // Whether key is marked now; an expired mark may be dropped.
  virtual bool Seen(const std::string& key) = 0;
  // Whether key is marked now, changing nothing (for dry runs).
  virtual bool Peek(const std::string& key) = 0;
};

class MemDedup : public DedupStore {
 public:
  void Mark(const std::string& key, TimePoint until) override;
  bool Seen(const std::string& key) override;
  bool Peek(const std::string& key) override;

 private:
  std::mutex mu_;
  std::map<std::string, TimePoint> marks_;
};

enum class Action : uint8_t { kSuppress = 0, kWake = 1, kDigest = 2 };

struct Decision {
  Action Act = Action::kSuppress;
  std::string Outcome{}, Reason{};
  double Score = 0, Threshold = 0;
  TimePoint BatchUntil{};
};
nlohmann::ordered_json ToJSON(const Decision& d);

// The token bucket of the rate gate.
class TokenBucket {
 public:
  TokenBucket(double capacity, std::chrono::nanoseconds refill, TimePoint now);
  TokenBucket(const TokenBucket& o);
  bool Allow(TimePoint now);
  std::chrono::nanoseconds RefillDur() const { return refill_; }
  double Capacity() const { return cap_; }

 private:
  mutable std::mutex mu_;
  double tokens_, cap_;
  std::chrono::nanoseconds refill_;
  TimePoint last_;
};

using TriggerHandler = std::function<std::string(const WatchEvent&)>;  // throws on failure
struct Trigger {
  std::string Name{};
  std::vector<std::shared_ptr<re2::RE2>> Patterns{};
  TriggerHandler Handler{};
  void Validate() const;  // throws "trigger missing Name", ...
  int Matches(const WatchEvent& e) const;
};
// Compiles patterns; throws on a pattern that does not compile.
std::vector<std::shared_ptr<re2::RE2>> CompilePatterns(const std::vector<std::string>& pats);

class TriggerRegistry {
 public:
  void Add(Trigger t);
  std::vector<Trigger> ListSnapshot() const;
  std::pair<std::optional<Trigger>, int> FindTrigger(const WatchEvent& e) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Trigger> triggers_;
};

class Policy {
 public:
  using NowFn = std::function<TimePoint()>;
  Policy(std::shared_ptr<DedupStore> dedup, PolicyConfig cfg, Capabilities caps,
         NowFn now = nullptr);
  // dry: decide against a copy of the bucket and without dropping any dedup mark, so that a
  // dry run changes nothing a real event will meet.
  Decision Decide(const WatchEvent& e, const Relevance& r, bool dry = false);
  void CommitCooldown(const WatchEvent& e);
  void CommitDedup(const WatchEvent& e);  // throws the store's error
  const PolicyConfig& Config() const { return cfg_; }
  int Rate() const { return rate_; }
  const TokenBucket& Bucket() const { return bucket_; }

  void RegisterTrigger(Trigger t) { triggers_.Add(std::move(t)); }
  std::pair<Decision, bool> TryTrigger(const WatchEvent& e);

 private:
  PolicyConfig cfg_;
  Capabilities caps_;
  std::shared_ptr<DedupStore> dedup_;
  int rate_;
  TokenBucket bucket_;
  NowFn now_;
  std::mutex mu_;
  std::map<std::string, TimePoint> cooldowns_;
  TriggerRegistry triggers_;
};

}  // namespace velk::triggers
