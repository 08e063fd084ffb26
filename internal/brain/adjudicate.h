// Adjudication and contribution metrics: how a board in deliberation becomes one conclusion
// unit, and how each member's share of the work becomes a weight in basis points. Both work on
// a consistent copy of the board (BoardState, taken under the board's read lock), so they are
// pure functions of it, change nothing and are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/brain/blackboard.h"
#include "internal/brain/cogunit.h"
#include "internal/brain/plasma.h"

namespace velk::brain {

struct VoteTally {
  int64_t Net = 0;
  std::vector<std::string> PositiveVoters;
};

struct BoardState {
  std::string TaskID;
  BBPhase Phase = BBPhase::kForming;
  std::vector<std::shared_ptr<const Unit>> Units;  // ascending by ID
  std::map<std::string, VoteTally> Votes;          // unit id -> its counter
  std::vector<std::string> Members;
  std::vector<Seat> Seats;
};

// The board's state at one moment.
BoardState StateOf(const Blackboard& b);

// The (unsigned) conclusion of the board. Throws "cannot adjudicate in phase <name>" unless the
// board is deliberating. A board where no claim qualifies gives the empty conclusion
// ("cog:conclusion:<task>:empty", scope local, confidence 0). The confidence is always within
// [0, 1]. Candidates equal in score and confidence keep the order of their unit IDs.
Unit Adjudicate(const BoardState& b, const std::string& node_id, NowFunc now = SystemNowMs);

struct ContributionMetric {
  std::string ContributorDID, SeatRole;
  int64_t UnitsPosted = 0, UnitsAccepted = 0, EvidenceCitedDownstream = 0, IntegrationAction = 0;
  int64_t WeightBPS = 0;
};

// The contributors' weighting method, named on their receipts.
inline constexpr const char* kContributionMethod = "doc105.v1.raw3a1p2c4i";
inline constexpr int64_t kContributorsBPS = 7000;

// One record per member in member order; weights sum to exactly 7000, or are all 0 when no
// member scored. Never fails.
std::vector<ContributionMetric> DeriveContributionMetrics(const BoardState& b);

// Whether a conclusion becomes network-wide knowledge: a conclusion unit of scope "global" with
// confidence 0.5 or more (NaN never) on a board with at least one voter.
bool Admits(const Unit& conclusion, size_t voter_count);

// The knowledge conclusion of a conclusion unit, unsigned, authored by author: importance =
// confidence, no citations, no expiry; created_at is the unit's, or now when it has none.
PlasmaConclusion PlasmaFromUnit(const Unit& conclusion, const std::string& author, int64_t now);

}  // namespace velk::brain
