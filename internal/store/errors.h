// Error values that store methods throw and that handlers compare by identity (velk::Is) to
// choose their answer. Each is one constant object for the whole process; its text is fixed.
#pragma once

#include "internal/base/error.h"

namespace velk::store {

// Workflow graphs.
inline const Sentinel ErrDAGCycle{"dag: cycle detected (V-1)"};
inline const Sentinel ErrDAGNoRoot{"dag: no root node found (V-2)"};
inline const Sentinel ErrDAGMaxNodes{"dag: exceeds max node count 100 (V-3)"};
inline const Sentinel ErrDAGMaxDepth{"dag: exceeds max depth 20 (V-4)"};
inline const Sentinel ErrDAGDanglingEdge{"dag: edge references non-existent node (V-5)"};
inline const Sentinel ErrDAGEmptyIntent{"dag: node has empty intent (V-6)"};
inline const Sentinel ErrDAGContentTooLarge{"dag: node content exceeds 50000 bytes (V-7)"};
inline const Sentinel ErrGraphNotFound{"dag: graph not found"};
inline constexpr int kDAGMaxNodes = 100;
inline constexpr int kDAGMaxDepth = 20;
inline constexpr int kDAGMaxContentBytes = 50000;

// Find-agent.
inline const Sentinel ErrTemplateNotFound{"findagent: template not found"};
inline const Sentinel ErrPlanNotFound{"findagent: execution plan not found"};
inline const Sentinel ErrQueryTooShort{"findagent: query too short (min 3 chars)"};
inline const Sentinel ErrPlanFinished{"findagent: plan already completed or failed"};
inline constexpr int kFindAgentMinQuery = 3;

// Bundles.
inline const Sentinel ErrManifestNotFound{"pithcase: manifest not found"};
inline const Sentinel ErrRunNotFound{"pithcase: run not found"};
inline const Sentinel ErrNodeRunNotFound{"pithcase: node run not found"};
inline const Sentinel ErrRunFinished{"pithcase: run already completed or failed"};

// Organisations.
inline const Sentinel ErrNoGroupKey{"org has no group key yet"};

// Proof of intelligence.
inline const Sentinel ErrChallengeNotFound{"poi: challenge not found"};
inline const Sentinel ErrChallengeNotActive{"poi: challenge is not active"};
inline const Sentinel ErrSelfAnswer{"poi: self-answer prohibited (INV-6)"};
inline const Sentinel ErrDuplicateResponse{"poi: one response per peer per challenge"};
inline const Sentinel ErrMaxResponses{"poi: max responses reached"};
inline const Sentinel ErrInsufficientResponses{"poi: insufficient responses for scoring"};
inline const Sentinel ErrPOIInvalidTransition{"poi: invalid state transition"};
inline const Sentinel ErrResponseNotFound{"poi: response not found"};

}  // namespace velk::store
