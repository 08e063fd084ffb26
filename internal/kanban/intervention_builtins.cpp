// The four built-in intervention plugins: scope drift, silent runs, token budget, personal data.
// None keeps memory between events; counters are rows of interventions_state.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "internal/base/strings.h"
#include "internal/kanban/intervention.h"

namespace velk::kanban {
namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string textMember(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An integer of either width or a JSON number, truncated towards zero; anything else 0.
int64_t numberMember(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return 0;
  auto it = payload.find(key);
  if (it == payload.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

// A counter raised by delta; a failed raise reads as a total of 0.
int64_t inc(const InterventionCtx& c, std::string_view key, int64_t delta) {
  try {
    return c.State->Inc(key, delta);
  } catch (const std::exception&) {
    return 0;
  }
}

InterventionAction comment(const InterventionCtx& c, std::string body, std::string reason) {
  return InterventionAction{.Kind = "inject_comment",
                            .Target = c.Event.TaskID,
                            .Body = std::move(body),
                            .Reason = std::move(reason)};
}

InterventionAction abortRun(const InterventionCtx& c, std::string reason) {
  return InterventionAction{
      .Kind = "abort_run", .Target = c.Event.TaskID, .Reason = std::move(reason)};
}

class scopeDriftKiller : public Plugin {
 public:
  explicit scopeDriftKiller(int max_strikes) : MaxStrikes(max_strikes) {}
  std::string Description() const override {
    return "Aborts runs that repeatedly use tools outside spec.tool_whitelist";
  }
  std::string ID() const override { return "scope_drift_killer"; }
  std::vector<std::string> SubscribedEvents() const override { return {"card.checkpoint"}; }

  std::vector<InterventionAction> OnEvent(const InterventionCtx& c) override {
    static const std::vector<std::string> risky = {
        "curl",   "wget",    "git push", "rm -rf", "sudo",      "ssh",     "scp",
        "docker", "kubectl", "psql",     "mysql",  "redis-cli", "bash -c", "eval"};
    if (!c.Spec || c.Spec->ToolWhitelist.empty()) return {};
    const std::string summary = textMember(c.Event.Payload, "summary");
    if (summary.empty()) return {};
    std::vector<std::string> allowed;
    for (const auto& w : c.Spec->ToolWhitelist) allowed.push_back(ToLower(TrimSpace(w)));
    const std::string lower = ToLower(summary);
    std::vector<std::string> found;
    for (const auto& cmd : risky) {
      if (std::find(allowed.begin(), allowed.end(), cmd) != allowed.end()) continue;
      if (lower.find(cmd) != std::string::npos) found.push_back(cmd);
    }
    if (found.empty()) return {};
    const int64_t strikes = inc(c, "drift_count", 1);
    const std::string tools = join(found, ", ");
    if (strikes < MaxStrikes) {
      return {comment(c,
                      fmt::format("\u26a0 scope drift detected (strike {}/{}): tools mentioned "
                                  "outside whitelist: {}",
                                  strikes, MaxStrikes, tools),
                      fmt::format("drift_count={}", strikes))};
    }
    return {abortRun(c, fmt::format("{} scope-drift strikes; aborting run", strikes)),
            comment(c,
                    fmt::format("\U0001f6d1 Scope drift exceeded threshold. Run aborted by velk. "
                                "Off-whitelist tools: {}",
                                tools),
                    "max_strikes")};
  }

  int MaxStrikes;
};

class silentNudge : public Plugin {
 public:
  std::string Description() const override {
    return "Escalates silent runs via comment \u2192 block \u2192 abort";
  }
  std::string ID() const override { return "silent_nudge"; }
  std::vector<std::string> SubscribedEvents() const override { return {"task.silent_run"}; }

  std::vector<InterventionAction> OnEvent(const InterventionCtx& c) override {
    const int64_t strikes = inc(c, "silent_strike_count", 1);
    if (strikes == 1) {
      return {comment(c,
                      fmt::format("\u23f0 Hey @{} \u2014 haven't heard from you in a while. ETA? "
                                  "If you're stuck, post a partial bundle or ask for help.",
                                  c.Card.Claimant),
                      "1st silent_run nudge")};
    }
    if (strikes == 2) {
      return {InterventionAction{.Kind = "force_move_column",
                                 .Target = c.Event.TaskID,
                                 .ToCol = "blocked",
                                 .Reason = "2nd silent_run nudge \u2014 force-blocked for reviewer "
                                           "attention"},
              comment(c,
                      fmt::format("\U0001f6d1 Card force-moved to blocked. @{} @{} \u2014 please "
                                  "advise.",
                                  c.Card.Claimant, c.Card.ReviewerDID),
                      "2nd silent_run")};
    }
    if (strikes >= 3) {
      return {abortRun(c, fmt::format("silent_run threshold reached ({} strikes)", strikes))};
    }
    return {};
  }
};

class costWarner : public Plugin {
 public:
  explicit costWarner(int warn_pct) : WarnPct(warn_pct) {}
  std::string Description() const override {
    return "Warns / aborts when worker exceeds spec.Budget.Tokens";
  }
  std::string ID() const override { return "cost_warner"; }
  std::vector<std::string> SubscribedEvents() const override { return {"card.checkpoint"}; }

  std::vector<InterventionAction> OnEvent(const InterventionCtx& c) override {
    if (!c.Spec || !c.Spec->Budget || c.Spec->Budget->Tokens <= 0) return {};
    const int64_t budget = c.Spec->Budget->Tokens;
    int64_t used = numberMember(c.Event.Payload, "tokens_used");
    if (used == 0) {
      used =
          numberMember(c.Event.Payload, "tokens_in") + numberMember(c.Event.Payload, "tokens_out");
    }
    if (used == 0) return {};
    const int64_t total = inc(c, "tokens_used", used);
    const int64_t pct = total * 100 / budget;
    if (pct >= 100) {
      return {abortRun(c, fmt::format("budget exhausted: {}/{} tokens ({}%)", total, budget, pct)),
              comment(c,
                      fmt::format("\U0001f6d1 Budget exceeded. Run aborted. ({}/{} tokens)", total,
                                  budget),
                      "budget exhausted")};
    }
    if (pct < WarnPct) return {};
    int64_t warned = 0;
    try {
      warned = c.State->Get("warned");
    } catch (const std::exception&) {
      return {};
    }
    if (warned != 0) return {};
    inc(c, "warned", 1);
    return {comment(c,
                    fmt::format("\U0001f4b0 Budget warning: {}/{} tokens used ({}%). Consider "
                                "wrapping up.",
                                total, budget, pct),
                    fmt::format("budget at {}%", pct))};
  }

  int WarnPct;
};

struct piiPattern {
  const char* name;
  std::unique_ptr<RE2> re;
};

const std::vector<piiPattern>& piiPatterns() {
  static const std::vector<piiPattern> p = [] {
    std::vector<piiPattern> v;
    v.push_back({"email", std::make_unique<RE2>(
                              "\\b[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}\\b")});
    v.push_back({"ipv4", std::make_unique<RE2>("\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b")});
    v.push_back({"openssh-priv", std::make_unique<RE2>("-----BEGIN [A-Z ]+PRIVATE KEY-----")});
    v.push_back({"aws-key", std::make_unique<RE2>("\\bAKIA[A-Z0-9]{16}\\b")});
    return v;
  }();
  return p;
}

class piiRedactor : public Plugin {
 public:
  std::string Description() const override {
    return "Flags PII patterns in checkpoint / submission payloads";
  }
  std::string ID() const override { return "output_pii_redactor"; }
  std::vector<std::string> SubscribedEvents() const override {
    return {"card.checkpoint", "card.submitted"};
  }

  std::vector<InterventionAction> OnEvent(const InterventionCtx& c) override {
    std::string text = textMember(c.Event.Payload, "summary");
    if (text.empty()) text = textMember(c.Event.Payload, "result_excerpt");
    // Secrets were redacted before the payload was stored; the payload names them.
    std::vector<std::string> redacted;
    auto r = c.Event.Payload.is_object() ? c.Event.Payload.find("redacted") : c.Event.Payload.end();
    if (r != c.Event.Payload.end() && r->is_array()) {
      for (const auto& n : *r) {
        if (n.is_string()) redacted.push_back(n.get<std::string>());
      }
    }
    if (text.empty() && redacted.empty()) return {};
    std::vector<std::string> names;
    for (const auto& p : piiPatterns()) {
      bool hit = std::find(redacted.begin(), redacted.end(), p.name) != redacted.end() ||
                 RE2::PartialMatch(text, *p.re);
      if (hit) names.emplace_back(p.name);
    }
    if (names.empty()) return {};
    const std::string list = join(names, ", ");
    std::vector<InterventionAction> out;
    // A card still being worked waits for a person; nothing is submitted on its behalf.
    if (c.Card.ColumnKey == "in_progress") {
      out.push_back(InterventionAction{.Kind = "force_move_column",
                                       .Target = c.Event.TaskID,
                                       .ToCol = "blocked",
                                       .Reason = "PII detected: " + list});
    }
    out.push_back(comment(c,
                          fmt::format("\U0001f512 PII patterns detected in payload: {}. @{} please "
                                      "verify before accept.",
                                      list, c.Card.ReviewerDID),
                          "pii detected: " + list));
    return out;
  }
};

}  // namespace

void Loop::RegisterBuiltins() {
  Register(std::make_shared<scopeDriftKiller>(3));
  Register(std::make_shared<silentNudge>());
  Register(std::make_shared<costWarner>(80));
  Register(std::make_shared<piiRedactor>());
}

}  // namespace velk::kanban
