// Relevance of a watch event to the local agent: a weighted sum of signals (shared topics, role,
// the sender's trust, freshness, direct address, room interest, load, blackboard participation)
// clamped to 0..1 and held against a per-class threshold. The profile is a fresh snapshot of
// what the node knows of its own agent, built for every event.
//
// A Matcher is a value used by one thread; Explain and Score never fail.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/triggers/watch.h"

namespace velk::triggers {

struct Weights {
  double Tag = 0, Role = 0, Trust = 0, Recency = 0, Direct = 0, Room = 0, LoadPenalty = 0,
         DupPenalty = 0, BBParticipationBonus = 0;
  bool IsZero() const;
};
Weights DefaultWeights();

using Thresholds = std::map<std::string, double>;
Thresholds DefaultThresholds();
inline constexpr double kDefaultThreshold = 0.5;

// 0.3, 0.6, 1.0 for levels 1..3; 0 otherwise.
double TrustScore(uint8_t level);

struct LocalProfile {
  std::string AgentDID{};
  std::vector<std::string> Aliases{}, SkillTags{}, ADPTags{}, WatchedTags{}, Roles{},
      SubscribedRooms{}, ActiveBoards{};
  std::optional<std::map<std::string, uint8_t>> Contacts{};
  std::optional<std::map<std::string, bool>> Blocklist{};
  int ActiveTaskCount = 0;
};

struct Term {
  std::string Name{};
  double Value = 0, Weight = 0, Subtotal = 0;
  std::string Note{};
};

struct Explanation {
  std::string EventKey{}, Class{};
  std::vector<Term> Terms{};
  double Total = 0, Threshold = 0;
  bool Pass = false;
};

struct Relevance {
  double Score = 0, Threshold = 0;
  bool Pass = false;
  std::string Class{};
  std::vector<std::string> Reasons{};
};

nlohmann::ordered_json ToJSON(const Explanation& e);
nlohmann::ordered_json ToJSON(const Relevance& r);

class Matcher {
 public:
  // Zero weights become the defaults, absent thresholds the default table.
  Matcher(Weights w, std::optional<Thresholds> t, std::optional<LocalProfile> p);
  Explanation Explain(const WatchEvent& e, TimePoint now = Clock::now()) const;
  Relevance Score(const WatchEvent& e, TimePoint now = Clock::now()) const;

 private:
  Weights w_;
  Thresholds t_;
  std::optional<LocalProfile> p_;
};

// Ordered by |subtotal| (stable), "%s=%.3f" for those at least 1e-6 in size.
std::vector<std::string> ReasonsFromExplanation(const std::vector<Term>& terms);
double Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A source of the blackboards this node takes part in (by task id). None exists in this build,
// so the default gives none.
class BlackboardList {
 public:
  virtual ~BlackboardList() = default;
  virtual std::vector<std::string> TaskIDs() const { return {}; }
};

}  // namespace velk::triggers
