#include "internal/kanban/runtime.h"

#include <set>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/kanban/intervention.h"
#include "internal/orchestrator/hermes.h"
#include "internal/orchestrator/orchestrator.h"

namespace velk::kanban {

Runtime::Runtime(const daemon::Services& s, Manager& m, std::shared_ptr<Outbound> out)
    : s_(s), m_(m), out_(std::move(out)), dog_(m) {}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  std::vector<std::jthread> runs;
  {
    std::lock_guard l(mu_);
    runs.swap(runs_);
  }
  for (auto& t : runs) t.request_stop();
  runs.clear();  // joins
}

bool Runtime::HasRunner() const {
  std::lock_guard l(mu_);
  return runner_ != nullptr;
}

bool Runtime::StartRun(const orchestrator::RunTaskReq& req, RunDone done) {
  std::lock_guard l(mu_);
  if (!runner_) return false;
  std::erase_if(runs_, [](const std::jthread& t) { return !t.joinable(); });
  runs_.emplace_back([runner = runner_, req, done = std::move(done)](std::stop_token stop) {
    try {
      orchestrator::RunTaskResult r = runner->RunTask(stop, req);
      done(&r, "");
    } catch (const std::exception& e) {
      done(nullptr, e.what());
    }
  });
  return true;
}

void Runtime::ObserveEvents(EventHook fn) {
  std::lock_guard l(mu_);
  observers_.push_back(std::move(fn));
}

std::vector<std::string> Runtime::PluginIDs() const {
  std::lock_guard l(mu_);
  return loop_ ? loop_->IDs() : std::vector<std::string>{};
}

void Runtime::onEvent(const TaskEventRow& row) {
  Loop* loop = nullptr;
  std::vector<EventHook> observers;
  {
    std::lock_guard l(mu_);
    loop = loop_.get();
    observers = observers_;
  }
  if (loop) loop->Dispatch(row);
  for (const auto& fn : observers) {
    try {
      fn(row);
    } catch (const std::exception& e) {
      log::Linef("[kanban] WARN: event observer on {} {}: {}", row.Kind, row.TaskID, e.what());
    }
  }
  if (row.Kind != "task.run_failed") return;
  std::string id = row.TaskID;
  if (s_.RunBlocking) {
    s_.RunBlocking([this, id] { fireReleasedCard(id); });
  } else {
    fireReleasedCard(id);
  }
}

void Runtime::Start() {
  std::vector<std::string> orphans;
  if (!s_.Identity.DID.empty()) {
    try {
      orphans = m_.RecoverOrphans(s_.Identity.DID);
      if (!orphans.empty()) {
        log::Linef("[kanban] recovered {} orphan run(s) from previous daemon", orphans.size());
      }
    } catch (const std::exception& e) {
      log::Linef("[kanban] RecoverOrphans error: {}", e.what());
    }
  }
  auto loop = NewInterventionLoop(m_);
  try {
    loop->RegisterBuiltins();
  } catch (const std::exception& e) {
    log::Linef("[kanban] register builtin plugins failed: {}", e.what());
    return;
  }
  const size_t plugins = loop->IDs().size();
  {
    std::lock_guard l(mu_);
    loop_ = std::move(loop);
    started_ = true;
  }
  m_.SetEventHook([this](const TaskEventRow& row) { onEvent(row); });
  // The cards of the runs closed above were freed before anyone listened: announce them now.
  std::set<std::string> freed(orphans.begin(), orphans.end());
  for (const auto& id : freed) fireReleasedCard(id);
  {
    std::lock_guard l(mu_);
    orphans_.assign(freed.begin(), freed.end());
  }
  auto registry = std::make_unique<orchestrator::Registry>();
  try {
    registry->Register(std::make_shared<orchestrator::hermes::Adapter>());
  } catch (const std::exception& e) {
    log::Linef("[orchestrator] register hermes failed: {}", e.what());
  }
  std::string ids;
  for (const auto& id : registry->IDs()) ids += (ids.empty() ? "" : " ") + id;
  auto workshop = std::make_unique<orchestrator::Workshop>(m_.DB());
  auto ops = orchestrator::NewManagerOps(m_);
  auto runner = std::make_shared<orchestrator::Runner>(*registry, *workshop, m_.DB(), *ops);
  m_.SetRunAborter([runner](const std::string& task, const std::vector<int64_t>& runs,
                            const std::string& reason) { runner->AbortRuns(task, runs, reason); });
  {
    std::lock_guard l(mu_);
    registry_ = std::move(registry);
    workshop_ = std::move(workshop);
    ops_ = std::move(ops);
    runner_ = std::move(runner);
  }
  log::Linef(
      "[kanban] runtime started: {} intervention plugin(s), watchdog + mention worker active; "
      "orchestrator: [{}]",
      plugins, ids);
}

void Runtime::fireReleasedCard(std::string_view card_id) {
  if (card_id.empty()) return;
  Card card;
  try {
    card = m_.GetCard(card_id);
  } catch (const std::exception&) {
    return;
  }
  std::string scope;
  try {
    scope = m_.GetBoard(card.BoardID).Scope;
  } catch (const std::exception&) {
  }
  if (scope.starts_with("org:") && scope.size() > 4) {
    std::optional<OrgRow> org;
    try {
      org = out_->Orgs->lookupOrgByRef(scope.substr(4));
    } catch (const std::exception&) {
    }
    if (org && !org->IsSelfManaged) {
      try {
        out_->Orgs->CallOrgCentral(scope.substr(4), "cards.release",
                                   {{"task_id", card.ID},
                                    {"to_column", "ready"},
                                    {"reason", "k168 watchdog reclaim \u2014 heartbeat stale"}});
      } catch (const std::exception&) {
      }
      return;
    }
  }
  if (card.ColumnKey != "ready" || !card.Claimant.empty()) return;
  out_->Broadcast->BroadcastCard("card.released", card, nullptr);
  out_->Watch->CardReleased(card);
  log::Linef("[watchdog] released card {}; broadcast + bus wake fired", Prefix(card.ID, 16));
}

void Runtime::announceOrphansAgain() {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    ids.swap(orphans_);
  }
  for (const auto& id : ids) fireReleasedCard(id);
}

void Runtime::sweep(const char* layer) {
  {
    std::lock_guard l(mu_);
    if (!started_) return;
  }
  const std::string_view name(layer);
  try {
    const int n = name == "L1"   ? dog_.sweepLeaseExpiry()
                  : name == "L2" ? dog_.sweepSilentRuns()
                                 : dog_.sweepStranded();
    if (n > 0) log::Linef("[watchdog {}] swept {} task(s)", layer, n);
  } catch (const std::exception& e) {
    log::Linef("[watchdog {}] sweep error: {}", layer, e.what());
  }
}

namespace {

struct runtimeHolder {
  std::mutex mu;
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<Runtime> get() {
    std::lock_guard l(mu);
    return rt;
  }
};

}  // namespace

void RegisterRuntime(daemon::Registrar& r, std::shared_ptr<Outbound> out) {
  auto holder = std::make_shared<runtimeHolder>();
  r.OnStart(daemon::Phase::kNameStore, [holder, out](daemon::Services& s) {
    auto* m = s.Find<Manager>();
    if (!m) return;
    auto rt = std::make_shared<Runtime>(s, *m, out);
    {
      std::lock_guard l(holder->mu);
      holder->rt = rt;
    }
    s.Provide(rt);
  });
  r.OnStart(daemon::Phase::kKanban, [holder](daemon::Services&) {
    if (auto rt = holder->get()) rt->Start();
  });
  r.OnStop([holder](daemon::Services&) {
    if (auto rt = holder->get()) rt->Stop();
  });
  r.Every(
      daemon::Phase::kKanban, "kanban-orphans", [] { return std::chrono::seconds(10); },
      [holder](daemon::Services&) {
        if (auto rt = holder->get()) rt->announceOrphansAgain();
      });
  struct layer {
    const char* name;
    int64_t Watchdog::*interval;
  };
  for (const layer& l : {layer{"L1", &Watchdog::L1IntervalMs}, layer{"L2", &Watchdog::L2IntervalMs},
                         layer{"L3", &Watchdog::L3IntervalMs}}) {
    r.Every(
        daemon::Phase::kKanban, std::string("watchdog-") + l.name,
        [holder, l]() -> std::chrono::nanoseconds {
          auto rt = holder->get();
          const int64_t ms = rt ? rt->Dog().*l.interval : 60000;
          return std::chrono::milliseconds(ms);
        },
        [holder, l](daemon::Services&) {
          if (auto rt = holder->get()) rt->sweep(l.name);
        });
  }
}

}  // namespace velk::kanban
