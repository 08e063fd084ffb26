#include "internal/triggers/api.h"

#include <charconv>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace velk::triggers {

using daemon::HTTPError;
using daemon::Request;
using daemon::Response;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kNoService = "trigger not initialized";

json objectBody(const Request& q) {
  json j = q.JSON();
  if (!j.is_object()) throw HTTPError(400, "bad json: the body must be a JSON object");
  return j;
}

std::string text(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw HTTPError(400, std::string("bad json: ") + k + " must be a string");
  return it->get<std::string>();
}

bool flag(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw HTTPError(400, std::string("bad json: ") + k + " must be a boolean");
  return it->get<bool>();
}

std::optional<json> object(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw HTTPError(400, std::string("bad json: ") + k + " must be an object");
  return *it;
}

ojson bindingList(const std::vector<AgentSelfBinding>& list) {
  if (list.empty()) return nullptr;
  ojson out = ojson::array();
  for (const auto& b : list) out.push_back(ToJSON(b, false));
  return out;
}

}  // namespace

Urgency DefaultUrgency(const std::string& c) {
  static const std::map<std::string, Urgency> kByClass = {
      {"dm.received", Urgency::kLow},
      {"task.created", Urgency::kLow},
      {"task.updated", Urgency::kLow},
      {"collab.opportunity", Urgency::kMedium},
      {"bb.unit.posted", Urgency::kLow},
      {"bb.vote.requested", Urgency::kMedium},
      {"bb.deliberation.completed", Urgency::kHigh},
      {"bb.seat.opened", Urgency::kMedium},
      {"task.collab.settlement", Urgency::kLow},
      {"bb.seat.assigned_self", Urgency::kHigh},
      {"bb.invitation", Urgency::kLow},
      {"card.created", Urgency::kMedium},
      {"card.assigned", Urgency::kHigh},
      {"card.handoff", Urgency::kHigh},
      {"card.checkpoint", Urgency::kLow},
      {"card.review_ready", Urgency::kHigh},
      {"card.done", Urgency::kLow},
      {"card.submit_rejected", Urgency::kHigh},
      // Classes that nothing publishes.
      {"room.invitation", Urgency::kHigh},
      {"task.invitation", Urgency::kHigh},
      {"task.matched_adp", Urgency::kHigh},
      {"task.collab.opened", Urgency::kHigh},
      {"bb.stalled", Urgency::kMedium},
      {"room.mention", Urgency::kMedium},
      {"dm.received.unknown", Urgency::kMedium},
  };
  auto it = kByClass.find(c);
  return it == kByClass.end() ? Urgency::kLow : it->second;
}

WatchEvent DryRunToEvent(const json& req) {
  WatchEvent e{.Class = text(req, "class"),
               .PeerDID = text(req, "peer_did"),
               .TaskID = text(req, "task_id"),
               .RoomID = text(req, "room_id"),
               .Title = text(req, "title"),
               .Snippet = text(req, "snippet"),
               .Direct = flag(req, "direct"),
               .MentionsSelf = flag(req, "mentions_self")};
  if (auto it = req.find("tags"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) throw HTTPError(400, "bad json: tags must be an array of strings");
    for (const auto& t : *it) {
      if (!t.is_string()) throw HTTPError(400, "bad json: tags must be an array of strings");
      e.Tags.push_back(t.get<std::string>());
    }
  }
  if (auto it = req.find("meta"); it != req.end() && !it->is_null()) {
    if (!it->is_object()) throw HTTPError(400, "bad json: meta must be an object of strings");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) throw HTTPError(400, "bad json: meta must be an object of strings");
    }
  }
  e.Level = DefaultUrgency(e.Class);
  if (e.Class == "card.created" && e.Direct) e.Level = Urgency::kHigh;
  std::string u = ToLower(text(req, "urgency"));
  if (u == "low") e.Level = Urgency::kLow;
  if (u == "medium") e.Level = Urgency::kMedium;
  if (u == "high") e.Level = Urgency::kHigh;
  return e;
}

void handleTriggerStatus(Service* s, const Request&, Response& a) {
  if (!s) {
    a.JSON(200, ojson{{"enabled", false},
                      {"binding_count", 0},
                      {"bindings", ojson::array()},
                      {"dropped_events", 0}});
    return;
  }
  std::vector<AgentSelfBinding> list;
  try {
    list = s->ListBindings();
  } catch (const std::exception&) {
    // counted as none
  }
  a.JSON(200, ojson{{"enabled", s->IsEnabled()},
                    {"binding_count", list.size()},
                    {"bindings", bindingList(list)},
                    {"dropped_events", s->Events().Dropped()}});
}

void handleTriggerEnable(Service* s, const Request&, Response& a) {
  if (!s) return a.Error(503, kNoService);
  try {
    s->Start();
  } catch (const std::exception& e) {
    return a.Error(500, e.what());
  }
  a.JSON(200, ojson{{"enabled", true}});
}

void handleTriggerDisable(Service* s, const Request&, Response& a) {
  if (!s) return a.Error(503, kNoService);
  s->Stop();
  a.JSON(200, ojson{{"enabled", false}});
}

void handleTriggerBindCreate(Service* s, const Request& q, Response& a) {
  handleTriggerBindCreateAs(s, q, a, /*root=*/true);
}

void handleTriggerBindCreateAs(Service* s, const Request& q, Response& a, bool root) {
  if (!s) return a.Error(503, kNoService);
  json body = objectBody(q);
  BindingRequest req{.Name = text(body, "name"),
                     .Backend = text(body, "backend"),
                     .Endpoint = text(body, "endpoint"),
                     .Token = text(body, "token"),
                     .AgentDID = text(body, "agent_did"),
                     .AgentName = text(body, "agent_name"),
                     .Role = text(body, "role"),
                     .Capabilities = object(body, "capabilities"),
                     .Policy = object(body, "policy"),
                     .Config = object(body, "config")};
  if (req.Name.empty() || req.Backend.empty()) {
    return a.Error(400, "name and backend are required");
  }
  // A shell binding runs code on this machine: only the root token creates or replaces one.
  if (!root) {
    bool replaces_exec = false;
    try {
      replaces_exec = s->GetBinding(req.Name).Backend == "exec";
    } catch (const std::exception&) {
    }
    if (req.Backend == "exec" || replaces_exec) {
      return a.Error(403, "admin (root) token required for exec bindings");
    }
  }
  AgentSelfBinding b;
  try {
    b = s->AddBinding(req);
  } catch (const std::exception& e) {
    return a.Error(400, e.what());
  }
  // The runtime token stays with the daemon; the new session token goes to the caller once.
  b.Token.clear();
  a.JSON(200, ToJSON(b, true));
}

void handleTriggerBindList(Service* s, const Request&, Response& a) {
  if (!s) return a.JSON(200, ojson::array());
  std::vector<AgentSelfBinding> list;
  try {
    list = s->ListBindings();
  } catch (const std::exception& e) {
    return a.Error(500, e.what());
  }
  a.JSON(200, bindingList(list));
}

void handleTriggerBindDelete(Service* s, const Request& q, Response& a) {
  if (!s) return a.Error(503, kNoService);
  std::string name = q.PathValue("name");
  if (name.empty()) return a.Error(400, "name required");
  try {
    s->RemoveBinding(name);
  } catch (const std::exception& e) {
    if (Is(e, ErrBindingNotFound)) return a.Error(404, "binding not found: " + name);
    return a.Error(500, e.what());
  }
  a.JSON(200, ojson{{"deleted", name}});
}

void handleTriggerBindConfirm(Service* s, const Request& q, Response& a) {
  if (!s) return a.Error(503, kNoService);
  json body = objectBody(q);
  std::string token = text(body, "session_token"), runtime = text(body, "runtime_id"),
              fp = text(body, "fingerprint");
  std::string name = q.PathValue("name");
  try {
    s->ConfirmSession(name, runtime, fp, token);
    a.JSON(200, ToJSON(s->GetBinding(name), false));
  } catch (const std::exception& e) {
    a.Error(401, e.what());
  }
}

void handleTriggerBindHealth(Service* s, const Request& q, Response& a) {
  if (!s) return a.Error(503, kNoService);
  std::string name = q.PathValue("name");
  try {
    s->HealthCheck(name, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  } catch (const std::exception& e) {
    return a.JSON(200, ojson{{"binding", name}, {"healthy", false}, {"error", e.what()}});
  }
  a.JSON(200, ojson{{"binding", name}, {"healthy", true}});
}

void handleTriggerDryRun(Service* s, const Request& q, Response& a) {
  if (!s) return a.Error(503, kNoService);
  WatchEvent e = DryRunToEvent(objectBody(q));
  ojson out = ojson::array();
  for (const auto& r : s->DryRun(std::move(e))) out.push_back(ToJSON(r));
  a.JSON(200, out);
}

void handleTriggerExplain(Service* s, const Request& q, Response& a) {
  if (!s) return a.Error(503, kNoService);
  std::string body;
  try {
    body = q.BodyText();
  } catch (const std::exception& e) {
    return a.Error(400, std::string("read body: ") + e.what());
  }
  json j = json::parse(body, nullptr, false);
  json ev;
  if (j.is_object() && j.contains("event") && !j["event"].is_null()) {
    ev = j["event"];
  } else {
    try {
      ev = json::parse(body);
    } catch (const std::exception& e) {
      return a.Error(400, std::string("bad json: ") + e.what());
    }
  }
  if (!ev.is_object()) return a.Error(400, "bad json: the event must be a JSON object");
  a.JSON(200, ToJSON(s->Explain(DryRunToEvent(ev))));
}

void handleTriggerHistory(Service* s, const Request& q, Response& a) {
  if (!s) return a.JSON(200, ojson::array());
  HistoryFilter f{.Binding = q.Query("binding").value_or(""),
                  .Class = q.Query("class").value_or(""),
                  .Outcome = q.Query("outcome").value_or(""),
                  .Limit = 100};
  if (auto since = q.Query("since")) {
    if (auto t = ParseRFC3339Clock(*since)) {
      f.Since = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    }
  }
  if (auto lim = q.Query("limit")) {
    int n = 0;
    auto [p, ec] = std::from_chars(lim->data(), lim->data() + lim->size(), n);
    if (ec == std::errc() && p == lim->data() + lim->size() && n > 0) f.Limit = n;
  }
  std::vector<WakeupHistoryRow> rows;
  try {
    rows = s->History(f);
  } catch (const std::exception& e) {
    return a.Error(500, e.what());
  }
  ojson out = ojson::array();
  for (const auto& r : rows) out.push_back(ToJSON(r));
  a.JSON(200, out);
}

}  // namespace velk::triggers
