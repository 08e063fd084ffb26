// The kanban runtime: what makes boards act by themselves once the node runs. At the last start
// phase it closes the runs a previous process left running, builds the intervention loop with
// its built-in plugins and installs the Manager's event hook, which hands every recorded event
// to the loop, then to the observers other features added, and turns every "task.run_failed"
// into the release path (fireReleasedCard) on the work pool. The three watchdog layers run on
// periodic tasks of their own.
//
// The Runtime is offered as a service from the first start phase (Services::Find<Runtime>()),
// so that features starting before it can add observers; its hook is live only from its own
// phase on, and events recorded before reach no one. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/daemon/feature.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/outbound.h"
#include "internal/kanban/watchdog.h"

namespace velk::orchestrator {
class Registry;
class Workshop;
class KanbanOps;
class Runner;
struct RunTaskReq;
struct RunTaskResult;
}  // namespace velk::orchestrator

namespace velk::kanban {

class Loop;

class Runtime {
 public:
  Runtime(const daemon::Services& s, Manager& m, std::shared_ptr<Outbound> out);
  ~Runtime();

  // startKanbanRuntime; called once by the feature at its phase.
  void Start();

  // Announces a card that is back in ready without a claimant: broadcasts "card.released" and
  // raises the released-card watch event. A card elsewhere, with a claimant or that cannot be
  // read is left alone. Never throws. Called by the hook for every "task.run_failed"; callers
  // that record a run failure themselves need not call it.
  void fireReleasedCard(std::string_view card_id);

  // Adds an observer of every recorded card event, called after the intervention loop on the
  // thread that recorded the event (a request, a sweep, the runner). It must be quick and must
  // not throw; it may record events itself. Add observers before the runtime's phase.
  void ObserveEvents(EventHook fn);

  Manager& Kanban() const { return m_; }

  // Runs a card through its adapter on a thread of its own and hands the outcome to done: the
  // result, or the error's text. False (done not called) when there is no runner: the runtime
  // has not started or could not build one. Runs still going when the daemon stops are stopped
  // and waited for (Stop).
  using RunDone =
      std::function<void(const orchestrator::RunTaskResult* result, const std::string& error)>;
  bool StartRun(const orchestrator::RunTaskReq& req, RunDone done);
  bool HasRunner() const;
  void Stop();
  Watchdog& Dog() { return dog_; }
  // The intervention plugins' IDs (empty before Start or when they could not be registered).
  std::vector<std::string> PluginIDs() const;

  // One sweep of a layer with its log lines ("L1", "L2", "L3").
  void sweep(const char* layer);
  // Announces once more the cards the start-up freed: at start the node may not have joined its
  // peers yet. Does nothing after the first call.
  void announceOrphansAgain();

 private:
  void onEvent(const TaskEventRow& row);

  const daemon::Services& s_;
  Manager& m_;
  std::shared_ptr<Outbound> out_;
  Watchdog dog_;
  mutable std::mutex mu_;
  std::unique_ptr<Loop> loop_;
  std::vector<EventHook> observers_;
  std::vector<std::string> orphans_;
  std::unique_ptr<orchestrator::Registry> registry_;
  std::unique_ptr<orchestrator::Workshop> workshop_;
  std::unique_ptr<orchestrator::KanbanOps> ops_;
  std::shared_ptr<orchestrator::Runner> runner_;
  std::vector<std::jthread> runs_;
  bool started_ = false;
};

// Registers the runtime: the service at the first phase, its start and the three watchdog
// layers at the kanban phase.
void RegisterRuntime(daemon::Registrar& r, std::shared_ptr<Outbound> out);

}  // namespace velk::kanban
