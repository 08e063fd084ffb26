#include "internal/kanban/spec.h"

#include <fmt/format.h>

#include <limits>

#include "internal/base/strings.h"
#include "internal/bundle/manifest.h"
#include "internal/bundle/validate.h"

namespace velk::kanban {
namespace {

std::string joinTexts(const std::vector<ValidationError>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += '\n';
    out += e.Text();
  }
  return out;
}

bool oneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Readers of one member of a JSON object; a member of the wrong type throws, an absent or null
// one leaves the field as it is.
const nlohmann::json* member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void take(const nlohmann::json& j, const char* key, std::string& out) {
  if (auto* v = member(j, key)) {
    if (!v->is_string()) throw Errorf("taskspec: {} must be a string", key);
    out = v->get<std::string>();
  }
}

void take(const nlohmann::json& j, const char* key, bool& out) {
  if (auto* v = member(j, key)) {
    if (!v->is_boolean()) throw Errorf("taskspec: {} must be a boolean", key);
    out = v->get<bool>();
  }
}

template <class Int>
void takeInt(const nlohmann::json& j, const char* key, Int& out) {
  if (auto* v = member(j, key)) {
    if (!v->is_number_integer()) throw Errorf("taskspec: {} must be an integer", key);
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        throw Errorf("taskspec: {} out of range", key);
      }
      out = static_cast<Int>(u);
      return;
    }
    auto i = v->get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      throw Errorf("taskspec: {} out of range", key);
    }
    out = static_cast<Int>(i);
  }
}

void take(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  if (auto* v = member(j, key)) {
    if (!v->is_array()) throw Errorf("taskspec: {} must be a list", key);
    out.clear();
    for (const auto& e : *v) {
      if (!e.is_string()) throw Errorf("taskspec: {} must hold strings", key);
      out.push_back(e.get<std::string>());
    }
  }
}

template <class T, class F>
void takeList(const nlohmann::json& j, const char* key, std::vector<T>& out, F one) {
  if (auto* v = member(j, key)) {
    if (!v->is_array()) throw Errorf("taskspec: {} must be a list", key);
    out.clear();
    for (const auto& e : *v) {
      if (!e.is_object()) throw Errorf("taskspec: {} must hold objects", key);
      out.push_back(one(e));
    }
  }
}

template <class J>
void putList(J& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

SpecError::SpecError(std::vector<ValidationError> errors)
    : Error(joinTexts(errors)), errors_(std::move(errors)) {}

std::vector<ValidationError> Check(const TaskSpec& s) {
  std::vector<ValidationError> out;
  auto fail = [&out](std::string field, std::string message) {
    out.push_back({std::move(field), std::move(message)});
  };
  if (s.Schema.empty()) {
    fail("schema", "required; expected velk.taskspec.v1");
  } else if (s.Schema.rfind("velk.taskspec.v", 0) != 0) {
    fail("schema", "unknown schema family: " + s.Schema);
  }
  if (TrimSpace(s.Goal).empty()) fail("goal", "required");
  if (!s.AcceptanceMode.empty() && !oneOf(s.AcceptanceMode, {"auto", "human", "agent_reviewer"})) {
    fail("acceptance_mode", "must be auto | human | agent_reviewer");
  }
  if (!s.OrchestratorDeliveryMode.empty() &&
      !oneOf(s.OrchestratorDeliveryMode,
             {"auto_aggregate", "manual_wrap", "require_review_aggregation"})) {
    fail("orchestrator_delivery_mode",
         "must be auto_aggregate | manual_wrap | require_review_aggregation");
  }
  if (s.AcceptanceMode == "agent_reviewer" && s.Reviewer.empty()) {
    fail("reviewer", "required when acceptance_mode=agent_reviewer");
  }
  if (s.Budget && (s.Budget->Tokens < 0 || s.Budget->USDCents < 0 || s.Budget->WallclockS < 0 ||
                   s.Budget->MaxTurns < 0)) {
    fail("budget", "all caps must be >= 0");
  }
  if (s.MaxRetries < 0) fail("max_retries", "must be >= 0");
  if (s.DeadlineMs < 0) fail("deadline_ms", "must be >= 0");
  for (size_t i = 0; i < s.Context.size(); ++i) {
    if (s.Context[i].CID.empty()) fail(fmt::format("context[{}].cid", i), "required");
  }
  for (size_t i = 0; i < s.MCPServers.size(); ++i) {
    if (s.MCPServers[i].Name.empty()) fail(fmt::format("mcp_servers[{}].name", i), "required");
    if (s.MCPServers[i].URL.empty()) fail(fmt::format("mcp_servers[{}].url", i), "required");
  }
  return out;
}

void Validate(const TaskSpec* s) {
  if (!s) throw Error("nil TaskSpec");
  auto errors = Check(*s);
  if (!errors.empty()) throw SpecError(std::move(errors));
}

TaskSpec WithDefaults(const TaskSpec& s) {
  TaskSpec out = s;
  if (out.Schema.empty()) out.Schema = std::string(kSpecSchema);
  if (out.AcceptanceMode.empty()) out.AcceptanceMode = "auto";
  if (out.OrchestratorDeliveryMode.empty()) out.OrchestratorDeliveryMode = "auto_aggregate";
  if (out.MaxRetries == 0) out.MaxRetries = 2;
  return out;
}

nlohmann::ordered_json ToJSONValue(const TaskSpec& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schema"] = s.Schema;
  j["goal"] = s.Goal;
  putList(j, "must_do", s.MustDo);
  putList(j, "must_not_do", s.MustNotDo);
  putList(j, "done_when", s.DoneWhen);
  if (!s.RequiredArtifacts.empty()) {
    auto& list = j["required_artifacts"] = nlohmann::ordered_json::array();
    for (const auto& a : s.RequiredArtifacts) {
      nlohmann::ordered_json e = {{"path", a.Path}};
      if (a.MinBytes) e["min_bytes"] = a.MinBytes;
      putList(e, "must_contain", a.MustContain);
      list.push_back(std::move(e));
    }
  }
  putList(j, "tool_whitelist", s.ToolWhitelist);
  putList(j, "skill_whitelist", s.SkillWhitelist);
  if (!s.MCPServers.empty()) {
    auto& list = j["mcp_servers"] = nlohmann::ordered_json::array();
    for (const auto& m : s.MCPServers) list.push_back({{"name", m.Name}, {"url", m.URL}});
  }
  if (s.SubAgentAllowed) j["sub_agent_allowed"] = true;
  if (s.SpawnSubtaskAllowed) j["spawn_subtask_allowed"] = true;
  if (s.Budget) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    if (s.Budget->Tokens) b["tokens"] = s.Budget->Tokens;
    if (s.Budget->USDCents) b["usd_cents"] = s.Budget->USDCents;
    if (s.Budget->WallclockS) b["wallclock_s"] = s.Budget->WallclockS;
    if (s.Budget->MaxTurns) b["max_turns"] = s.Budget->MaxTurns;
    j["budget"] = std::move(b);
  }
  if (s.DeadlineMs) j["deadline_ms"] = s.DeadlineMs;
  if (!s.Reviewer.empty()) j["reviewer"] = s.Reviewer;
  if (!s.AcceptanceMode.empty()) j["acceptance_mode"] = s.AcceptanceMode;
  if (!s.OrchestratorDeliveryMode.empty()) {
    j["orchestrator_delivery_mode"] = s.OrchestratorDeliveryMode;
  }
  putList(j, "first_turn_constraint", s.FirstTurnConstraint);
  if (s.MaxRetries) j["max_retries"] = s.MaxRetries;
  if (s.MaxTurns) j["max_turns"] = s.MaxTurns;
  if (!s.Context.empty()) {
    auto& list = j["context"] = nlohmann::ordered_json::array();
    for (const auto& c : s.Context) {
      nlohmann::ordered_json e = {{"cid", c.CID}};
      if (!c.Kind.empty()) e["kind"] = c.Kind;
      if (!c.Description.empty()) e["description"] = c.Description;
      list.push_back(std::move(e));
    }
  }
  return j;
}

std::string ToJSON(const TaskSpec* s) {
  if (!s) return "{}";
  return EscapeHTMLInJSON(
      ToJSONValue(*s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TaskSpec SpecFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("taskspec: not a JSON object");
  TaskSpec s;
  take(j, "schema", s.Schema);
  take(j, "goal", s.Goal);
  take(j, "must_do", s.MustDo);
  take(j, "must_not_do", s.MustNotDo);
  take(j, "done_when", s.DoneWhen);
  takeList(j, "required_artifacts", s.RequiredArtifacts, [](const nlohmann::json& e) {
    RequiredArtifact a;
    take(e, "path", a.Path);
    takeInt(e, "min_bytes", a.MinBytes);
    take(e, "must_contain", a.MustContain);
    return a;
  });
  take(j, "tool_whitelist", s.ToolWhitelist);
  take(j, "skill_whitelist", s.SkillWhitelist);
  takeList(j, "mcp_servers", s.MCPServers, [](const nlohmann::json& e) {
    MCPServer m;
    take(e, "name", m.Name);
    take(e, "url", m.URL);
    return m;
  });
  take(j, "sub_agent_allowed", s.SubAgentAllowed);
  take(j, "spawn_subtask_allowed", s.SpawnSubtaskAllowed);
  if (auto* b = member(j, "budget")) {
    if (!b->is_object()) throw Error("taskspec: budget must be an object");
    kanban::Budget budget;
    takeInt(*b, "tokens", budget.Tokens);
    takeInt(*b, "usd_cents", budget.USDCents);
    takeInt(*b, "wallclock_s", budget.WallclockS);
    takeInt(*b, "max_turns", budget.MaxTurns);
    s.Budget = budget;
  }
  takeInt(j, "deadline_ms", s.DeadlineMs);
  take(j, "reviewer", s.Reviewer);
  take(j, "acceptance_mode", s.AcceptanceMode);
  take(j, "orchestrator_delivery_mode", s.OrchestratorDeliveryMode);
  take(j, "first_turn_constraint", s.FirstTurnConstraint);
  takeInt(j, "max_retries", s.MaxRetries);
  takeInt(j, "max_turns", s.MaxTurns);
  takeList(j, "context", s.Context, [](const nlohmann::json& e) {
    ContextRef c;
    take(e, "cid", c.CID);
    take(e, "kind", c.Kind);
    take(e, "description", c.Description);
    return c;
  });
  return s;
}

std::optional<TaskSpec> DecodeStoredSpec(std::string_view text) {
  if (text.empty() || text == "{}") return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  try {
    return SpecFromJSON(j);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TaskSpec FromPithcaseManifest(const bundle::Manifest* m, std::optional<TaskSpec>* out) {
  if (!m) throw Error("nil pithcase.Manifest");
  auto result = bundle::Validate(*m);
  if (!result.Errors.empty()) {
    std::string joined;
    for (const auto& e : result.Errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    throw Error("invalid pithcase manifest: " + joined);
  }
  TaskSpec s;
  s.Schema = std::string(kSpecSchema);
  if (!TrimSpace(m->Task.Title).empty()) {
    s.Goal = m->Task.Title;
  } else if (!TrimSpace(m->Task.Summary).empty()) {
    s.Goal = m->Task.Summary;
  }
  if (m->Acceptance) {
    s.DoneWhen = m->Acceptance->Checklist;
    if (m->Acceptance->HumanReviewRequired) s.AcceptanceMode = "human";
  }
  if (m->Harness) s.MustNotDo = m->Harness->Constraints;
  if (out) *out = s;
  Validate(s);
  return s;
}

}  // namespace velk::kanban
