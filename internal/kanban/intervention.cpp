// The intervention loop: dispatching card events to plugins and carrying out their actions.
#include "internal/kanban/intervention.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/kanban/runs_internal.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

// Events of one card that may wait for its dispatch under way; more are dropped with a line,
// so that a flood of appends cannot grow the queue without bound.
constexpr size_t kMaxWaiting = 1024;

// Depth of action application on this thread: events appended meanwhile are the actions' own.
thread_local int applying = 0;

struct applyingScope {
  applyingScope() { ++applying; }
  ~applyingScope() { --applying; }
};

bool subscribed(const Plugin& p, std::string_view kind) {
  auto subs = p.SubscribedEvents();
  return subs.empty() || std::find(subs.begin(), subs.end(), kind) != subs.end();
}

}  // namespace

int64_t PluginState::Get(std::string_view key) const {
  try {
    auto row = m_.DB().QueryRow(
        "SELECT counter_value FROM interventions_state "
        "WHERE plugin_id = ? AND task_id = ? AND counter_key = ?",
        plugin_, task_, key);
    return row ? row->Int(0) : 0;
  } catch (const std::exception& e) {
    throw Error::Wrap("PluginState.Get", e);
  }
}

int64_t PluginState::Inc(std::string_view key, int64_t delta) const {
  const int64_t now = m_.Now();
  try {
    m_.DB().Exec(
        "INSERT INTO interventions_state "
        "(plugin_id, task_id, counter_key, counter_value, last_fire_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(plugin_id, task_id, counter_key) DO UPDATE SET "
        "counter_value = counter_value + ?, last_fire_at = ?",
        plugin_, task_, key, delta, now, delta, now);
  } catch (const std::exception& e) {
    throw Error::Wrap("PluginState.Inc", e);
  }
  return Get(key);
}

std::unique_ptr<Loop> NewInterventionLoop(Manager& m) { return std::make_unique<Loop>(m); }

void Loop::Register(std::shared_ptr<Plugin> p) {
  if (!p) throw Error("Register: nil plugin");
  const std::string id = p->ID();
  if (id.empty()) throw Error("Register: plugin ID empty");
  std::unique_lock lock(plugins_mu_);
  for (const auto& q : plugins_) {
    if (q->ID() == id) throw Errorf("Register: plugin {} already registered", Quote(id));
  }
  plugins_.push_back(std::move(p));
}

std::vector<std::string> Loop::IDs() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(plugins_mu_);
    for (const auto& p : plugins_) ids.push_back(p->ID());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<InterventionAction> Loop::Dispatch(const TaskEventRow& ev) {
  if (applying > 0) return {};
  {
    std::lock_guard lock(busy_mu_);
    auto it = busy_.find(ev.TaskID);
    if (it != busy_.end()) {
      if (it->second.size() >= kMaxWaiting) {
        log::Linef("[kanban] WARN: intervention queue of {} full; {} not dispatched",
                   Prefix(ev.TaskID, 8), ev.Kind);
      } else {
        it->second.push_back(ev);
      }
      return {};
    }
    busy_.emplace(ev.TaskID, std::deque<TaskEventRow>{});
  }
  std::vector<InterventionAction> first = dispatchOne(ev);
  // The events that waited for this dispatch, in the order they came.
  for (;;) {
    TaskEventRow next;
    {
      std::lock_guard lock(busy_mu_);
      auto it = busy_.find(ev.TaskID);
      if (it->second.empty()) {
        busy_.erase(it);
        break;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
    }
    dispatchOne(next);
  }
  return first;
}

std::vector<InterventionAction> Loop::dispatchOne(const TaskEventRow& ev) {
  std::vector<std::shared_ptr<Plugin>> plugins;
  {
    std::shared_lock lock(plugins_mu_);
    plugins = plugins_;
  }
  std::vector<InterventionAction> done;
  Card card;
  try {
    // Plugins watch kanban cards only: the runs of a marketplace task are its claims, which
    // only the marketplace ends.
    if (m_.MarketplaceTask(ev.TaskID)) return done;
    card = m_.GetCard(ev.TaskID);
  } catch (const std::exception&) {
    return done;
  }
  for (const auto& p : plugins) {
    if (!subscribed(*p, ev.Kind)) continue;
    const std::string id = p->ID();
    PluginState state(m_, id, card.ID);
    InterventionCtx ctx{
        .PluginID = id, .Event = ev, .Card = card, .Spec = card.Spec, .State = &state};
    std::vector<InterventionAction> actions;
    try {
      actions = p->OnEvent(ctx);
    } catch (const std::exception& e) {
      log::ErrLinef("[intervention {}] on {} failed: {}", id, ev.Kind, e.what());
      continue;
    }
    for (const auto& a : actions) {
      try {
        apply(id, a);
        done.push_back(a);
      } catch (const std::exception& e) {
        log::ErrLinef("[intervention {}] apply {} failed: {}", id, a.Kind, e.what());
      }
    }
  }
  return done;
}

void Loop::apply(const std::string& plugin_id, const InterventionAction& a) {
  if (a.Target.empty()) throw Error("apply: action missing target");
  applyingScope scope;
  nlohmann::json audit{{"plugin", plugin_id}, {"kind", a.Kind}, {"reason", a.Reason}};
  if (!a.Body.empty()) {
    std::string excerpt(CutUTF8(a.Body, 200));
    if (excerpt.size() < a.Body.size()) excerpt += "\u2026";
    audit["body_excerpt"] = excerpt;
  }
  if (!a.ToCol.empty()) audit["to_column"] = a.ToCol;
  if (a.Extra.is_object()) {
    for (const auto& [k, v] : a.Extra.items()) audit[k] = v;
  }
  const std::string actor = "intervention:" + plugin_id;
  // The audit event follows whatever the action appended, on every way out.
  struct auditOnExit {
    Manager& m;
    const std::string& target;
    const std::string& actor;
    const nlohmann::json& audit;
    ~auditOnExit() {
      try {
        m.AppendEvent(target, "card.intervention_fired", actor, audit);
      } catch (const std::exception&) {
      }
    }
  } on_exit{m_, a.Target, actor, audit};

  if (a.Kind == "abort_run") {
    const std::string reason = "aborted by intervention " + plugin_id + ": " + a.Reason;
    std::vector<int64_t> ids;
    {
      store::sql::Tx tx = m_.DB().Begin();
      ids = abortActiveRuns(tx, a.Target, reason, m_.Now());
      tx.Commit();
    }
    try {
      m_.AppendEvent(a.Target, "task.run_aborted", "system",
                     nlohmann::json{{"plugin", plugin_id}, {"reason", a.Reason}});
    } catch (const std::exception&) {
    }
    // The runtime stops too, not only the row.
    m_.AbortRuntimes(a.Target, ids, reason);
    return;
  }
  if (a.Kind == "emit_event") {
    auto it = a.Extra.is_object() ? a.Extra.find("event_kind") : a.Extra.end();
    std::string kind;
    if (it != a.Extra.end() && it->is_string()) kind = it->get<std::string>();
    if (kind.empty()) throw Error("EmitEvent: event_kind required in Extra");
    m_.AppendEvent(a.Target, kind, actor, a.Extra);
    return;
  }
  if (a.Kind == "persist_state") {
    std::string key;
    int64_t delta = 0;
    if (a.Extra.is_object()) {
      auto k = a.Extra.find("key");
      if (k != a.Extra.end() && k->is_string()) key = k->get<std::string>();
      auto d = a.Extra.find("delta");
      if (d != a.Extra.end() && d->is_number_integer()) delta = d->get<int64_t>();
    }
    PluginState(m_, plugin_id, a.Target).Inc(key, delta);
    return;
  }
  if (a.Kind == "inject_comment") {
    m_.AddComment(AddCommentReq{.TaskID = a.Target, .Author = actor, .Body = a.Body});
    return;
  }
  if (a.Kind == "force_move_column") {
    if (a.ToCol.empty()) throw Error("ForceMoveColumn: to_col required");
    m_.MoveColumn(MoveColumnReq{.TaskID = a.Target,
                                .ToColumn = a.ToCol,
                                .Mover = "system",
                                .Reason = actor + ": " + a.Reason});
    return;
  }
  throw Errorf("apply: unknown action kind {}", Quote(a.Kind));
}

}  // namespace velk::kanban
