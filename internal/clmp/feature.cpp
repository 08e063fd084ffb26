#include "internal/clmp/feature.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/clmp/envelope.h"
#include "internal/clmp/intake.h"
#include "internal/clmp/repair.h"
#include "internal/identity/identity.h"
#include "internal/protocol/objects.h"
#include "internal/protocol/por.h"
#include "internal/store/store.h"
#include "internal/tasks/providers.h"
#include "internal/tasks/tasks.h"

namespace velk::clmp {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using protocol::ProtocolObject;

ordered_json objectList(const std::vector<ProtocolObject>& objects) {
  if (objects.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& o : objects) a.push_back(ordered_json(o));
  return a;
}

ordered_json lineList(const std::vector<std::string>& lines) {
  if (lines.empty()) return nullptr;
  return ordered_json(lines);
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "clmp"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) {
      RegisterContentRules();
      std::lock_guard lock(mu_);
      guard_ = std::make_unique<ReplayGuard>(s.Store);
    });

    r.AsyncRoute("POST /api/protocol/clmp",
                 [this](const Services& s, const Request& q, daemon::Reply done) {
                   handleCLMPEnvelope(s, q, std::move(done));
                 });
    r.Route("GET /api/repair/audit", [](const Services& s, const Request&, Response& a) {
      if (!s.Store) return a.Error(503, "store not initialized");
      std::vector<std::string> findings;
      try {
        findings = AuditConsistency(*s.Store);
      } catch (const std::exception& e) {
        return a.Error(500, std::string("audit failed: ") + e.what());
      }
      a.JSON(200, ordered_json{{"findings", lineList(findings)},
                               {"count", findings.size()},
                               {"ok", findings.empty()}});
    });
    r.Route("POST /api/repair/rebuild-projection",
            [](const Services& s, const Request& q, Response& a) {
              if (!s.Store) return a.Error(503, "store not initialized");
              // Only the exact word applies the changes: a dry run is the safe reading.
              const bool dry_run = q.Query("dry_run").value_or("") != "false";
              std::vector<std::string> changes;
              try {
                changes = RebuildProjectionFromPOR(*s.Store, dry_run);
              } catch (const std::exception& e) {
                return a.Error(500, std::string("rebuild failed: ") + e.what());
              }
              a.JSON(200, ordered_json{{"changes", lineList(changes)},
                                       {"count", changes.size()},
                                       {"dry_run", dry_run}});
            });
    r.Route("GET /api/query/lineage/{cid}", [](const Services& s, const Request& q, Response& a) {
      const std::string cid = q.PathValue("cid");
      if (cid.empty()) return a.Error(400, "cid required");
      auto objects = walk(s, cid);
      a.JSON(200, ordered_json{
                      {"root", cid}, {"objects", objectList(objects)}, {"count", objects.size()}});
    });
    r.Route("GET /api/query/lineage/task/{id}",
            [](const Services& s, const Request& q, Response& a) {
              const std::string id = q.PathValue("id");
              if (id.empty()) return a.Error(400, "task id required");
              std::vector<ProtocolObject> objects;
              if (s.Store) {
                try {
                  objects = protocol::ObjectStore(*s.Store).GetProtocolObjectsByTask(id);
                } catch (const std::exception& e) {
                  return a.Error(500, std::string("query by task failed: ") + e.what());
                }
              }
              std::string semantic;
              if (auto* ts = s.Find<tasks::TaskStore>()) {
                try {
                  if (auto t = ts->FindTask(id)) semantic = t->SemanticID;
                } catch (const std::exception&) {
                }
              }
              const size_t reached = semantic.empty() ? 0 : walk(s, semantic).size();
              a.JSON(200, ordered_json{{"task_id", id},
                                       {"objects", objectList(objects)},
                                       {"count", objects.size()},
                                       {"semantic_id", semantic},
                                       {"bfs_count", reached}});
            });
    r.Route("GET /api/query/lineage/semantic/{cid}",
            [](const Services& s, const Request& q, Response& a) {
              const std::string cid = q.PathValue("cid");
              if (cid.empty()) return a.Error(400, "semantic CID required");
              auto objects = walk(s, cid);
              std::map<std::string, size_t> by_type;
              for (const auto& o : objects) ++by_type[o.ObjType];
              a.JSON(200, ordered_json{{"semantic_id", cid},
                                       {"objects", objectList(objects)},
                                       {"count", objects.size()},
                                       {"by_type", by_type.empty() ? ordered_json::object()
                                                                   : ordered_json(by_type)}});
            });
    r.Route("GET /api/tasks/{id}/runtime", [](const Services& s, const Request& q, Response& a) {
      const std::string id = q.PathValue("id");
      if (id.empty()) return a.Error(400, "task id required");
      auto* ts = s.Find<tasks::TaskStore>();
      if (!ts) return a.Error(503, "store not initialized");
      std::optional<tasks::Task> t;
      try {
        t = ts->FindTask(id);
      } catch (const std::exception& e) {
        return a.Error(500, e.what());
      }
      if (!t) return a.Error(404, "task not found");
      // No blackboard phase until a brain keeps snapshots, and so nothing to contradict.
      a.JSON(200, ordered_json{{"task", tasks::ToJSON(*t)}, {"consistent", true}});
    });

    r.Index({"POST",
             "/api/protocol/clmp",
             "Apply one signed task-lifecycle envelope (create, negotiate, claim, invite, submit, "
             "accept, reject, dispute, cancel, abandon, reopen, supersede) sent by an agent with "
             "its own key. Tasks moved by envelopes stay on this node: no task gossip is sent for "
             "them.",
             {{.Name = "id", .Type = "string", .Required = true, .Description = "Envelope id"},
              {.Name = "type", .Type = "string", .Required = true, .Description = "Message type"},
              {.Name = "from", .Type = "string", .Required = true, .Description = "Sender DID"},
              {.Name = "payload", .Type = "object", .Required = false, .Description = "Payload"},
              {.Name = "sig", .Type = "string", .Required = true, .Description = "Hex signature"},
              {.Name = "ts", .Type = "integer", .Required = true, .Description = "Unix ms"},
              {.Name = "clock", .Type = "integer", .Required = true, .Description = "Lamport"}}});
    r.Index(
        {"GET", "/api/repair/audit", "Check the registry, tasks, splits and credits agree", {}});
    r.Index({"POST",
             "/api/repair/rebuild-projection",
             "Re-derive task titles from their specifications (dry run unless dry_run=false)",
             {}});
    r.Index({"GET", "/api/query/lineage/{cid}", "Protocol objects linked to a CID", {}});
    r.Index({"GET", "/api/query/lineage/task/{id}", "Protocol objects of a task", {}});
    r.Index(
        {"GET", "/api/query/lineage/semantic/{cid}", "Protocol objects of a specification", {}});
    r.Index({"GET", "/api/tasks/{id}/runtime", "A task beside its blackboard phase", {}});
  }

 private:
  static std::vector<ProtocolObject> walk(const Services& s, const std::string& cid) {
    if (!s.Store) return {};
    return protocol::ObjectStore(*s.Store).QueryLineageBFS(cid);
  }

  void handleCLMPEnvelope(const Services& s, const Request& q, daemon::Reply done) {
    auto answer = [done](Answer a) {
      Response r;
      if (a.Status == 200) {
        r.JSON(200, a.Body);
      } else {
        r.Error(a.Status, a.Message);
      }
      done(std::move(r));
    };
    auto* ts = s.Find<tasks::TaskStore>();
    auto* reg = s.Find<protocol::POR>();
    ReplayGuard* guard;
    {
      std::lock_guard lock(mu_);
      guard = guard_.get();
    }
    if (!ts || !reg || !guard) {
      return answer(Answer{.Status = 503, .Body = {}, .Message = "task store not initialized"});
    }
    const Services* sp = &s;
    IntakeDeps deps{.Tasks = ts,
                    .Registry = reg,
                    .Guard = guard,
                    .Brain = s.Find<Boards>(),
                    .NodeDID = s.Identity.DID,
                    .Background = {},
                    .EnsureEvidence = [sp](const std::string& id, std::function<void()> then) {
                      // The task routes' own step; without them there is nothing to pull.
                      auto* ev = sp->Find<tasks::AcceptEvidence>();
                      if (!ev) return then();
                      ev->EnsureEvidenceForAccept(id, std::move(then));
                    }};
    if (s.RunBlocking) deps.Background = s.RunBlocking;
    Intake(std::move(deps)).Handle(q.Body, answer);
  }

  std::mutex mu_;
  std::unique_ptr<ReplayGuard> guard_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::clmp
