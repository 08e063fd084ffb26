#include "internal/kanban/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk::kanban::diagnostics {

std::string String(Severity s) {
  switch (s) {
    case Severity::kError:
      return "error";
    case Severity::kCritical:
      return "critical";
    default:
      return "warning";
  }
}

void to_json(nlohmann::json& j, const Diagnostic& d) {
  j = nlohmann::json{{"rule", d.Rule}, {"severity", String(d.Sev)}, {"title", d.Title}};
  if (!d.Detail.empty()) j["detail"] = d.Detail;
  if (!d.Actions.empty()) {
    nlohmann::json acts = nlohmann::json::array();
    for (const Action& a : d.Actions) {
      nlohmann::json x{{"kind", a.Kind}, {"title", a.Title}};
      if (!a.Detail.empty()) x["detail"] = a.Detail;
      if (a.Suggested) x["suggested"] = true;
      acts.push_back(std::move(x));
    }
    j["actions"] = std::move(acts);
  }
  if (!d.PayloadJSON.empty()) j["payload"] = d.PayloadJSON;
}

namespace {

std::vector<Action> actions(std::vector<std::pair<std::string, std::string>> list) {
  std::vector<Action> out;
  for (auto& [kind, title] : list) {
    out.push_back(Action{.Kind = kind, .Title = title, .Suggested = out.empty()});
  }
  return out;
}

}  // namespace

std::optional<Diagnostic> RulePhantomPlasmaRefs(const Inputs& in) {
  const EventFacts* last = nullptr;
  for (const EventFacts& e : in.Events) {
    if (e.Kind == "phantom_plasma_ref") last = &e;
    if (e.Kind == "accepted" || e.Kind == "rejected" || e.Kind == "reclaimed") last = nullptr;
  }
  if (!last) return std::nullopt;
  return Diagnostic{
      .Rule = "phantom_plasma_refs",
      .Sev = Severity::kWarning,
      .Title = "Submission references plasma rows that don't exist",
      .Detail = fmt::format(
          "Last phantom event at {}. The claimant cited CIDs that aren't in plasma_conclusions.",
          last->CreatedAt),
      .Actions = actions({{"reclaim", "Reclaim and re-run"},
                          {"reassign", "Reassign to a different claimant"},
                          {"comment", "Comment with which CIDs are bogus"}}),
      .PayloadJSON = last->PayloadJSON};
}

std::optional<Diagnostic> RuleRepeatedFailures(const Inputs& in) {
  int n = 0;
  for (const RunFacts& r : in.Runs) {
    if (r.Status == "crashed" || r.Status == "abandoned" || r.Status == "timed_out") ++n;
    if (r.Status == "completed" || r.Status == "reclaimed") n = 0;
  }
  if (n < 3) return std::nullopt;
  return Diagnostic{.Rule = "repeated_failures",
                    .Sev = n >= 5 ? Severity::kCritical : Severity::kError,
                    .Title = fmt::format("{} consecutive run failures", n),
                    .Detail =
                        "Same task has been claimed and abandoned/timed-out repeatedly. Consider "
                        "reassigning or escalating.",
                    .Actions = actions({{"reassign", "Reassign to a different claimant"},
                                        {"unblock", "Open a dispute or escalate"}})};
}

std::optional<Diagnostic> RuleStuckClaimedNoHeartbeat(const Inputs& in) {
  if (!in.Task || in.Task->State != "claimed" || in.Task->ClaimExpires == 0 ||
      in.NowSec < in.Task->ClaimExpires) {
    return std::nullopt;
  }
  return Diagnostic{
      .Rule = "stuck_claimed_no_heartbeat",
      .Sev = Severity::kError,
      .Title = "Claimed task with expired lease",
      .Detail = fmt::format("claim_expires={}, now={}. Worker likely crashed or hung.",
                            in.Task->ClaimExpires, in.NowSec),
      .Actions = actions(
          {{"reclaim", "Reclaim the task"}, {"cli_hint", "velk task reclaim " + in.Task->ID}})};
}

std::optional<Diagnostic> RuleAttemptCapHit(const Inputs& in) {
  if (!in.Task || in.Task->State != "expired" || in.Task->MaxAttempts <= 0 ||
      in.Task->AttemptCount < in.Task->MaxAttempts) {
    return std::nullopt;
  }
  return Diagnostic{
      .Rule = "attempt_cap_hit",
      .Sev = Severity::kError,
      .Title = "Task expired after hitting attempt cap",
      .Detail =
          fmt::format("attempt_count={} / max_attempts={}. No claimer succeeded inside the budget.",
                      in.Task->AttemptCount, in.Task->MaxAttempts),
      .Actions = actions(
          {{"reassign", "Reopen with new candidates"}, {"ack", "Mark dead (no further action)"}})};
}

std::vector<Diagnostic> Compute(const Inputs& in, const std::vector<Rule>& extra) {
  std::vector<Rule> rules{RulePhantomPlasmaRefs, RuleRepeatedFailures, RuleStuckClaimedNoHeartbeat,
                          RuleAttemptCapHit};
  rules.insert(rules.end(), extra.begin(), extra.end());
  std::vector<Diagnostic> out;
  for (const Rule& r : rules) {
    if (auto d = r(in)) out.push_back(std::move(*d));
  }
  std::stable_sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return static_cast<int>(a.Sev) > static_cast<int>(b.Sev);
  });
  return out;
}

}  // namespace velk::kanban::diagnostics
