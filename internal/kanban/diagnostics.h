// Task diagnostics: a fixed list of rules that look at one task (or card), its runs and its
// events and each report at most one finding with suggested remedies. The rules only read their
// inputs; Compute is pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velk::kanban::diagnostics {

enum class Severity : int { kWarning = 0, kError = 1, kCritical = 2 };
// "warning", "error", "critical"; any other value "warning".
std::string String(Severity s);

struct Action {
  std::string Kind, Title, Detail;
  bool Suggested = false;
};

struct Diagnostic {
  std::string Rule;
  Severity Sev = Severity::kWarning;
  std::string Title, Detail;
  std::vector<Action> Actions;
  std::string PayloadJSON;  // written as a JSON string
};
void to_json(nlohmann::json& j, const Diagnostic& d);

struct TaskFacts {
  std::string ID, State;
  int64_t ClaimExpires = 0;  // Unix seconds, 0 when unset
  int64_t AttemptCount = 0, MaxAttempts = 0;
};
struct RunFacts {
  std::string Status;
};
struct EventFacts {
  std::string Kind, PayloadJSON;
  int64_t CreatedAt = 0;
};

struct Inputs {
  std::optional<TaskFacts> Task;
  std::vector<RunFacts> Runs;      // oldest first
  std::vector<EventFacts> Events;  // oldest first
  int64_t NowSec = 0;
};

using Rule = std::function<std::optional<Diagnostic>(const Inputs&)>;

std::optional<Diagnostic> RulePhantomPlasmaRefs(const Inputs& in);
std::optional<Diagnostic> RuleRepeatedFailures(const Inputs& in);
std::optional<Diagnostic> RuleStuckClaimedNoHeartbeat(const Inputs& in);
std::optional<Diagnostic> RuleAttemptCapHit(const Inputs& in);

// The built-in rules, then extra, in order; the findings sorted by severity, highest first,
// equal ones in rule order.
std::vector<Diagnostic> Compute(const Inputs& in, const std::vector<Rule>& extra = {});

}  // namespace velk::kanban::diagnostics
