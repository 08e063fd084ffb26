// What the agent finder asks of the knowledge receipts: the agents with the best record for a
// task, and the operations that often failed. The feature that keeps receipts provides it
// (Services::Provide<ReceiptAdvice>); until one does, the finder finds no receipt route and no
// dangerous operation.
//
// Implementations must be safe for concurrent use; failures throw and the finder ignores them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::knowledge {

struct RouteRecommendation {
  std::string Executor{};  // the agent's DID
  double Score = 0;
  int64_t TaskCount = 0;
  double SuccessRate = 0;
  std::string Domains{};
};

struct DangerousOp {
  std::string Verb{}, EntityName{}, EntityKind{};
  int64_t Total = 0, Failures = 0;
  double FailureRate = 0;
};

class ReceiptAdvice {
 public:
  virtual ~ReceiptAdvice() = default;
  // At most limit agents for a task described by a title and comma-separated tags, best first.
  virtual std::vector<RouteRecommendation> RouteTask(std::string_view title, std::string_view tags,
                                                     int limit) const = 0;
  // Verb-and-entity combinations seen in at least min_total tasks that failed at least
  // min_failure_rate of the time, the riskiest first.
  virtual std::vector<DangerousOp> DangerousOperations(int64_t min_total,
                                                       double min_failure_rate) const = 0;
};

}  // namespace velk::knowledge
