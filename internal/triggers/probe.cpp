#include "internal/triggers/probe.h"

#include "internal/httpclient/httpclient.h"
#include "internal/triggers/service.h"

namespace velk::triggers {

using daemon::HTTPError;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using std::chrono::milliseconds;

namespace {

const Candidate kResponses{"openai_responses", "/v1/responses", "OpenAI Responses API", true,
                           "Preferred: async via store:true / background:true if server "
                           "supports."};
const Candidate kChat{"openai_chat", "/v1/chat/completions", "OpenAI Chat Completions", false,
                      "Universal fallback. Use stream:true and a short ack_budget_ms for fast "
                      "ack."};
const Candidate kOpenClaw{"openclaw", "/api/v1/wakeup", "velk legacy /wakeup (OpenClaw)", false,
                          "Endpoint has /health but no /v1/models; only the velk custom shape is "
                          "available."};
const Candidate kHermes{"hermes", "/api/v1/wakeup", "velk legacy /wakeup (Hermes)", false,
                        "Same shape as openclaw; pick whichever matches the running agent."};

struct Got {
  bool answered = false;
  int status = 0;
  std::string body, failure;
};

Got getJSON(const std::string& url, const std::string& token, milliseconds limit) {
  httpclient::Request req{.Method = "GET", .URL = url};
  req.Headers.emplace_back("Accept", "application/json");
  if (!token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + token);
  req.Timeout = limit;
  req.ConnectTimeout = limit;
  req.MaxBodyBytes = std::numeric_limits<std::uint64_t>::max();
  constexpr size_t kMax = 65536;
  std::string body;
  req.Sink = [&body](std::string_view piece) {
    if (body.size() < kMax) body.append(piece.substr(0, kMax - body.size()));
  };
  Got g;
  try {
    auto res = httpclient::Do(req);
    g.answered = true;
    g.status = res.Status;
    g.body = res.Status >= 200 && res.Status < 300 ? body : res.Body.substr(0, kMax);
  } catch (const std::exception& e) {
    g.failure = e.what();
  }
  return g;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool loopback(const std::string& endpoint) { return IsLoopbackURL(endpoint); }

}  // namespace

ojson ToJSON(const Candidate& c) {
  ojson j{{"backend", c.BindingBackend}};
  if (!c.Path.empty()) j["path"] = c.Path;
  j["protocol"] = c.Protocol;
  j["async"] = c.Async;
  if (!c.Notes.empty()) j["notes"] = c.Notes;
  return j;
}

ojson ToJSON(const ProbeResult& r) {
  ojson j{{"endpoint", r.Endpoint}, {"reachable", r.Reachable}};
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Candidates.empty()) {
    j["candidates"] = nullptr;
  } else {
    ojson c = ojson::array();
    for (const auto& x : r.Candidates) c.push_back(ToJSON(x));
    j["candidates"] = c;
  }
  if (!r.Models.empty()) j["models"] = r.Models;
  return j;
}

const std::vector<std::string>& DefaultProbeEndpoints() {
  static const std::vector<std::string> v = {"http://127.0.0.1:8642", "http://127.0.0.1:7860",
                                             "http://127.0.0.1:7861", "http://127.0.0.1:7878",
                                             "http://127.0.0.1:8000", "http://127.0.0.1:11434",
                                             "http://127.0.0.1:1234"};
  return v;
}

std::vector<std::string> ParseModelIDs(const std::string& body) {
  std::vector<std::string> out;
  json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) return out;
  for (const auto& m : j["data"]) {
    if (!m.is_object()) return {};
    auto it = m.find("id");
    if (it == m.end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    if (!it->get<std::string>().empty()) out.push_back(it->get<std::string>());
  }
  return out;
}

ProbeResult Probe(const std::string& endpoint, const std::string& token, milliseconds limit) {
  ProbeResult r{.Endpoint = trimmed(endpoint)};
  if (r.Endpoint.empty()) {
    r.Error = "empty endpoint";
    return r;
  }
  if (limit.count() <= 0) limit = milliseconds(2000);
  Got models = getJSON(r.Endpoint + "/v1/models", token, limit);
  if (models.answered && models.status < 400) {
    r.Reachable = true;
    r.Models = ParseModelIDs(models.body);
    r.Candidates = {kResponses, kChat};
    return r;
  }
  Got health = getJSON(r.Endpoint + "/health", token, limit);
  if (health.answered && health.status < 400) {
    r.Reachable = true;
    r.Candidates = {kOpenClaw, kHermes};
    return r;
  }
  Got root = getJSON(r.Endpoint + "/", token, limit);
  if (root.answered && root.status < 500) {
    r.Reachable = true;
    r.Error = "reachable but no wake-up protocol detected (no /v1/models, no /health)";
    return r;
  }
  if (!models.answered) {
    r.Error = models.failure;
  } else if (!root.answered) {
    r.Error = root.failure;
  } else {
    r.Error = "no supported protocol found";
  }
  return r;
}

namespace {

// An endpoint the caller may not have probed: a scoped caller reaches loopback only.
ProbeResult refused(const std::string& endpoint) {
  return ProbeResult{.Endpoint = trimmed(endpoint),
                     .Error = "not probed: a scoped token may probe only loopback endpoints"};
}

}  // namespace

void handleTriggerScan(const daemon::Request& q, daemon::Response& a, ProbeCaller who) {
  std::vector<std::string> endpoints;
  std::string token;
  int64_t timeout_ms = 0;
  json j = json::parse(q.Body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("endpoints"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) endpoints.push_back(e.get<std::string>());
      }
    }
    if (auto it = j.find("token"); it != j.end() && it->is_string()) token = it->get<std::string>();
    if (auto it = j.find("timeout_ms"); it != j.end() && it->is_number_integer()) {
      timeout_ms = it->get<int64_t>();
    }
  }
  const bool named = !endpoints.empty();
  // The token goes only where the caller sent it, never to the list of usual ports.
  if (!named) {
    endpoints = DefaultProbeEndpoints();
    token.clear();
  }
  milliseconds limit(timeout_ms > 0 ? timeout_ms : 2000);
  ojson out = ojson::array();
  for (const auto& e : endpoints) {
    if (!who.Root && !trimmed(e).empty() && !loopback(trimmed(e))) {
      out.push_back(ToJSON(refused(e)));
      continue;
    }
    out.push_back(ToJSON(Probe(e, token, limit)));
  }
  a.JSON(200, out);
}

void handleTriggerAutobind(Service* s, const daemon::Request& q, daemon::Response& a,
                           ProbeCaller who, const std::string& agent_did,
                           const std::string& agent_name) {
  if (!s) return a.Error(503, "trigger not initialized");
  json j = json::parse(q.Body, nullptr, false);
  if (j.is_discarded()) {
    // The decoder's own words.
    try {
      json again = json::parse(q.Body);
      (void)again;
    } catch (const json::exception& e) {
      return a.Error(400, std::string("bad json: ") + e.what());
    }
  }
  if (!j.is_object()) return a.Error(400, "bad json: the body must be a JSON object");
  auto bad = [&](const char* k, const char* type) {
    a.Error(400, std::string("bad json: ") + k + " must be " + type);
  };
  std::map<std::string, std::string> text;
  for (const char* k : {"name", "endpoint", "token", "prefer", "system", "model"}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return bad(k, "a string");
    text[k] = it->get<std::string>();
  }
  std::map<std::string, int64_t> ints;
  for (const char* k : {"ack_budget_ms", "timeout_ms", "max_tokens"}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return bad(k, "an integer");
    ints[k] = it->get<int64_t>();
  }
  bool stream = false;
  if (auto it = j.find("stream"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad("stream", "a boolean");
    stream = it->get<bool>();
  }
  std::optional<json> caps, policy;
  for (const char* k : {"capabilities", "policy"}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_object()) return bad(k, "an object");
    (std::string(k) == "policy" ? policy : caps) = *it;
  }
  std::string name = text["name"].empty() ? "auto" : text["name"];
  std::vector<std::string> endpoints;
  std::string token = text["token"];
  if (!text["endpoint"].empty()) {
    endpoints = {text["endpoint"]};
  } else {
    endpoints = DefaultProbeEndpoints();
  }
  const bool named = !text["endpoint"].empty();
  milliseconds limit(ints["timeout_ms"] > 0 ? ints["timeout_ms"] : 2000);
  std::optional<ProbeResult> used;
  for (const auto& e : endpoints) {
    if (!who.Root && !loopback(trimmed(e))) continue;
    ProbeResult r = Probe(e, named ? token : "", limit);
    if (!r.Candidates.empty()) {
      used = std::move(r);
      break;
    }
  }
  if (!used) {
    return a.Error(404,
                   "no wake-up capable endpoint found; try `velk trigger scan` to see details");
  }
  const std::string& prefer = text["prefer"];
  std::string sought;
  if (prefer == "chat" || prefer == "openai_chat") sought = "openai_chat";
  if (prefer == "responses" || prefer == "openai_responses") sought = "openai_responses";
  if (prefer == "hermes" || prefer == "openclaw") sought = prefer;
  Candidate chosen = used->Candidates.front();
  for (const auto& c : used->Candidates) {
    if (!sought.empty() && c.BindingBackend == sought) {
      chosen = c;
      break;
    }
  }
  json config = json::object();
  if (!chosen.Path.empty()) config["path"] = chosen.Path;
  if (!text["model"].empty()) {
    config["model"] = text["model"];
  } else if (!used->Models.empty()) {
    config["model"] = used->Models.front();
  }
  if (!text["system"].empty()) config["system"] = text["system"];
  for (const char* k : {"max_tokens", "timeout_ms", "ack_budget_ms"}) {
    if (ints[k] > 0) config[k] = ints[k];
  }
  if (stream) config["stream"] = true;
  AgentSelfBinding b;
  try {
    b = s->AddBinding(BindingRequest{.Name = name,
                                     .Backend = chosen.BindingBackend,
                                     .Endpoint = used->Endpoint,
                                     .Token = token,
                                     .AgentDID = agent_did,
                                     .AgentName = agent_name,
                                     .Capabilities = caps,
                                     .Policy = policy,
                                     .Config = config});
  } catch (const std::exception& e) {
    return a.Error(400, e.what());
  }
  a.JSON(200, ojson{{"binding", ToJSON(b, true)},
                    {"used_probe", ToJSON(*used)},
                    {"chosen", ToJSON(chosen)}});
}

}  // namespace velk::triggers
