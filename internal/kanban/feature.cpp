#include "internal/kanban/feature.h"

#include <chrono>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/kanban/card_sync.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/routes.h"
#include "internal/kanban/runtime.h"
#include "internal/store/store.h"
#include "internal/tasks/events.h"

namespace velk::kanban {
namespace {

using daemon::Phase;
using daemon::Services;

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "kanban"; }

  void Register(daemon::Registrar& r) override {
    routes_.Register(r);
    RegisterDiagnostics(r);
    r.ErrorStatus(ErrNotFound, 404);
    r.ErrorStatus(ErrAlreadyExists, 409);
    r.ErrorStatus(ErrPermissionDenied, 403);
    r.ErrorStatus(ErrPeerQuarantined, 403);
    r.ErrorStatus(ErrWIPLimitReached, 429);
    r.ErrorStatus(ErrCardDone, 409);
    // The first phase, before any gossip runs, so that no task the node hears of while it
    // starts is left out of step (rows from before the start the migration put in step).
    // Mentions settle on a 30-second tick, one batch of 50 at a time.
    r.Every(
        Phase::kKanban, "mention-worker", [] { return std::chrono::seconds(30); },
        [](Services& s) {
          auto* m = s.Find<Manager>();
          if (!m) return;
          try {
            MentionWorker(*m, 50).RunOnce();
          } catch (const std::exception& e) {
            log::Linef("[mention-worker] tick error: {}", e.what());
          }
        });
    r.OnStart(Phase::kNameStore, [this](Services& s) {
      if (!s.Store) return;
      auto m = std::make_shared<Manager>(s.Store->DB());
      s.Provide(m);
      // Whoever carries cards between nodes or wakes agents swaps these in at a later phase.
      s.Provide(out_);
      s.Observe<tasks::TaskMoved>("kanban", [m](const tasks::TaskMoved& e) {
        try {
          m->FollowTaskState(e.Task.ID, e.Task.State);
        } catch (const std::exception& ex) {
          log::Linef("[kanban] WARN: column of task {} after {}: {}", Prefix(e.Task.ID, 8),
                     e.Action, ex.what());
        }
      });
    });
    // After the Manager is made: the card messages take its place as broadcaster.
    RegisterCardSync(r, out_);
    RegisterRuntime(r, out_);
  }

 private:
  std::shared_ptr<Outbound> out_ = std::make_shared<Outbound>();
  Routes routes_{out_};
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::kanban
