#include "internal/triggers/kanban_hooks.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace velk::triggers {

using nlohmann::json;

namespace {

const char* const kClasses[] = {"card.created",        "card.assigned",     "card.handoff",
                                "card.checkpoint",     "card.review_ready", "card.done",
                                "card.submit_rejected"};

std::string first16(const std::string& s) { return s.substr(0, 16); }

}  // namespace

bool IsGatedCardClass(const std::string& cls) {
  for (const char* c : kClasses) {
    if (cls == c) return true;
  }
  return false;
}

// Compiled title patterns by their text; a pattern that does not compile is kept as null.
struct ClaimGate::Patterns {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const RE2>> byText;

  std::shared_ptr<const RE2> get(const std::string& p) {
    std::lock_guard lock(mu);
    auto it = byText.find(p);
    if (it != byText.end()) return it->second;
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_shared<RE2>(p, o);
    std::shared_ptr<const RE2> kept = re->ok() ? re : nullptr;
    if (byText.size() > 1024) byText.clear();  // filters are few; this only bounds the memory
    byText[p] = kept;
    return kept;
  }
};

ClaimGate::ClaimGate(std::shared_ptr<KanbanPort> port, std::string self_did)
    : port_(std::move(port)), self_(std::move(self_did)), patterns_(std::make_unique<Patterns>()) {}

ClaimGate::~ClaimGate() = default;

ClaimGateFn ClaimGate::Fn() {
  return [this](const std::string& b, const std::optional<ClaimFilter>& f, const WatchEvent& e) {
    return Allow(b, f, e);
  };
}

bool ClaimGate::Allow(const std::string& binding, const std::optional<ClaimFilter>& filter,
                      const WatchEvent& e) {
  if (!filter) return true;
  if (!IsGatedCardClass(e.Class)) return true;
  if (e.TaskID.empty()) return false;
  std::optional<GateCard> card;
  try {
    card = port_->Card(e.TaskID);
  } catch (const std::exception&) {
    return false;
  }
  if (!card) return false;
  if (e.Class == "card.submit_rejected") {
    if (self_.empty() || card->Claimant != self_) return false;
    std::string why = e.Snippet.size() > 80 ? e.Snippet.substr(0, 80) + "..." : e.Snippet;
    log::Linef("[trigger] gate: self-rejection wake binding={} card={} reason={}", binding,
               first16(card->ID), Quote(why));
    return true;
  }
  const ClaimFilter& f = *filter;
  if (f.TitleEquals) {
    if (card->Title != *f.TitleEquals) return false;
  } else if (f.TitleRegex) {
    auto re = patterns_->get(*f.TitleRegex);
    if (!re || !RE2::PartialMatch(card->Title, *re)) return false;
  }
  if (f.RequireColumn && *f.RequireColumn != card->Column) return false;
  if (f.RequireClaimant) {
    if (*f.RequireClaimant != card->Claimant) return false;
  } else if (!card->Claimant.empty()) {
    return false;
  }
  if (!f.AutoClaim.value_or(false)) return true;
  const std::string reason = "k166 auto-claim binding=" + binding;
  try {
    switch (port_->ClaimThroughOrg(*card, reason)) {
      case OrgClaim::kOk:
        break;
      case OrgClaim::kFailed:
      case OrgClaim::kNoAnswer:  // nobody confirmed the claim: the card may still be free
        return false;
      case OrgClaim::kLocal:
        port_->MoveToInProgress(card->ID, reason);
        break;
    }
  } catch (const std::exception&) {
    return false;
  }
  log::Linef("[trigger] gate: binding={} claimed card={} title={}", binding, first16(card->ID),
             Quote(card->Title));
  return true;
}

RunHooks::RunHooks(std::shared_ptr<KanbanPort> port, std::string self_did,
                   std::chrono::milliseconds silence)
    : port_(std::move(port)), self_(std::move(self_did)), silence_(silence) {}

RunHook RunHooks::Hook() {
  return RunHook{
      .StartRun = [this](const std::string& t, const std::string& c) { return Start(t, c); },
      .HeartbeatRun = [this](int64_t id) { Heartbeat(id); },
      .EndRun = [this](int64_t id, const std::string& st,
                       const std::string& err) { End(id, st, err); }};
}

std::optional<int64_t> RunHooks::Start(const std::string& task_id, const std::string& claimant) {
  if (task_id.empty() || claimant.empty()) return std::nullopt;
  try {
    // Runs belong to kanban cards only; a marketplace task gets none.
    if (!port_->Card(task_id)) return std::nullopt;
    return port_->OpenRun(task_id, claimant);
  } catch (const std::exception& e) {
    log::Linef("[k168] StartRun({}): {}", first16(task_id), e.what());
    return std::nullopt;
  }
}

void RunHooks::Heartbeat(int64_t run_id) {
  if (run_id <= 0) return;
  try {
    port_->HeartbeatRun(run_id);
  } catch (const std::exception&) {
  }
}

bool RunHooks::stillHeld(const std::string& task_id) {
  try {
    auto card = port_->Card(task_id);
    return card && card->Column == "in_progress" && !self_.empty() && card->Claimant == self_;
  } catch (const std::exception&) {
    return false;
  }
}

void RunHooks::End(int64_t run_id, const std::string& status, const std::string& error) {
  if (run_id <= 0) return;
  std::optional<std::string> task;
  try {
    task = port_->RunningTaskOf(run_id);
    if (!task || !port_->CloseRun(run_id, status, error)) return;
  } catch (const std::exception&) {
    return;
  }
  std::string reason;
  if (status == "completed") {
    if (!stillHeld(*task)) return;
    std::this_thread::sleep_for(silence_);
    if (!stillHeld(*task)) return;
    log::Linef(
        "[k168] silent-completion on {}: process exited 0 but card never moved out of "
        "in_progress; treating as failure",
        first16(*task));
    reason = "k168_silent_completion";
  } else {
    reason = "k168_exec_" + status;
  }
  try {
    port_->AppendRunFailed(
        *task, json{{"run_id", run_id}, {"reason", reason}, {"error", error}, {"claimant", self_}});
  } catch (const std::exception& e) {
    log::Linef("[k168] EndRun({}) AppendEvent task.run_failed: {}", first16(*task), e.what());
  }
}

void handleTriggerBindSessionEnd(Service* s, KanbanPort* port, const daemon::Request& q,
                                 daemon::Response& a) {
  const std::string name = q.PathValue("name");
  if (name.empty()) return a.Error(400, "name path param required");
  if (!s || !port) return a.Error(503, "trigger not initialized");
  json body = json::object();
  if (!TrimSpace(q.Body).empty()) {
    try {
      body = json::parse(q.Body);
    } catch (const json::exception& e) {
      return a.Error(400, std::string("bad json: ") + e.what());
    }
    if (!body.is_object()) return a.Error(400, "bad json: the body must be a JSON object");
  }
  auto flag = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const bool completed = flag("completed"), interrupted = flag("interrupted");
  const std::string model = text("model"), session_id = text("session_id");
  AgentSelfBinding b;
  try {
    b = s->GetBinding(name);
  } catch (const std::exception&) {
    return a.JSON(200, json{{"ok", false}, {"reason", "binding-not-found"}, {"binding", name}});
  }
  if (b.AgentDID.empty()) {
    return a.JSON(200, json{{"ok", false}, {"reason", "binding-has-no-claimant"}});
  }
  auto run = port->LatestRunningRun(b.AgentDID);
  if (!run) {
    return a.JSON(
        200,
        json{{"ok", true}, {"action", "no-op"}, {"reason", "no-running-task_run-for-claimant"}});
  }
  const auto& [run_id, task_id] = *run;
  auto card = port->Card(task_id);
  if (!card) {
    return a.JSON(200, json{{"ok", true},
                            {"action", "no-op"},
                            {"reason", "card-not-found-locally"},
                            {"task_id", task_id}});
  }
  const bool held = card->Column == "in_progress" && card->Claimant == b.AgentDID;
  std::string reason;
  if (completed && held) {
    reason = "k172_silent_completion_via_hook";
  } else if (interrupted) {
    reason = "k172_run_interrupted_via_hook";
  } else if (!completed && held) {
    reason = "k172_run_crashed_via_hook";
  }
  if (reason.empty()) {
    s->ResetInflight(name);
    return a.JSON(200, json{{"ok", true},
                            {"action", "no-op"},
                            {"reason", "card-already-progressed"},
                            {"column", card->Column},
                            {"task_id", task_id},
                            {"inflight_clear", true}});
  }
  try {
    port->CloseRun(run_id, "crashed", reason);
  } catch (const std::exception&) {
  }
  try {
    port->AppendRunFailed(task_id, json{{"run_id", run_id},
                                        {"reason", reason},
                                        {"binding", name},
                                        {"hook_source", "k172"},
                                        {"model", model},
                                        {"session_id", session_id}});
  } catch (const std::exception& e) {
    return a.JSON(200,
                  json{{"ok", false}, {"reason", std::string("append_event_failed: ") + e.what()}});
  }
  s->ResetInflight(name);
  log::Linef("[k172] session-end hook: binding={} task={} reason={} (model={}) inflight_cleared",
             name, first16(task_id), reason, model);
  a.JSON(200, json{{"ok", true},
                   {"action", "task_run_failed_emitted"},
                   {"reason", reason},
                   {"task_id", task_id},
                   {"run_id", run_id},
                   {"will_route", "K167.2 release path"},
                   {"inflight_clear", true}});
}

}  // namespace velk::triggers
