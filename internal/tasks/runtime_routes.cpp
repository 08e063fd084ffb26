// The task routes local agents use while they work: abandon and reopen, reclaim and reassign,
// links and the ready list, remembered permissions and agent sessions.
#include "internal/tasks/runtime_routes.h"

#include "internal/base/json.h"
#include "internal/daemon/http.h"
#include "internal/identity/identity.h"

namespace velk::tasks {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;

// A list member with no elements is written as null.
json listOrNull(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

std::optional<json> objectBody(const Request& q, Response& a, const char* message) {
  json j = velk::ParseJSONBody(q.Body);
  if (j.is_discarded() || !j.is_object()) {
    a.Error(400, j.is_discarded() && !q.Body.empty()
                     ? std::string(message)
                     : std::string(message) + (q.Body.empty() ? "" : ": not a JSON object"));
    return std::nullopt;
  }
  return j;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void RegisterRuntimeRoutes(daemon::Registrar& r, RuntimeRouteDeps deps) {
  auto d = std::make_shared<RuntimeRouteDeps>(std::move(deps));
  using Handler = std::function<void(TaskStore&, const Services&, const Request&, Response&)>;
  auto route = [&](const char* pattern, Handler h) {
    r.Route(pattern, [d, h](const Services& s, const Request& q, Response& a) {
      TaskStore* st = d->store();
      if (!st) return a.Error(503, "store not initialized");
      h(*st, s, q, a);
    });
  };
  route("POST /api/tasks/{id}/reclaim",
        [d](TaskStore& st, const Services& s, const Request& q, Response& a) {
          auto id = d->resolve(q, a);
          if (!id) return;
          if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
          json body = velk::ParseJSONBody(q.Body);
          const std::string reason = body.is_object() ? text(body, "reason") : "";
          TaskStore::Reclaimed r;
          try {
            r = st.ReclaimClaim(*id, s.Identity.DID, reason);
          } catch (const std::exception& e) {
            if (Is(e, ErrOnlyPublisher)) return a.Error(403, e.what());
            return d->writeError(a, *id, e);
          }
          d->announce(s, "created", r.task);
          if (d->moved) d->moved(s, "reclaimed", r.task);
          json out = json(ToJSON(r.task));
          out["deposit_refunded"] = r.refunded;
          a.JSON(200, out);
        });
  route("POST /api/tasks/{id}/reassign",
        [d](TaskStore& st, const Services& s, const Request& q, Response& a) {
          auto id = d->resolve(q, a);
          if (!id) return;
          json body = velk::ParseJSONBody(q.Body);
          if (body.is_discarded() || !body.is_object()) {
            return a.Error(400, std::string("bad json: ") +
                                    (q.Body.empty() ? "empty body" : "not a JSON object"));
          }
          const std::string to = text(body, "to");
          if (to.empty()) return a.Error(400, "field 'to' required");
          if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
          const bool first = daemon::BoolMember(body, "reclaim_first");
          Task t;
          try {
            t = st.Reassign(*id, s.Identity.DID, to, first);
          } catch (const std::exception& e) {
            if (Is(e, ErrOnlyPublisher)) return a.Error(403, e.what());
            return d->writeError(a, *id, e);
          }
          d->announce(s, "created", t);
          if (d->moved) d->moved(s, "reassigned", t);
          a.JSON(200, ToJSON(t));
        });

  route("POST /api/tasks/{id}/link",
        [d](TaskStore& st, const Services&, const Request& q, Response& a) {
          auto id = d->resolve(q, a);
          if (!id) return;
          auto body = objectBody(q, a, "bad json");
          if (!body) return;
          const std::string child = text(*body, "child_id");
          if (child.empty()) return a.Error(400, "child_id required");
          try {
            st.LinkTasks(*id, child);
          } catch (const std::exception& e) {
            return a.Error(400, e.what());
          }
          a.JSON(200, json{{"parent_id", *id}, {"child_id", child}});
        });
  route("POST /api/tasks/{id}/unlink",
        [d](TaskStore& st, const Services&, const Request& q, Response& a) {
          auto id = d->resolve(q, a);
          if (!id) return;
          auto body = objectBody(q, a, "bad json");
          if (!body) return;
          try {
            st.UnlinkTasks(*id, text(*body, "child_id"));
          } catch (const std::exception& e) {
            return a.Error(500, e.what());
          }
          a.JSON(200, json{{"unlinked", true}});
        });
  route("GET /api/tasks/{id}/links",
        [d](TaskStore& st, const Services&, const Request& q, Response& a) {
          auto id = d->resolve(q, a);
          if (!id) return;
          auto list = [&](auto fn) {
            try {
              return listOrNull(fn());
            } catch (const std::exception&) {
              return json(nullptr);
            }
          };
          a.JSON(200, json{{"task_id", *id},
                           {"parents", list([&] { return st.ParentIDs(*id); })},
                           {"children", list([&] { return st.ChildIDs(*id); })}});
        });
  route("GET /api/tasks/ready", [](TaskStore& st, const Services&, const Request&, Response& a) {
    try {
      auto ready = st.RecomputeReady();
      a.JSON(200, json{{"ready", listOrNull(ready)}, {"count", ready.size()}});
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  });

  route("POST /api/permission/record",
        [](TaskStore& st, const Services&, const Request& q, Response& a) {
          auto body = objectBody(q, a, "bad json");
          if (!body) return;
          const std::string peer = text(*body, "peer_did"), action = text(*body, "action"),
                            outcome = text(*body, "outcome");
          try {
            st.RecordPermission(peer, action, outcome);
          } catch (const std::exception& e) {
            return a.Error(400, e.what());
          }
          a.JSON(200, json{{"peer_did", peer}, {"action", action}, {"outcome", outcome}});
        });
  route("GET /api/permission/lookup",
        [](TaskStore& st, const Services&, const Request& q, Response& a) {
          const std::string peer = q.Query("peer_did").value_or("");
          const std::string action = q.Query("action").value_or("");
          if (peer.empty() || action.empty()) return a.Error(400, "peer_did and action required");
          std::optional<std::string> outcome;
          try {
            outcome = st.LookupPermission(peer, action);
          } catch (const std::exception& e) {
            return a.Error(500, e.what());
          }
          a.JSON(200, json{{"peer_did", peer},
                           {"action", action},
                           {"outcome", outcome.value_or("")},
                           {"found", outcome.has_value()}});
        });
  route("POST /api/agent_session",
        [](TaskStore& st, const Services& s, const Request& q, Response& a) {
          auto body = objectBody(q, a, "bad json");
          if (!body) return;
          const std::string task = text(*body, "task_id");
          std::string agent = text(*body, "agent_did");
          if (agent.empty()) agent = s.Identity.DID;
          auto it = body->find("state_json");
          // Kept as its JSON text; a session saved without one loads as null.
          const std::string state = it == body->end() ? "" : it->dump();
          try {
            st.SaveAgentSession(task, agent, state);
          } catch (const std::exception& e) {
            return a.Error(400, e.what());
          }
          a.JSON(200, json{{"task_id", task}, {"agent_did", agent}});
        });
  route("GET /api/agent_session",
        [](TaskStore& st, const Services& s, const Request& q, Response& a) {
          const std::string task = q.Query("task_id").value_or("");
          std::string agent = q.Query("agent_did").value_or("");
          if (agent.empty()) agent = s.Identity.DID;
          if (task.empty()) return a.Error(400, "task_id required");
          std::optional<std::string> state;
          try {
            state = st.LoadAgentSession(task, agent);
          } catch (const std::exception& e) {
            return a.Error(500, e.what());
          }
          json out{{"task_id", task}, {"agent_did", agent}, {"found", state.has_value()}};
          if (state) {
            json v = json::parse(*state, nullptr, false);
            out["state_json"] = v.is_discarded() ? json(nullptr) : v;
          }
          a.JSON(200, out);
        });

  r.Index({"POST", "/api/tasks/{id}/reclaim", "Take a claimed task back; deposit refunded", {}});
  r.Index({"POST", "/api/tasks/{id}/reassign", "Suggest a next claimant (to, reclaim_first)", {}});
  r.Index({"POST", "/api/tasks/{id}/link", "Link a child task (child_id)", {}});
  r.Index({"POST", "/api/tasks/{id}/unlink", "Remove a link (child_id)", {}});
  r.Index({"GET", "/api/tasks/{id}/links", "Parents and children of a task", {}});
  r.Index({"GET", "/api/tasks/ready", "Open tasks whose parents are all accepted", {}});
  r.Index({"POST", "/api/permission/record", "Remember a permission decision", {}});
  r.Index({"GET", "/api/permission/lookup", "Look up a remembered decision", {}});
  r.Index({"POST", "/api/agent_session", "Save an agent's state for a task", {}});
  r.Index({"GET", "/api/agent_session", "Load an agent's state for a task", {}});
}

}  // namespace velk::tasks
