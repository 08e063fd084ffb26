// The intervention loop: plugins that watch every card event and step in when a worker drifts.
// A plugin only decides, returning actions (comment, move, abort the run, count, emit an event);
// the Loop carries them out and leaves a "card.intervention_fired" audit event for each. The
// four built-in plugins (scope drift, silent runs, token budget, personal data) come with
// RegisterBuiltins. Plugins keep per-card counters in interventions_state, which outlive
// restarts and runs.
//
// Dispatch runs on the thread that appended the event (install it as the Manager's event hook).
// At most one dispatch per card runs at a time in the process: an event of a card whose dispatch
// is under way waits and is dispatched after it, in order, by that same dispatch; only the
// events that the dispatch's own actions append pass the plugins by, so that no plugin sees its
// own effects and nothing loops. A failed action is logged and skipped; nothing a plugin or an
// action does reaches the operation that appended the event. Loop and plugins are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/kanban/kanban.h"

namespace velk::kanban {

// A plugin's counters on one card.
class PluginState {
 public:
  PluginState(Manager& m, std::string plugin_id, std::string task_id)
      : m_(m), plugin_(std::move(plugin_id)), task_(std::move(task_id)) {}
  // 0 when the counter has no row; throws "PluginState.Get: ..." on a database failure.
  int64_t Get(std::string_view key) const;
  // Adds delta and returns the new total; throws "PluginState.Inc: ..." on a failure.
  int64_t Inc(std::string_view key, int64_t delta) const;

 private:
  Manager& m_;
  std::string plugin_, task_;
};

struct InterventionCtx {
  std::string PluginID;
  TaskEventRow Event;
  kanban::Card Card;             // as loaded when the dispatch began
  std::optional<TaskSpec> Spec;  // the card's spec, absent when it has none
  PluginState* State = nullptr;
};

struct InterventionAction {
  std::string Kind;  // "abort_run", "emit_event", "persist_state", "inject_comment",
                     // "force_move_column"
  std::string Target, Body, ToCol, Reason;
  nlohmann::json Extra = nlohmann::json::object();
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string Description() const = 0;
  virtual std::string ID() const = 0;
  virtual std::vector<InterventionAction> OnEvent(const InterventionCtx& ctx) = 0;
  // Empty: every kind.
  virtual std::vector<std::string> SubscribedEvents() const = 0;
};

class Loop {
 public:
  explicit Loop(Manager& m) : m_(m) {}

  // "Register: nil plugin", "Register: plugin ID empty", "Register: plugin %q already
  // registered" (the first stays).
  void Register(std::shared_ptr<Plugin> p);
  // The built-ins, in order: scope drift (3 strikes), silent nudge, cost warner (80 %),
  // personal data. The first failure is thrown and the later ones are not registered.
  void RegisterBuiltins();
  // Plugin ids sorted by byte value.
  std::vector<std::string> IDs() const;

  // The actions carried out for this event, in order (empty when it waited for a dispatch under
  // way, passed by, or its card could not be loaded). Never throws.
  std::vector<InterventionAction> Dispatch(const TaskEventRow& ev);

 private:
  std::vector<InterventionAction> dispatchOne(const TaskEventRow& ev);
  void apply(const std::string& plugin_id, const InterventionAction& a);

  Manager& m_;
  mutable std::shared_mutex plugins_mu_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::mutex busy_mu_;
  std::map<std::string, std::deque<TaskEventRow>, std::less<>> busy_;  // cards being dispatched
};

std::unique_ptr<Loop> NewInterventionLoop(Manager& m);

}  // namespace velk::kanban
