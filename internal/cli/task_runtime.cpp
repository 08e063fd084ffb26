// The task words around a task's execution: diagnose, runs, events, heartbeat, reopen, reclaim,
// reassign, links and the ready list. Each is one request to the daemon; machine mode prints the
// answer as it came.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"
#include "internal/cli/tasks.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

json parsed(const std::string& body, const char* what) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw Errorf("parse {}: not a JSON object", what);
  return j;
}

// A member by its key as the daemon writes it, or the capitalised form of older daemons.
const json& member(const json& j, const char* key, const char* alt) {
  static const json none;
  if (!j.is_object()) return none;
  if (auto it = j.find(key); it != j.end()) return *it;
  if (auto it = j.find(alt); it != j.end()) return *it;
  return none;
}
std::string text(const json& j, const char* key, const char* alt) {
  const json& v = member(j, key, alt);
  return v.is_string() ? v.get<std::string>() : std::string();
}
int64_t number(const json& j, const char* key, const char* alt = "") {
  const json& v = member(j, key, alt);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

std::string joined(const json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!v.is_string()) continue;
    out += (out.empty() ? "" : ", ") + v.get<std::string>();
  }
  return out;
}

void printRawBody(const std::string& body) { Out(std::string(TrimSpace(body)) + "\n"); }

// TaskDiagnose: the daemon's findings on a task or card, worst first.
void diagnose(Client& c, const std::string& id) {
  const std::string body = c.get("/api/tasks/" + id + "/diagnostics");
  if (c.JSONOutput) return printRawBody(body);
  json j = parsed(body, "diagnostics");
  const json& list = member(j, "diagnostics", "Diagnostics");
  if (!list.is_array() || list.empty()) {
    return Outf("Task {}: no diagnostics \u2014 looks healthy.\n", id);
  }
  Outf("Task {} \u2014 {} diagnostic(s):\n\n", id, list.size());
  for (const auto& d : list) {
    const std::string sev = text(d, "severity", "Severity");
    const std::string label = sev == "warning"    ? "WARN"
                              : sev == "error"    ? "ERR "
                              : sev == "critical" ? "CRIT"
                                                  : sev;
    Outf("[{}] {}\n", label, text(d, "title", "Title"));
    if (std::string detail = text(d, "detail", "Detail"); !detail.empty()) {
      Outf("       {}\n", detail);
    }
    const json& actions = member(d, "actions", "Actions");
    if (actions.is_array() && !actions.empty()) {
      Out("       Actions:\n");
      for (const auto& act : actions) {
        const json& sug = member(act, "suggested", "Suggested");
        Outf("{}{:<10} {}\n", sug.is_boolean() && sug.get<bool>() ? "       > " : "       - ",
             text(act, "kind", "Kind"), text(act, "title", "Title"));
      }
    }
    Out("\n");
  }
}

void runs(Client& c, const std::string& id) {
  const std::string body = c.get("/api/tasks/" + id + "/runs");
  if (c.JSONOutput) return printRawBody(body);
  json j = parsed(body, "runs");
  const int64_t count = number(j, "count");
  if (count == 0) return Outf("Task {} — no run history.\n", id);
  Outf("Task {} — {} run(s):\n\n", id, count);
  for (const auto& r : member(j, "runs", "runs")) {
    const std::string status = text(r, "status", "Status"), outcome = text(r, "outcome", "Outcome");
    const std::string summary = text(r, "summary", "Summary"), err = text(r, "error", "Error");
    Outf("  run {:<3}  {:<10}  by {}\n", number(r, "id", "ID"), status,
         ttyCut(text(r, "claimant", "Claimant"), 40));
    if (!outcome.empty() && outcome != status) Outf("           outcome={}\n", outcome);
    if (!summary.empty()) Outf("           summary: {}\n", ttyCut(summary, 80));
    if (!err.empty()) Outf("           error:   {}\n", ttyCut(err, 80));
  }
}

void events(Client& c, const std::string& id) {
  const std::string body = c.get("/api/tasks/" + id + "/events");
  if (c.JSONOutput) return printRawBody(body);
  json j = parsed(body, "events");
  const int64_t count = number(j, "count");
  if (count == 0) return Outf("Task {} — no events.\n", id);
  Outf("Task {} — {} event(s):\n\n", id, count);
  for (const auto& e : member(j, "events", "events")) {
    std::string line = fmt::format("  {:<26}  by {}", text(e, "kind", "Kind"),
                                   ttyCut(text(e, "actor_did", "ActorDID"), 40));
    if (int64_t run = number(e, "run_id", "RunID"); run > 0) line += fmt::format("  run={}", run);
    Out(line + "\n");
    const std::string payload = text(e, "payload", "PayloadJSON");
    if (!payload.empty() && payload != "{}") Outf("       {}\n", ttyCut(payload, 100));
  }
}

void heartbeat(Client& c, const std::string& id, const Args& a) {
  int64_t ttl = 300;
  for (size_t i = 1; i + 1 < a.size(); ++i) {
    if (a[i] != "--ttl") continue;
    try {
      if (int64_t v = std::stoll(a[i + 1]); v >= 1) ttl = v;
    } catch (const std::exception&) {
    }
  }
  const std::string body = c.post("/api/tasks/" + id + "/heartbeat", json{{"ttl_seconds", ttl}});
  if (c.JSONOutput) return printRawBody(body);
  json j = json::parse(body, nullptr, false);
  if (j.is_object() && j.value("ok", false) == true) {
    return Outf("Heartbeat ok for task {} — lease extended by {}s.\n", id,
                number(j, "ttl_seconds"));
  }
  Outf("Heartbeat rejected for task {} — claim_lock no longer matches. Re-claim required.\n", id);
}

std::optional<std::string> flagValue(const Args& a, std::string_view name) {
  std::optional<std::string> out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == name && i + 1 < a.size()) out = a[i + 1];
    if (a[i].starts_with(std::string(name) + "=")) out = a[i].substr(name.size() + 1);
  }
  return out;
}

bool hasWord(const Args& a, std::string_view w) {
  return std::find(a.begin(), a.end(), w) != a.end();
}

}  // namespace

bool HandleTaskRuntimeWord(Client& c, const std::string& word, const Args& a) {
  auto need = [&](size_t n, const char* usage) {
    if (a.size() < n) throw Error(usage);
  };
  if (word == "diagnose") {
    need(1, "usage: velk task diagnose <id>");
    diagnose(c, a[0]);
  } else if (word == "runs") {
    need(1, "usage: velk task runs <id>");
    runs(c, a[0]);
  } else if (word == "events") {
    need(1, "usage: velk task events <id>");
    events(c, a[0]);
  } else if (word == "heartbeat") {
    need(1, "usage: velk task heartbeat <id> [--ttl 300]");
    heartbeat(c, a[0], a);
  } else if (word == "reopen") {
    need(1, "usage: velk task reopen <id>");
    const std::string body = c.post("/api/tasks/" + a[0] + "/reopen", json::object());
    if (c.JSONOutput) return printRawBody(body), true;
    Outf("Task {} reopened → state=created (open for new claims).\n", a[0]);
  } else if (word == "reclaim") {
    need(1, "usage: velk task reclaim <id> [--reason \"...\"]");
    const std::string reason = flagValue(a, "--reason").value_or("");
    const std::string body = c.post("/api/tasks/" + a[0] + "/reclaim", json{{"reason", reason}});
    if (c.JSONOutput) return printRawBody(body), true;
    const json r = json::parse(body, nullptr, false);
    const int64_t refunded =
        r.is_object() && r.value("deposit_refunded", json()).is_number_integer()
            ? r["deposit_refunded"].get<int64_t>()
            : 0;
    if (refunded > 0) {
      Outf("Task {} reclaimed → state=created (deposit refunded).\n", a[0]);
    } else {
      Outf("Task {} reclaimed → state=created.\n", a[0]);
    }
    if (!reason.empty()) Outf("Reason: {}\n", reason);
  } else if (word == "reassign") {
    need(2, "usage: velk task reassign <id> <to-did> [--reclaim-first]");
    const bool evict = hasWord(a, "--reclaim-first");
    const std::string body =
        c.post("/api/tasks/" + a[0] + "/reassign", json{{"to", a[1]}, {"reclaim_first", evict}});
    if (c.JSONOutput) return printRawBody(body), true;
    if (evict) {
      Outf("Task {} evicted current claimant and now suggests {}.\n", a[0], a[1]);
    } else {
      Outf("Task {} suggests next claimant {} (no eviction; current claimant unchanged).\n", a[0],
           a[1]);
    }
  } else if (word == "link" || word == "unlink") {
    need(2, word == "link" ? "usage: velk task link <parent-id> <child-id>"
                           : "usage: velk task unlink <parent-id> <child-id>");
    const std::string body = c.post("/api/tasks/" + a[0] + "/" + word, json{{"child_id", a[1]}});
    if (c.JSONOutput) return printRawBody(body), true;
    Outf("{}: {} → {}\n", word == "link" ? "Linked" : "Unlinked", a[0], a[1]);
  } else if (word == "links") {
    need(1, "usage: velk task links <id>");
    const std::string body = c.get("/api/tasks/" + a[0] + "/links");
    if (c.JSONOutput) return printRawBody(body), true;
    json j = json::parse(body, nullptr, false);
    const std::string parents = joined(member(j, "parents", "parents"));
    const std::string children = joined(member(j, "children", "children"));
    Outf("Task {}\n", a[0]);
    Outf("  parents:  {}\n", parents.empty() ? "(none)" : parents);
    Outf("  children: {}\n", children.empty() ? "(none)" : children);
  } else if (word == "ready") {
    const std::string body = c.get("/api/tasks/ready");
    if (c.JSONOutput) return printRawBody(body), true;
    json j = json::parse(body, nullptr, false);
    const int64_t count = number(j, "count");
    if (count == 0) {
      Out("No newly-ready tasks (no DAG children with all parents accepted).\n");
    } else {
      Outf("{} ready task(s):\n", count);
      for (const auto& id : member(j, "ready", "ready")) {
        if (id.is_string()) Outf("  {}\n", id.get<std::string>());
      }
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace velk::cli
