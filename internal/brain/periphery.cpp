#include "internal/brain/periphery.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "internal/base/log.h"
#include "internal/brain/compiler.h"
#include "internal/brain/curator.h"
#include "internal/brain/feature.h"
#include "internal/clmp/intake.h"
#include "internal/protocol/routes.h"
#include "internal/store/store.h"

namespace velk::brain {
namespace {

using namespace std::chrono_literals;

class sedimenter : public protocol::Sedimenter {
 public:
  explicit sedimenter(std::shared_ptr<Manager> mgr) : mgr_(std::move(mgr)) {}
  std::optional<protocol::ets::Template> Sediment(const std::string& task_id) override {
    auto b = mgr_->Get(task_id);
    if (!b) return std::nullopt;
    return brain::Sediment(*b);
  }

 private:
  std::shared_ptr<Manager> mgr_;
};

class boards : public clmp::Boards {
 public:
  boards(std::shared_ptr<Manager> mgr, PeripheryHooks hooks)
      : mgr_(std::move(mgr)), hooks_(std::move(hooks)) {}

  std::optional<size_t> CompileBlackboard(const clmp::BoardPlan& plan) override {
    auto b =
        Compile(plan.TaskID, plan.NodeDID, plan.NodeDID, plan.Contract ? &*plan.Contract : nullptr,
                plan.Template ? &*plan.Template : nullptr);
    for (const auto& did : {plan.Publisher, plan.Claimant}) {
      if (did.empty()) continue;
      try {
        b->Join(did);
      } catch (const std::exception&) {
      }
    }
    if (!plan.Claimant.empty()) {
      for (const auto& seat : b->GetSeats()) {
        if (seat.State != "open") continue;
        b->AssignSeat(seat.ID, plan.Claimant);
        break;
      }
    }
    for (const auto& id : plan.InvitedSeats) addInvited(*b, id);
    const size_t seats = b->GetSeats().size();
    std::shared_ptr<Blackboard> live = mgr_->Get(plan.TaskID);
    if (live) {
      // The live board keeps its members, units and seats; what the documents add joins them.
      live->MergeSnapshot(b->FullSnapshot());
      for (auto& seat : b->GetSeats()) {
        try {
          live->AddCompiledSeat(std::move(seat));
        } catch (const std::exception&) {
        }
      }
    } else {
      mgr_->Register(plan.TaskID, b);
      live = b;
    }
    if (hooks_.Persist) hooks_.Persist(*live);
    if (hooks_.Subscribe) hooks_.Subscribe(plan.TaskID);
    return seats;
  }

  void AddInvitedSeat(const std::string& task_id, const std::string& seat_id) override {
    auto b = mgr_->Get(task_id);
    if (b) addInvited(*b, seat_id);
  }

  void Archive(const std::string& task_id) override {
    try {
      mgr_->Archive(task_id);
    } catch (const std::exception&) {
      // A task whose board is gone has nothing to archive.
    }
  }

 private:
  static void addInvited(Blackboard& b, const std::string& id) {
    try {
      b.AddCompiledSeat(Seat{.ID = id, .Role = "invited", .State = "open", .Source = "runtime"});
    } catch (const std::exception&) {
      // The agent already has its seat.
    }
  }

  std::shared_ptr<Manager> mgr_;
  PeripheryHooks hooks_;
};

int positiveQuery(const daemon::Request& q, std::string_view name, int def) {
  auto v = q.Query(name);
  if (!v || v->empty() || v->size() > 9) return def;
  int n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return def;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : def;
}

constexpr int64_t kSweepSpacingSec = 604800;  // 7 days
constexpr int64_t kQuietSec = 2 * 3600;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class curatorFeature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "curator"; }

  void Register(daemon::Registrar& r) override {
    r.Route("POST /api/curator/run",
            [](const daemon::Services& s, const daemon::Request& q, daemon::Response& a) {
              if (!s.Store) return a.Error(500, "store not initialized");
              const int min = positiveQuery(q, "min_cluster_size", curator::kDefaultMinClusterSize);
              const int max = positiveQuery(q, "max_clusters", curator::kDefaultMaxClusters);
              try {
                a.JSON(200, curator::ToJSON(curator::Run(*s.Store, min, max)));
              } catch (const std::exception& e) {
                a.Error(500, e.what());
              }
            });
    r.Index({"POST",
             "/api/curator/run",
             "Fold near-duplicate conclusions into umbrellas (min_cluster_size, max_clusters)",
             {}});
    r.Every(
        daemon::Phase::kFeatures, "curator", [] { return std::chrono::nanoseconds(3600s); },
        [this](daemon::Services& s) { tick(s); });
  }

 private:
  void tick(daemon::Services& s) {
    if (!s.Store) return;
    const int64_t now = nowSec();
    const int64_t last = lastSweep_.load();
    if (last != 0 && now - last < kSweepSpacingSec) return;
    try {
      std::shared_lock l(s.Store->Mutex());
      auto row = s.Store->DB().QueryRow("SELECT COUNT(*) FROM task_events WHERE created_at >= ?",
                                        now - kQuietSec);
      if (!row || row->Int(0) > 0) return;  // the node is busy with tasks
    } catch (const std::exception&) {
      return;
    }
    try {
      auto rep =
          curator::Run(*s.Store, curator::kDefaultMinClusterSize, curator::kDefaultMaxClusters);
      lastSweep_ = now;
      log::Linef("[curator] {} clusters → {} umbrellas ({} archived)", rep.ClustersFound,
                 rep.UmbrellasCreated, rep.MembersArchived);
    } catch (const std::exception& e) {
      log::Linef("[curator] sweep err: {}", e.what());
    }
  }

  std::atomic<int64_t> lastSweep_{0};
};

}  // namespace

void ProvideBoardServices(daemon::Services& s, std::shared_ptr<Manager> mgr, PeripheryHooks hooks) {
  s.Provide<protocol::Sedimenter>(std::make_shared<sedimenter>(mgr));
  s.Provide<clmp::Boards>(std::make_shared<boards>(std::move(mgr), std::move(hooks)));
}

std::unique_ptr<daemon::Feature> NewCuratorFeature() { return std::make_unique<curatorFeature>(); }

}  // namespace velk::brain
