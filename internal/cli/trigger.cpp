#include "internal/cli/trigger.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/cli/http.h"
#include "internal/cli/render.h"

namespace velk::cli {

using nlohmann::json;

const char* const kTriggerHelp = R"(Usage: velk trigger <command>

Lifecycle:
  enable                            Arm the watcher (start dispatch loop)
  disable                           Stop the dispatch loop
  status                            Service state, binding count, drop counter
  doctor                            Probe local backends (OpenClaw / Hermes)

Discovery (v1.1.10):
  scan [--endpoint URL]*            Probe common and explicit endpoints; prints
                                    the ordered protocol candidates per endpoint.
  autobind [--endpoint URL] [--name N] [--prefer chat|responses]
           [--timeout-ms N] [--ack-budget-ms N] [--model ID] [--system TEXT]
           [--policy JSON] [--capabilities JSON]
                                    Scan, pick the best candidate, register a
                                    binding for the current agent in one shot.
                                    --policy lowers/customises score gates &
                                    cooldowns, e.g.:
                                      --policy '{"min_score":{"task.created":0.30},
                                        "allowed_classes":["task.created","dm.received"]}'

Bindings (current-agent self-binding):
  bind --backend <kind> [--name N] [--endpoint URL] [--token T]
                                    Register the local agent as a wake-up target.
                                    Backends: openclaw | hermes | noop
  list                              List all bindings
  unbind <name>                     Remove a binding
  verify <name>                     Health-check + synthetic dry-run

Backend (operator-side) commands:
  backend add <kind> --endpoint URL [--token T] [--name N]
                                    Register a backend without an agent binding
                                    (agent_did defaults to empty; bind to attach).
  backend list                      Same as 'list'.
  backend test <name>               Send a synthetic wake-up to the backend.

Inspection:
  history [--binding N] [--class C] [--outcome O] [--limit N]
                                    Query wakeup_history rows (most recent first).
  explain --class C [--task ID] [--peer DID] [--tag T]* [--direct]
                                    Show matcher score breakdown for a synthetic event.
  dry-run --class C [--task ID] [--peer DID] [--tag T]* [--direct] [--urgency U]
                                    Same as explain but also runs policy gates.

All commands hit the daemon REST API on :3998 and reflect real state.
)";

namespace {

// A decimal integer, optionally signed.
std::optional<int64_t> decimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t at = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (at == s.size()) return std::nullopt;
  for (size_t i = at; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int64_t v = 0;
  const char* b = s.data() + (s[0] == '+' ? 1 : 0);
  auto r = std::from_chars(b, s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

json parseObject(const std::string& v, const char* what) {
  try {
    json j = json::parse(v);
    if (!j.is_object() && !j.is_null()) {
      throw Error(
          fmt::format("{}: invalid JSON: json: cannot unmarshal {} into Go value of type "
                      "map[string]interface {{}}",
                      what, j.type_name()));
    }
    return j;
  } catch (const json::exception& e) {
    throw Error(fmt::format("{}: invalid JSON: {}", what, e.what()));
  }
}

json parseOrEmpty(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

double num(const json& o, const char* k) {
  if (!o.is_object()) return 0;
  auto it = o.find(k);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

std::string str(const json& o, const char* k) { return stringMember(o, k); }

// The first n bytes and "…" when the text is longer than limit bytes.
std::string cutTo(const std::string& s, size_t limit, size_t keep) {
  if (s.size() <= limit) return s;
  return std::string(utf8Prefix(s, keep)) + "…";
}

std::string table(const std::vector<std::string>& rows) {
  TabWriter w;
  for (const auto& r : rows) w.Write(r);
  return w.Flush();
}

}  // namespace

void BindOpts::parse(const TriggerArgs& args) {
  auto obj = [](std::optional<json>& o) -> json& {
    if (!o) o = json::object();
    return *o;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    std::string flag = a, value;
    bool joined = false;
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      flag = a.substr(0, a.find('='));
      value = a.substr(a.find('=') + 1);
      joined = true;
    }
    // Two words: the value is the next argument, whatever it holds.
    auto next = [&](bool joined_ok) -> std::optional<std::string> {
      if (joined) return joined_ok ? std::optional<std::string>(value) : std::nullopt;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto text = [&](std::string& out) {
      if (auto v = next(true)) out = *v;
    };
    if (flag == "--name") {
      text(Name);
    } else if (flag == "--backend") {
      text(Backend);
    } else if (flag == "--endpoint") {
      text(Endpoint);
    } else if (flag == "--token") {
      text(Token);
    } else if (flag == "--role") {
      text(Role);
    } else if (flag == "--policy") {
      if (auto v = next(true)) {
        json p = parseObject(*v, "--policy");
        json& dst = obj(Policy);
        if (p.is_object()) {
          for (auto& [k, x] : p.items()) dst[k] = x;
        }
      }
    } else if (flag == "--rate-per-hour" && !joined) {
      if (auto v = next(false); v && decimal(*v)) obj(Policy)["rate_per_hour"] = *decimal(*v);
    } else if ((flag == "--quiet-start" || flag == "--quiet-end") && !joined) {
      if (auto v = next(false); v && decimal(*v)) {
        json& q = obj(Policy)["quiet_hours"];
        if (!q.is_object()) q = json::object();
        q["enabled"] = true;
        q[flag == "--quiet-start" ? "start" : "end"] = *decimal(*v);
      }
    } else if (flag == "--ack-budget-ms" || flag == "--timeout-ms") {
      if (auto v = next(true); v && decimal(*v)) {
        obj(Config)[flag == "--ack-budget-ms" ? "ack_budget_ms" : "timeout_ms"] = *decimal(*v);
      }
    } else if (flag == "--filter") {
      if (auto v = next(true)) obj(Config)["claim_filter"] = parseObject(*v, "--filter");
    } else if (flag == "--no-batch" && !joined) {
      obj(Capabilities)["supports_batch"] = false;
    } else if (flag == "--max-body" && !joined) {
      if (auto v = next(false); v && decimal(*v))
        obj(Capabilities)["max_body_chars"] = *decimal(*v);
    } else if (flag == "--hermes-hooks" && !joined) {
      HermesHooks = true;
    } else if (flag == "--hermes-config-dir") {
      text(HermesConfigDir);
    } else if (flag == "--velk-daemon-url") {
      text(DaemonURL);
    }
  }
}

json BindOpts::BindBody(const std::string& agent_did, const std::string& agent_name) const {
  json b = {{"name", Name},   {"backend", Backend},     {"endpoint", Endpoint},
            {"token", Token}, {"agent_did", agent_did}, {"agent_name", agent_name},
            {"role", Role}};
  if (Capabilities) b["capabilities"] = *Capabilities;
  if (Policy) b["policy"] = *Policy;
  if (Config) b["config"] = *Config;
  return b;
}

json BindOpts::BackendAddBody() const {
  return {{"name", Name}, {"backend", Backend}, {"endpoint", Endpoint}, {"token", Token}};
}

json buildSyntheticEvent(const TriggerArgs& args) {
  json e = {{"class", "task.created"}, {"urgency", "medium"}};
  std::vector<std::string> tags;
  const std::map<std::string, std::string> member = {
      {"--class", "class"},    {"--task", "task_id"}, {"--peer", "peer_did"},
      {"--room", "room_id"},   {"--title", "title"},  {"--snippet", "snippet"},
      {"--urgency", "urgency"}};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--direct") {
      e["direct"] = true;
      continue;
    }
    if (i + 1 >= args.size()) continue;
    if (a == "--tag") {
      tags.push_back(args[++i]);
    } else if (auto it = member.find(a); it != member.end()) {
      e[it->second] = args[++i];
    }
  }
  if (!tags.empty()) e["tags"] = tags;
  return e;
}

std::string decisionAction(const json& d) {
  if (!d.is_object() || !d.contains("action") || d["action"].is_null()) return "drop";
  const json& a = d["action"];
  if (a.is_number()) {
    double v = a.get<double>();
    if (v == 0) return "drop";
    if (v == 1) return "dispatch";
    if (v == 2) return "batch";
  }
  return vText(a);
}

std::string TriggerStatusText(const std::string& body) {
  json j = parseOrEmpty(body);
  bool enabled =
      j.is_object() && j.value("enabled", json()).is_boolean() && j["enabled"].get<bool>();
  int64_t count = static_cast<int64_t>(num(j, "binding_count"));
  int64_t dropped = static_cast<int64_t>(num(j, "dropped_events"));
  std::string out = fmt::format("Trigger service: {}\nBindings:        {}\nDropped events:  {}\n",
                                enabled ? "enabled" : "disabled", count, dropped);
  if (count == 0) {
    out +=
        "\nNo bindings yet. Try: velk trigger bind --backend openclaw --endpoint "
        "http://127.0.0.1:7860\n";
  }
  return out;
}

std::string TriggerListText(const std::string& body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    throw Error(fmt::format("decode bindings: {}", e.what()));
  }
  if (!j.is_null() && !j.is_array()) throw Error("decode bindings: the answer is not a list");
  if (j.is_null() || j.empty()) return "(no bindings)\n";
  std::vector<std::string> rows = {"NAME\tBACKEND\tENDPOINT\tAGENT\tSTATE\tENABLED\n"};
  for (const auto& b : j) {
    std::string agent = str(b, "agent_name");
    if (agent.empty()) agent = str(b, "agent_did");
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", vMember(b, "name"),
                               vMember(b, "backend"), vMember(b, "endpoint"), cutTo(agent, 16, 16),
                               vMember(b, "session_state"), vMember(b, "enabled")));
  }
  return table(rows);
}

std::string TriggerDryRunText(const std::string& body) {
  json j = parseOrEmpty(body);
  if (!j.is_array() || j.empty()) return "(no bindings — nothing to evaluate)\n";
  std::vector<std::string> rows = {"BINDING\tACTION\tSCORE\tTHRESHOLD\tREASON\n"};
  for (const auto& r : j) {
    json score = r.is_object() ? r.value("score", json()) : json();
    json dec = r.is_object() ? r.value("decision", json()) : json();
    rows.push_back(fmt::format("{}\t{}\t{:.3f}\t{:.3f}\t{}\n", vMember(r, "binding"),
                               decisionAction(dec), num(score, "score"), num(score, "threshold"),
                               dec.is_object() ? vText(dec.value("reason", json(""))) : ""));
  }
  return table(rows);
}

std::string TriggerExplainText(const std::string& body) {
  json j = parseOrEmpty(body);
  double total = num(j, "total"), threshold = num(j, "threshold");
  bool pass = j.is_object() && j.value("pass", json()).is_boolean() && j["pass"].get<bool>();
  std::string cls = str(j, "class");
  std::vector<std::string> rows = {"TERM\tWEIGHT\tVALUE\tSUBTOTAL\tNOTE\n"};
  bool no_profile = false;
  if (j.is_object() && j.contains("terms") && j["terms"].is_array()) {
    for (const auto& t : j["terms"]) {
      std::string name = str(t, "name"), note = str(t, "note");
      rows.push_back(fmt::format("{}\t{:.2f}\t{:.3f}\t{:+.3f}\t{}\n", name, num(t, "weight"),
                                 num(t, "value"), num(t, "subtotal"), note));
      if (name == "tag_overlap" && note.find("|profile|=0") != std::string::npos) no_profile = true;
    }
  }
  std::string out = table(rows);
  out += fmt::format("TOTAL: {:.3f}   THRESHOLD: {:.3f}   → {}\n", total, threshold,
                     pass ? "PASS" : "FAIL");
  if (no_profile) {
    out +=
        "\n💡 Your local profile has no skill tags — the matcher cannot\n"
        "   tag-match against incoming events. Publish an ADP card with:\n"
        "     velk profile publish --skills your-tag,another-tag\n";
  }
  if (!pass && total > 0 && threshold > total) {
    out += fmt::format("\n💡 Score is {:.3f} below threshold {:.3f}. To make this binding\n",
                       threshold - total, threshold);
    out += "   wake on weaker matches, lower the per-binding floor:\n";
    out += "     velk trigger autobind --endpoint <URL> --name <NAME> \\\n";
    out +=
        fmt::format("       --policy '{{\"min_score\":{{\"{}\":{:.2f}}}}}'\n", cls, total - 0.05);
  }
  return out;
}

std::string TriggerHistoryText(const std::string& body) {
  json j = parseOrEmpty(body);
  if (!j.is_array() || j.empty()) return "(no history)\n";
  std::vector<std::string> rows = {
      "WHEN\tBINDING\tCLASS\tLAYER\tOUTCOME\tSCORE\tLAT(ms)\tREASON\n"};
  for (const auto& r : j) {
    std::string when = str(r, "created_at");
    if (auto t = ParseRFC3339Clock(when)) {
      std::time_t tt = std::chrono::system_clock::to_time_t(*t);
      std::tm tm{};
      localtime_r(&tt, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      when = buf;
    }
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{:.3f}\t{}\t{}\n", when,
                               vMember(r, "binding_name"), vMember(r, "event_class"),
                               vMember(r, "layer"), vMember(r, "outcome"), num(r, "score"),
                               vMember(r, "latency_ms"), cutTo(str(r, "reason"), 60, 59)));
  }
  return table(rows);
}

std::string TriggerHistoryQuery(const TriggerArgs& args) {
  std::map<std::string, std::string> q;  // ordered by name
  for (size_t i = 0; i + 1 < args.size(); i++) {
    for (const char* k : {"binding", "class", "outcome", "limit"}) {
      if (args[i] == std::string("--") + k) {
        q[k] = args[++i];
        break;
      }
    }
  }
  std::string out;
  for (const auto& [k, v] : q) out += (out.empty() ? "?" : "&") + k + "=" + QueryEscape(v);
  return out;
}

json TriggerScanBody(const TriggerArgs& args) {
  json b = json::object();
  std::vector<std::string> endpoints;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--endpoint") {
      endpoints.push_back(args[++i]);
    } else if (args[i] == "--token") {
      b["token"] = args[++i];
    } else if (args[i] == "--timeout-ms") {
      if (auto v = decimal(args[++i])) b["timeout_ms"] = *v;
    }
  }
  if (!endpoints.empty()) b["endpoints"] = endpoints;
  return b;
}

json TriggerAutobindBody(const TriggerArgs& args) {
  json b = json::object();
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--stream") {
      b["stream"] = true;
      continue;
    }
    if (i + 1 >= args.size()) continue;
    static const std::set<std::string> texts = {"--name",   "--endpoint", "--token",
                                                "--prefer", "--model",    "--system"};
    static const std::map<std::string, std::string> ints = {{"--max-tokens", "max_tokens"},
                                                            {"--timeout-ms", "timeout_ms"},
                                                            {"--ack-budget-ms", "ack_budget_ms"}};
    if (texts.count(a)) {
      b[a.substr(2)] = args[++i];
    } else if (auto it = ints.find(a); it != ints.end()) {
      if (auto v = decimal(args[++i])) b[it->second] = *v;
    } else if (a == "--policy" || a == "--capabilities") {
      const std::string& v = args[++i];
      json j = json::parse(v, nullptr, false);
      if (!j.is_object()) {
        std::string why = j.is_discarded() ? "invalid character in JSON text"
                                           : std::string("not an object but ") + j.type_name();
        throw Error(fmt::format("{} must be valid JSON object: {}", a, why));
      }
      b[a.substr(2)] = j;
    }
  }
  return b;
}

std::string TriggerScanText(const std::string& body) {
  json j = parseOrEmpty(body);
  std::vector<std::string> rows = {"ENDPOINT\tREACH\tBACKEND\tPATH\tASYNC\tPROTOCOL\n"};
  bool any = false;
  if (j.is_array()) {
    for (const auto& r : j) {
      std::string ep = str(r, "endpoint");
      bool reach =
          r.is_object() && r.value("reachable", json()).is_boolean() && r["reachable"].get<bool>();
      const char* mark = reach ? "✓" : "✗";
      json cands = r.is_object() ? r.value("candidates", json()) : json();
      if (cands.is_array() && !cands.empty()) {
        any = true;
        for (size_t i = 0; i < cands.size(); i++) {
          const json& c = cands[i];
          bool async =
              c.is_object() && c.value("async", json()).is_boolean() && c["async"].get<bool>();
          rows.push_back(fmt::format("{}{}\t{}\t{}\t{}\t{}\t{}\n", i == 0 ? "★ " : "  ", ep, mark,
                                     str(c, "backend"), str(c, "path"), async ? "async" : "-",
                                     str(c, "protocol")));
        }
        if (r.contains("models") && r["models"].is_array() && !r["models"].empty()) {
          std::string joined;
          for (const auto& m : r["models"]) {
            joined += (joined.empty() ? "" : ",") + (m.is_string() ? m.get<std::string>() : "");
          }
          rows.push_back(fmt::format("  {}\t \tmodels:\t{}\t \t \n", ep, cutTo(joined, 48, 47)));
        }
      } else {
        std::string err = str(r, "error");
        if (err.empty()) err = "(no candidates)";
        rows.push_back(fmt::format("{}\t{}\t-\t-\t-\t{}\n", ep, mark, cutTo(err, 60, 59)));
      }
    }
  }
  std::string out = table(rows);
  if (any) {
    out +=
        "\n★ = top candidate (lower index = more preferred).\n"
        "Next step:  velk trigger autobind [--endpoint URL] [--prefer chat|responses]\n";
  } else {
    out +=
        "\nNo wake-capable endpoint found. Start a local agent runtime first:\n"
        "  • Hermes:    API_SERVER_ENABLED=true on :8642 (or similar)\n"
        "  • OpenClaw:  gateway on :7860\n"
        "  • vLLM/Ollama/LM Studio: any OpenAI-compatible server\n";
  }
  return out;
}

std::string TriggerAutobindText(const std::string& body) {
  json j = parseOrEmpty(body);
  json b = j.is_object() ? j.value("binding", json()) : json();
  json c = j.is_object() ? j.value("chosen", json()) : json();
  std::string out = fmt::format("✓ binding '{}' created\n", str(b, "name"));
  out += fmt::format("  endpoint:  {}\n", str(b, "endpoint"));
  out += fmt::format("  protocol:  {} ({} {})\n", str(c, "protocol"), str(c, "backend"),
                     str(c, "path"));
  json cfg = b.is_object() ? b.value("config", json()) : json();
  if (std::string m = str(cfg, "model"); !m.empty()) out += fmt::format("  model:     {}\n", m);
  if (c.is_object() && c.value("async", json()).is_boolean() && c["async"].get<bool>()) {
    out += "  async:     yes (Responses API; server may process in background)\n";
  }
  out += fmt::format("  agent:     {}\n", str(b, "agent_name"));
  out += "\nNext: velk trigger verify " + str(b, "name") + "\n";
  return out;
}

std::pair<bool, std::string> probeHealth(const std::string& endpoint) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The command line speaks HTTP only to this machine's loopback address.
  std::string rest;
  for (const char* p : {"http://127.0.0.1:", "http://localhost:"}) {
    if (base.starts_with(p)) rest = base.substr(strlen(p));
  }
  size_t slash = rest.find('/');
  std::string port_text = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : rest.substr(slash);
  auto port = decimal(port_text);
  if (!base.starts_with("http://")) return {false, "unsupported URL " + endpoint};
  if (!port || *port <= 0 || *port > 65535 || port_text[0] == '+' || port_text[0] == '-') {
    return {false, "not probed: only http://127.0.0.1:<port> and localhost are probed here"};
  }
  HTTPResponse res;
  try {
    res = HTTPDo(static_cast<int>(*port), HTTPRequest{.Target = prefix + "/health"},
                 std::chrono::seconds(2));
  } catch (const std::exception&) {
    return {false, "unreachable"};
  }
  if (res.Status == 401 || res.Status == 403) return {false, "auth required"};
  return {res.Status < 400, fmt::format("HTTP {}", res.Status)};
}

namespace {

std::string getenv_(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

void doctor() {
  std::vector<std::pair<std::string, std::string>> cands = {
      {"openclaw", getenv_("OPENCLAW_ENDPOINT")},
      {"openclaw", "http://127.0.0.1:7860"},
      {"openclaw", "http://127.0.0.1:7861"},
      {"hermes", getenv_("HERMES_ENDPOINT")},
      {"hermes", "http://127.0.0.1:7878"}};
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::string> rows = {"BACKEND\tENDPOINT\tHEALTH\tNOTES\n"};
  bool any = false;
  for (const auto& c : cands) {
    if (c.second.empty() || !seen.insert(c).second) continue;
    auto [ok, note] = probeHealth(c.second);
    any = any || ok;
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\n", c.first, c.second, ok ? "✓" : "✗", note));
  }
  Out(table(rows));
  if (any) {
    Out("\nNext step: velk trigger bind --backend <kind> --endpoint <url>\n");
  } else {
    Out("\nNo local backend detected. To register one explicitly:\n"
        "  velk trigger backend add openclaw --endpoint http://127.0.0.1:7860\n"
        "  velk trigger backend add hermes   --endpoint http://127.0.0.1:7878\n");
  }
}

void printAnswer(const std::string& body) { Out(body.ends_with('\n') ? body : body + "\n"); }

// Probes may take up to three requests of their limit per endpoint: the command waits for them.
void waitForProbes(Client& c, const json& body, size_t endpoints) {
  int64_t per = body.contains("timeout_ms") && body["timeout_ms"].is_number_integer() &&
                        body["timeout_ms"].get<int64_t>() > 0
                    ? body["timeout_ms"].get<int64_t>()
                    : 2000;
  auto need = std::chrono::milliseconds(per * 3 * static_cast<int64_t>(endpoints) + 10000);
  if (c.HTTPClient.Timeout < need) c.HTTPClient.Timeout = need;
}

void verify(Client& c, const std::string& name) {
  const std::string path = "/api/trigger/bindings/" + PathEscape(name);
  json health = parseOrEmpty(c.post(path + "/health", json::object()));
  bool healthy = health.is_object() && health.value("healthy", json()).is_boolean() &&
                 health["healthy"].get<bool>();
  std::string backend, endpoint;
  try {
    json list = json::parse(c.get("/api/trigger/bindings"));
    if (list.is_array()) {
      for (const auto& b : list) {
        if (str(b, "name") == name) {
          backend = str(b, "backend");
          endpoint = str(b, "endpoint");
          break;
        }
      }
    }
  } catch (const std::exception&) {
  }
  Outf("binding:  {}\n", name);
  if (!backend.empty()) {
    Out(endpoint.empty() ? fmt::format("backend:  {}\n", backend)
                         : fmt::format("backend:  {} ({})\n", backend, endpoint));
  }
  Out(healthy ? std::string("health:   ✓ OK\n")
              : fmt::format("health:   ✗ {}\n", str(health, "error")));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  json ev = {{"class", "task.invitation"},
             {"task_id", std::string("verify-") + stamp},
             {"title", "velk trigger verify"},
             {"snippet", "synthetic verify event"},
             {"direct", true},
             {"urgency", "high"}};
  std::string answer = c.post("/api/trigger/dry-run", ev);
  if (c.JSONOutput) return printAnswer(answer);
  json res = parseOrEmpty(answer);
  if (!res.is_array()) return;
  for (const auto& r : res) {
    if (str(r, "binding") != name) continue;
    json score = r.value("score", json()), dec = r.value("decision", json());
    Outf("dry-run:  action={} score={:.3f} threshold={:.3f} reason={}\n", decisionAction(dec),
         num(score, "score"), num(score, "threshold"), str(dec, "reason"));
  }
}

void bind(Client& c, const TriggerArgs& args) {
  BindOpts o{.Name = "current"};
  o.parse(args);
  if (o.Backend.empty()) throw Error("--backend is required (openclaw | hermes | noop)");
  std::string status;
  try {
    status = c.get("/api/status");
  } catch (const std::exception& e) {
    throw Error::Wrap("read daemon status", e);
  }
  json st = parseOrEmpty(status);
  std::string did = str(st, "did"), agent = str(st, "agent_name");
  json b = parseOrEmpty(c.post("/api/trigger/bindings", o.BindBody(did, agent)));
  Outf("✓ binding '{}' created (backend={}, agent={})\n", o.Name, o.Backend, agent);
  Outf("  session_token: {}\n", str(b, "session_token"));
  Out("  → To confirm session from the runtime side, POST that token to\n");
  Outf(
      "    /api/trigger/bindings/{}/confirm with {{\"session_token\": ..., \"runtime_id\": ...}}\n",
      o.Name);
  Out("  → Verify wake-up:  velk trigger verify " + o.Name + "\n");
  if (!o.HermesHooks) return;
  std::string dir = o.HermesConfigDir;
  if (dir.empty()) dir = getenv_("HERMES_HOME");
  if (dir.empty() && !getenv_("HOME").empty()) dir = getenv_("HOME") + "/.hermes";
  if (dir.empty()) {
    Err("  ⚠ --hermes-hooks: cannot resolve hermes config dir (set $HERMES_HOME or "
        "--hermes-config-dir)\n");
    return;
  }
  try {
    auto by_hand = installHermesHooks(dir, o.Name, o.DaemonURL);
    Outf("  → hermes hooks installed in {}\n", dir);
    Outf("    on_session_end → POST {}/api/trigger/bindings/{}/session-end\n",
         o.DaemonURL.empty() ? "http://127.0.0.1:3998" : o.DaemonURL, o.Name);
    if (by_hand) {
      Err("  ⚠ --hermes-hooks: config.yaml has its own top-level hooks key; it was left "
          "unchanged. Add these entries to it by hand:\n" +
          *by_hand);
    }
  } catch (const std::exception& e) {
    Errf("  ⚠ --hermes-hooks: install failed: {} (binding still active; rely on watchdog)\n",
         e.what());
  }
}

void backend(Client& c, const TriggerArgs& a) {
  if (a.empty()) {
    Out("Usage: velk trigger backend <add|list|test>\n\n  add <kind> --endpoint URL [--token T] "
        "[--name N]\n  list\n  test <name>\n");
    return;
  }
  if (a[0] == "add") {
    if (a.size() < 2) {
      throw Error("usage: velk trigger backend add <kind> --endpoint URL [--token T] [--name N]");
    }
    BindOpts o{.Name = a[1] + "-local", .Backend = a[1]};
    o.parse(TriggerArgs(a.begin() + 2, a.end()));
    c.post("/api/trigger/bindings", o.BackendAddBody());
    Outf("✓ backend '{}' ({}) added\n", o.Name, o.Backend);
  } else if (a[0] == "list" || a[0] == "ls") {
    std::string body = c.get("/api/trigger/bindings");
    if (c.JSONOutput) return printAnswer(body);
    Out(TriggerListText(body));
  } else if (a[0] == "test") {
    if (a.size() < 2) throw Error("usage: velk trigger backend test <name>");
    verify(c, a[1]);
  } else {
    throw Error("unknown trigger backend subcommand: " + a[0]);
  }
}

}  // namespace

void TriggerDispatch(Client& c, const TriggerArgs& args) {
  const std::string sub = args.empty() ? "" : args[0];
  const TriggerArgs rest = args.empty() ? TriggerArgs{} : TriggerArgs(args.begin() + 1, args.end());
  if (sub.empty() || sub == "help" || sub == "-h" || sub == "--help") return Out(kTriggerHelp);
  if (sub == "enable" || sub == "disable") {
    c.post("/api/trigger/" + sub, json::object());
    return Out(std::string("✓ trigger watcher ") + (sub == "enable" ? "enabled" : "disabled") +
               "\n");
  }
  if (sub == "status") {
    std::string body = c.get("/api/trigger/status");
    return c.JSONOutput ? printAnswer(body) : Out(TriggerStatusText(body));
  }
  if (sub == "doctor") return doctor();
  if (sub == "list" || sub == "ls") {
    std::string body = c.get("/api/trigger/bindings");
    return c.JSONOutput ? printAnswer(body) : Out(TriggerListText(body));
  }
  if (sub == "bind") return bind(c, rest);
  if (sub == "unbind") {
    if (rest.empty()) throw Error("usage: velk trigger unbind <name>");
    c.del("/api/trigger/bindings/" + PathEscape(rest[0]));
    return Outf("✓ binding '{}' removed\n", rest[0]);
  }
  if (sub == "verify") return verify(c, rest.empty() ? "current" : rest[0]);
  if (sub == "backend") return backend(c, rest);
  if (sub == "explain") {
    std::string body = c.post("/api/trigger/explain", buildSyntheticEvent(rest));
    return c.JSONOutput ? printAnswer(body) : Out(TriggerExplainText(body));
  }
  if (sub == "dry-run" || sub == "dryrun") {
    std::string body = c.post("/api/trigger/dry-run", buildSyntheticEvent(rest));
    return c.JSONOutput ? printAnswer(body) : Out(TriggerDryRunText(body));
  }
  if (sub == "history") {
    std::string body = c.get("/api/trigger/history" + TriggerHistoryQuery(rest));
    return c.JSONOutput ? printAnswer(body) : Out(TriggerHistoryText(body));
  }
  if (sub == "scan") {
    json body = TriggerScanBody(rest);
    waitForProbes(c, body, body.contains("endpoints") ? body["endpoints"].size() : 7);
    std::string answer = c.post("/api/trigger/scan", body);
    return c.JSONOutput ? printAnswer(answer) : Out(TriggerScanText(answer));
  }
  if (sub == "autobind") {
    json body = TriggerAutobindBody(rest);
    waitForProbes(c, body, body.contains("endpoint") ? 1 : 7);
    std::string answer = c.post("/api/trigger/autobind", body);
    return c.JSONOutput ? printAnswer(answer) : Out(TriggerAutobindText(answer));
  }
  throw Error("unknown trigger subcommand: " + sub + "\nRun 'velk trigger help' for usage");
}

}  // namespace velk::cli
