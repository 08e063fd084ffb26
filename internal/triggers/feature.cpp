#include "internal/triggers/feature.h"

#include <sodium.h>

#include <mutex>

#include "internal/ans/events.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/kanban/runtime.h"
#include "internal/messages/events.h"
#include "internal/messages/seal.h"
#include "internal/store/store.h"
#include "internal/tasks/events.h"
#include "internal/triggers/api.h"
#include "internal/triggers/kanban_hooks.h"
#include "internal/triggers/kanban_port.h"
#include "internal/triggers/probe.h"
#include "internal/triggers/publish.h"
#include "internal/triggers/service.h"

namespace velk::triggers {
namespace {

const std::pair<const char*, std::chrono::seconds> kTimers[] = {
    {"tick.1min", std::chrono::seconds(60)}, {"tick.5min", std::chrono::seconds(300)}};

using daemon::Reply;
using daemon::Request;
using daemon::Response;
using daemon::Services;

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "triggers"; }

  void Register(daemon::Registrar& r) override {
    // Observers begin early, so that the own card stored at start is seen.
    r.OnStart(daemon::Phase::kNameStore, [this](Services& s) { observe(s); });
    // Card events from the card routes and card messages wake bindings; installed before any
    // route is served, as the routes read it without a lock.
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) {
      if (auto* out = s.Find<kanban::Outbound>()) {
        out->Watch = std::make_shared<CardWatchEvents>([this](WatchEvent e) { publish(e); });
      }
    });
    r.OnStart(daemon::Phase::kTrigger, [this](Services& s) { start(s); });
    r.OnStop([this](Services&) {
      if (auto svc = service()) svc->Stop();
    });

    auto plain = [this](void (*h)(Service*, const Request&, Response&)) {
      return
          [this, h](const Services&, const Request& q, Response& a) { h(service().get(), q, a); };
    };
    // Routes that may wait on a runtime or on running wake-ups leave the HTTP threads free.
    auto slow = [this](void (*h)(Service*, const Request&, Response&)) {
      return [this, h](const Services& s, const Request& q, Reply done) {
        auto svc = service();
        auto run = [svc, h, q, done] {
          Response a;
          try {
            h(svc.get(), q, a);
          } catch (const daemon::HTTPError& e) {
            a = Response{};
            a.Error(e.Status(), e.Body());
          } catch (const std::exception& e) {
            a = Response{};
            a.Error(500, e.what());
          }
          done(std::move(a));
        };
        if (s.RunBlocking) return s.RunBlocking(run);
        run();
      };
    };
    r.Route("GET /api/trigger/status", plain(handleTriggerStatus));
    r.AsyncRoute("POST /api/trigger/enable", slow(handleTriggerEnable));
    r.AsyncRoute("POST /api/trigger/disable", slow(handleTriggerDisable));
    r.Route("POST /api/trigger/bindings", [this](const Services& s, const Request& q, Response& a) {
      handleTriggerBindCreateAs(service().get(), q, a, isRoot(s, q));
    });
    // Probes may take a while; they run off the HTTP threads.
    r.AsyncRoute("POST /api/trigger/scan", [](const Services& s, const Request& q, Reply done) {
      ProbeCaller who{.Root = isRoot(s, q)};
      auto run = [q, done, who] {
        Response a;
        try {
          handleTriggerScan(q, a, who);
        } catch (const std::exception& e) {
          a = Response{};
          a.Error(500, e.what());
        }
        done(std::move(a));
      };
      if (s.RunBlocking) return s.RunBlocking(run);
      run();
    });
    r.AsyncRoute("POST /api/trigger/autobind",
                 [this](const Services& s, const Request& q, Reply done) {
                   ProbeCaller who{.Root = isRoot(s, q)};
                   auto svc = service();
                   std::string did = s.Identity.DID, name = ownName();
                   auto run = [svc, q, done, who, did, name] {
                     Response a;
                     try {
                       handleTriggerAutobind(svc.get(), q, a, who, did, name);
                     } catch (const std::exception& e) {
                       a = Response{};
                       a.Error(500, e.what());
                     }
                     done(std::move(a));
                   };
                   if (s.RunBlocking) return s.RunBlocking(run);
                   run();
                 });
    // Timer events wake bindings on a schedule; the key names the tick's second.
    for (const auto& [cls, every] : kTimers) {
      std::string c = cls;
      auto interval = every;
      r.Every(
          daemon::Phase::kTrigger, c, [interval] { return interval; },
          [this, c](Services&) { publish(TimerEvent(c, NowUnix())); });
    }
    r.Route("GET /api/trigger/bindings", plain(handleTriggerBindList));
    r.Route("DELETE /api/trigger/bindings/{name}", plain(handleTriggerBindDelete));
    r.Route("POST /api/trigger/bindings/{name}/confirm", plain(handleTriggerBindConfirm));
    r.AsyncRoute("POST /api/trigger/bindings/{name}/health", slow(handleTriggerBindHealth));
    r.Route("POST /api/trigger/bindings/{name}/session-end",
            [this](const Services&, const Request& q, Response& a) {
              handleTriggerBindSessionEnd(service().get(), kanban().get(), q, a);
            });
    r.Route("POST /api/trigger/dry-run", plain(handleTriggerDryRun));
    r.Route("POST /api/trigger/explain", plain(handleTriggerExplain));
    r.Route("GET /api/trigger/history", plain(handleTriggerHistory));
    r.Index({"GET", "/api/trigger/status", "Trigger service state and bindings", {}});
    r.Index({"POST", "/api/trigger/bindings", "Register a local agent runtime to wake", {}});
    r.Index({"POST", "/api/trigger/scan", "Probe local endpoints for wake-up protocols", {}});
    r.Index({"POST", "/api/trigger/autobind", "Probe, pick and bind a local runtime", {}});
    r.Index({"POST", "/api/trigger/dry-run", "What each binding would decide for an event", {}});
    r.Index({"GET",
             "/api/trigger/history",
             "Wake-up history (binding, class, outcome, since, "
             "limit)",
             {}});
  }

 private:
  // Whether the request carries the node's root token (not a scoped one).
  static bool isRoot(const Services& s, const Request& q) {
    std::string auth = q.Get("Authorization");
    if (!auth.starts_with("Bearer ")) return false;
    std::string tok(TrimSpace(auth.substr(7)));
    std::string root;
    if (const char* env = std::getenv("VELMORA_API_TOKEN"); env && *env) {
      root = env;
    } else {
      try {
        if (auto data = fs::ReadFile(fs::Join(s.DataDir, "api_token"))) {
          root = std::string(TrimSpace(*data));
        }
      } catch (const std::exception&) {
      }
    }
    if (root.size() < 16 || tok.size() != root.size()) return false;
    return sodium_memcmp(tok.data(), root.data(), tok.size()) == 0;
  }

  std::string ownName() const {
    std::lock_guard lock(mu_);
    return own_card_ ? own_card_->Name : "";
  }

  std::shared_ptr<Service> service() const {
    std::lock_guard lock(mu_);
    return svc_;
  }

  std::shared_ptr<KanbanPort> kanban() const {
    std::lock_guard lock(mu_);
    return kanban_;
  }

  void publish(WatchEvent e) {
    if (auto svc = service()) svc->Events().Publish(std::move(e));
  }

  LocalProfile profileOf(const std::string& did) const {
    LocalProfile p{.AgentDID = did};
    std::lock_guard lock(mu_);
    if (own_card_) {
      p.SkillTags = own_card_->Skills;
      p.ADPTags = own_card_->Skills;
      if (!own_card_->Name.empty()) p.Aliases.push_back(own_card_->Name);
    }
    for (auto& id : boards_.TaskIDs()) p.ActiveBoards.push_back(std::move(id));
    return p;
  }

  void observe(Services& s) {
    const Services* sp = &s;
    s.Observe<ans::CardChanged>("trigger", [this, sp](const ans::CardChanged& e) {
      const std::string& did = sp->Identity.DID;
      if (did.empty() || (e.Card.DID != did && e.Card.ID != "agent://" + did)) return;
      std::lock_guard lock(mu_);
      if (e.Action == "revoked") {
        own_card_.reset();
      } else {
        own_card_ = e.Card;
      }
    });
    s.Observe<messages::DMReceived>("trigger", [this, sp](const messages::DMReceived& e) {
      if (!service()) return;
      const auto& m = e.Message;
      DMFacts f{.ID = m.ID, .FromDID = m.FromDID, .Ciphertext = m.Ciphertext, .Algo = m.Algo};
      if (!(m.Algo.empty() || m.Algo == "plain")) {
        auto opened = messages::decryptMessages(sp->Identity, {m});
        if (!opened.empty() && opened[0].contains("plaintext") &&
            opened[0]["plaintext"].is_string()) {
          f.Plaintext = opened[0]["plaintext"].get<std::string>();
        }
      }
      publish(DMReceivedEvent(f));
    });
    s.Observe<tasks::TaskMoved>("trigger", [this, sp](const tasks::TaskMoved& e) {
      if (!service()) return;
      const std::string& self = sp->Identity.DID;
      const bool others = e.Task.Publisher != self;
      if (e.Action == "created") {
        if (!e.FromPeer || others) publish(TaskCreatedEvent(e.Task));
      } else if (e.Action == "claimed" && e.Collaborative && !e.FromPeer) {
        publish(CollabOpportunityEvent(e.Task));
      } else if (e.FromPeer && others) {
        publish(TaskUpdatedEvent(e.Task, e.Action));
      }
    });
  }

  void start(Services& s) {
    if (!s.Store) {
      log::Line("[trigger] no database: the trigger service is not built");
      return;
    }
    const std::string did = s.Identity.DID;
    ServiceOptions opts;
    opts.HistoryRetention = std::chrono::hours(24) * s.Config.Limits.TriggerHistoryDays;
    auto svc = std::make_shared<Service>(
        TriggerStore(s.Store->DB()), std::make_shared<Bus>(kMainQueueSize),
        [this, did] { return profileOf(did); }, opts);
    // The kanban side, when the daemon has one, gates card wake-ups and records exec runs.
    std::shared_ptr<KanbanPort> port;
    if (auto* rt = s.Find<kanban::Runtime>()) {
      std::shared_ptr<kanban::Outbound> out;
      if (auto* o = s.Find<kanban::Outbound>()) {
        out = std::shared_ptr<kanban::Outbound>(o, [](kanban::Outbound*) {});  // the daemon's
      }
      port = std::make_shared<ManagerPort>(rt->Kanban(), out, did);
      auto gate = std::make_shared<ClaimGate>(port, did);
      auto runs = std::make_shared<RunHooks>(port, did);
      svc->SetClaimGate([gate](const std::string& b, const std::optional<ClaimFilter>& f,
                               const WatchEvent& e) { return gate->Allow(b, f, e); });
      RunHook h = runs->Hook();
      svc->SetRunHook(
          RunHook{.StartRun = [runs, h](const std::string& t,
                                        const std::string& c) { return h.StartRun(t, c); },
                  .HeartbeatRun = [runs, h](int64_t id) { h.HeartbeatRun(id); },
                  .EndRun = [runs, h](int64_t id, const std::string& st,
                                      const std::string& err) { h.EndRun(id, st, err); }});
    }
    {
      std::lock_guard lock(mu_);
      svc_ = svc;
      kanban_ = port;
    }
    try {
      svc->Start();
      log::Line("[trigger] watcher service started");
      log::Linef("[trigger] K169 timer events online: {}, {}", kTimers[0].first, kTimers[1].first);
    } catch (const std::exception& e) {
      log::Linef("[trigger] start failed: {}", e.what());
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<KanbanPort> kanban_;
  std::optional<ans::AgentCard> own_card_;
  BlackboardList boards_;  // the brain's blackboards; none in this build
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::triggers
