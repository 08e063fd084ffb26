// The collective brain as a daemon feature: the blackboard, unit, vote, seat, invitation,
// participant, contribution, status and garbage-collection routes under /api/brain/, the
// restore of persisted boards at start, the per-board topics the node publishes on, and the
// purge loop; deliberation with the task's submission, the knowledge-conclusion and intent
// routes, the "/velk/plasma" topic with its pull loop, and what the task routes ask of the brain
// (related knowledge, the board's bundle, phantom references). Every membership, unit, vote and
// seat action made through the API is made in the node's own DID.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::brain {

inline constexpr const char* kBoardTopicPrefix = "/velk/blackboard/";
inline constexpr const char* kAnnounceTopic = "/velk/blackboard";
inline constexpr const char* kPlasmaTopic = "/velk/plasma";
inline constexpr const char* kIntentTopic = "/velk/intent";

std::unique_ptr<daemon::Feature> NewFeature();
// POST /api/curator/run and the hourly curator sweep.
std::unique_ptr<daemon::Feature> NewCuratorFeature();

}  // namespace velk::brain
