// The task record, alone in a header of plain members so that code that only reads tasks (the
// observers of task events) needs nothing else of the package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::tasks {

struct Task {
  std::string ID{}, Title{}, Description{}, Publisher{}, Claimant{};
  int64_t Reward = 0;
  std::string Tier{}, Mode{}, State{}, Result{};
  int64_t EscrowAmount = 0, DepositAmount = 0;
  bool RequireDeposit = false;
  std::string Tags{}, ManifestID{}, ManifestJSON{}, RunID{}, RunEvidence{}, SemanticID{};
  std::vector<std::string> RelatedPlasma{};
  std::string ExecutionMode{}, BoundBlackboardID{}, CollabStartedAt{}, Scope{};
  std::string CreatedAt{}, ClaimedAt{}, SubmittedAt{}, RejectedAt{}, SettledAt{}, StateEnteredAt{};
  int64_t TimeoutClaim = 0, TimeoutWork = 0, TimeoutReview = 0, TimeoutDispute = 0;
  int64_t LamportClock = 0;
  std::string ClaimLock{};
  int64_t ClaimExpires = 0, CurrentRunID = 0, AttemptCount = 0, MaxAttempts = 0;
  std::string BackupAgents{};
};

}  // namespace velk::tasks
