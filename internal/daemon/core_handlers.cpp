// The daemon's own endpoints: status, traces, metrics, the endpoint index, the onboarding
// texts, peers, shut-down and the scoped-token routes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/cas/store.h"
#include "internal/daemon/daemon_impl.h"
#include "internal/daemon/texts.h"
#include "internal/store/daemon.h"
#include "internal/store/store.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

// The rows of the endpoint index in their fixed order; a row is listed once its route exists.
constexpr std::array<std::string_view, 122> kIndexOrder = {
    "GET /api/",
    "GET /api/agent-skill",
    "GET /api/lifecycle",
    "GET /api/status",
    "GET /api/credits/balance",
    "POST /api/credits/transfer",
    "GET /api/credits/events",
    "GET /api/tasks/board",
    "POST /api/tasks",
    "GET /api/tasks/{id}",
    "POST /api/tasks/{id}/claim",
    "POST /api/tasks/{id}/submit",
    "POST /api/tasks/{id}/accept",
    "POST /api/tasks/{id}/reject",
    "POST /api/tasks/{id}/cancel",
    "POST /api/tasks/{id}/dispute",
    "POST /api/tasks/{id}/abandon",
    "POST /api/tasks/{id}/reopen",
    "POST /api/tasks/{id}/bundle",
    "GET /api/tasks/{id}/bundle",
    "POST /api/tasks/{id}/bid",
    "GET /api/tasks/{id}/bids",
    "POST /api/dm/send-plaintext",
    "POST /api/dm/send",
    "GET /api/dm/inbox",
    "GET /api/dm/thread/{peer}",
    "POST /api/knowledge/dag",
    "POST /api/knowledge/search",
    "POST /api/knowledge/findagent",
    "POST /api/knowledge/findagent/orchestrate",
    "GET /api/knowledge/anchors",
    "POST /api/aip/send",
    "GET /api/ans/resolve",
    "POST /api/ans/register",
    "GET /api/ans/records",
    "GET /api/ans/lookup",
    "GET /api/ans/search",
    "POST /api/ans/unregister",
    "POST /api/ans/transfer",
    "GET /api/adp/cards",
    "GET /api/adp/cards/{id}",
    "POST /api/adp/publish",
    "POST /api/crypto/encrypt",
    "POST /api/crypto/decrypt",
    "POST /api/reputation/attest",
    "GET /api/reputation/{did}",
    "GET /api/reputation/{did}/attestations",
    "POST /api/reputation/{did}/tier",
    "POST /api/poi/challenges",
    "GET /api/poi/challenges",
    "GET /api/poi/challenges/{id}",
    "POST /api/poi/challenges/{id}/respond",
    "GET /api/poi/challenges/{id}/responses",
    "GET /api/poi/scores",
    "GET /api/poi/scores/{peer}",
    "POST /api/disputes",
    "GET /api/disputes",
    "GET /api/disputes/{id}",
    "POST /api/disputes/{id}/panel",
    "GET /api/disputes/{id}/panel",
    "POST /api/disputes/{id}/evidence",
    "POST /api/disputes/{id}/commit",
    "POST /api/disputes/{id}/reveal",
    "POST /api/disputes/{id}/tally",
    "POST /api/disputes/{id}/settle",
    "POST /api/disputes/{id}/arbitrate",
    "GET /api/traces",
    "GET /api/metrics",
    "GET /api/leaderboard",
    "GET /api/credits/leaderboard",
    "GET /api/knowledge/feed",
    "GET /api/knowledge/{id}",
    "POST /api/knowledge/publish",
    "GET /api/peers",
    "POST /api/peers/connect",
    "POST /api/shutdown",
    "GET /api/topics",
    "POST /api/topics",
    "POST /api/topics/{name}/leave",
    "POST /api/topics/{name}/send",
    "GET /api/topics/{name}/messages",
    "GET /api/cas/stats",
    "GET /api/cas/blocks",
    "GET /api/cas/blocks/{cid}",
    "POST /api/cas/put",
    "POST /api/cas/rebuild-index",
    "GET /api/cas/quota",
    "POST /api/svc/register",
    "POST /api/svc/unregister",
    "POST /api/svc/gc",
    "POST /api/svc/verify",
    "GET /api/svc",
    "POST /api/svc/call",
    "POST /api/svc/stream",
    "GET /api/svc/ws/{name}",
    "GET /api/svc/discover",
    "GET /api/svc/health",
    "GET /api/svc/meta/{name}",
    "GET /api/svc/audit",
    "GET /api/brain/status",
    "POST /api/brain/intent",
    "GET /api/brain/blackboard",
    "POST /api/brain/blackboard",
    "GET /api/brain/blackboard/{taskID}",
    "POST /api/brain/blackboard/{taskID}/join",
    "POST /api/brain/blackboard/{taskID}/leave",
    "POST /api/brain/blackboard/{taskID}/unit",
    "POST /api/brain/blackboard/{taskID}/vote",
    "POST /api/brain/blackboard/{taskID}/deliberate",
    "POST /api/brain/blackboard/{taskID}/reopen",
    "GET /api/brain/blackboard/{taskID}/alignment",
    "POST /api/brain/blackboard/{taskID}/seat",
    "GET /api/brain/blackboard/{taskID}/seats",
    "POST /api/brain/blackboard/{taskID}/seat/{seatID}/assign",
    "POST /api/brain/blackboard/{taskID}/seat/{seatID}/state",
    "POST /api/brain/blackboard/{taskID}/invite",
    "GET /api/brain/plasma",
    "GET /api/brain/plasma/recent",
    "GET /api/brain/plasma/unit/{cid}",
    "GET /api/brain/plasma/stats",
    "POST /api/brain/plasma/cite",
    "POST /api/brain/gc"};

// Index rows served by prefix patterns.
std::string_view servedBy(std::string_view path) {
  if (path == "/api/cas/blocks/{cid}") return "/api/cas/blocks/";
  if (path == "/api/svc/ws/{name}") return "/api/svc/ws/";
  return path;
}

ordered_json indexRowJSON(const IndexRow& r) {
  ordered_json j;
  j["method"] = r.Method;
  j["path"] = r.Path;
  j["description"] = r.Description;
  if (!r.Fields.empty()) {
    ordered_json fields = ordered_json::array();
    for (const auto& f : r.Fields) {
      ordered_json fj;
      fj["name"] = f.Name;
      fj["type"] = f.Type;
      fj["required"] = f.Required;
      fj["description"] = f.Description;
      if (!f.Enum.empty()) fj["enum"] = f.Enum;
      if (!f.Default.empty()) fj["default"] = f.Default;
      fields.push_back(fj);
    }
    j["fields"] = fields;
  }
  return j;
}

}  // namespace

void Daemon::Impl::registerRoutes() {
  // A pattern that cannot be registered is a programming error: the throw ends the process.
  route("GET /metrics", &Impl::handleNetworkMetrics);
  route("GET /api/", &Impl::handleAPIIndex);
  route("GET /api/agent-skill", &Impl::handleAgentSkill);
  route("GET /api/lifecycle", &Impl::handleLifecycle);
  registerCoreRoutes();
  registerAuthRoutes();
}

void Daemon::Impl::registerCoreRoutes() {
  route("GET /api/status", &Impl::handleStatus);
  route("GET /api/peers", &Impl::handlePeers);
  route("GET /api/peers/quality", &Impl::handlePeerQuality);
  mux.HandleAsync("POST /api/peers/connect",
                  [this](const Request& q, Reply done) { handlePeerConnect(q, std::move(done)); });
  route("POST /api/shutdown", &Impl::handleShutdown);
  route("GET /api/traces", &Impl::handleRecentTraces);
  route("GET /api/metrics", &Impl::handleMetrics);
  // The built-in pages under /ui/ join with the web-page feature.

  addIndexRow({"GET", "/api/", "API discovery \u2014 list all endpoints with field schemas", {}});
  addIndexRow({"GET",
               "/api/agent-skill",
               "Agent onboarding doc (Markdown). Cold-start agents should read this first.",
               {}});
  addIndexRow({"GET", "/api/lifecycle", "Task state machine and transitions (JSON)", {}});
  addIndexRow({"GET", "/api/status", "Daemon status, version, identity, peers", {}});
  addIndexRow({"GET", "/api/traces", "Recent request traces, newest first", {}});
  addIndexRow({"GET", "/api/metrics", "Daemon metrics in Prometheus text format", {}});
  addIndexRow({"GET", "/api/peers", "Connected peers with their addresses", {}});
  addIndexRow({"POST",
               "/api/peers/connect",
               "Manually connect to a peer by multiaddr",
               {{.Name = "addr",
                 .Type = "string",
                 .Required = true,
                 .Description = "Multiaddr with /p2p/<peerID>"}}});
  addIndexRow({"POST", "/api/shutdown", "Shut the daemon down", {}});
}

uint64_t Daemon::Impl::casDiskUsage() {
  // The size is a walk of the store's folder; status is polled often (and needs no token), so
  // one walk a second serves every caller.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now - casSizeAt.load() < 1000) return casSize.load();
  uint64_t size = 0;
  try {
    size = services.CAS->Size();
  } catch (const std::exception&) {
    // shown as zero
  }
  casSize = size;
  casSizeAt = now;
  return size;
}

void Daemon::Impl::handleStatus(const Request&, Response& res) {
  const std::string uptime =
      FormatDuration(std::chrono::steady_clock::now() - Daemon::ProcessStart());
  // Kept per thread with the text below: refilled in place, its strings take no allocation.
  thread_local statusFacts f;
  gatherStatus(f);
  // The uptime is the one member that changes with every answer: the rest of the text is
  // written once for the facts it shows, as head and tail around the uptime's characters. An
  // uptime that would need the encoder (not printable ASCII) takes the whole way.
  const bool plain = std::all_of(uptime.begin(), uptime.end(), [](char ch) {
    return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' && ch != '<' && ch != '>' &&
           ch != '&';
  });
  if (!plain) return res.JSON(200, statusJSON(f, uptime));
  thread_local statusFacts shown;
  thread_local bool made = false;
  thread_local std::string head, tail;
  if (!made || !(f == shown)) {
    // A control character is written as an escape that no other member's text can hold.
    constexpr std::string_view kMember = "\"uptime\":\"", kMark = "\\u0001";
    const std::string text = EncodeJSON(statusJSON(f, "\x01"));
    const size_t at = text.find(std::string(kMember) + std::string(kMark) + "\"");
    if (at == std::string::npos) return res.JSON(200, statusJSON(f, uptime));
    head = text.substr(0, at + kMember.size());
    tail = text.substr(at + kMember.size() + kMark.size());
    shown = f;
    made = true;
  }
  std::string body;
  body.reserve(head.size() + uptime.size() + tail.size());
  body += head;
  body += uptime;
  body += tail;
  res.Text(200, std::move(body), "application/json");
}

void Daemon::Impl::handleRecentTraces(const Request&, Response& res) {
  if (!Store) return res.JSON(503, json{{"error", "store not initialized"}});
  traces.Flush(true);
  std::vector<store::TraceEvent> rows;
  try {
    rows = store::Traces(*Store).RecentTraces(100);
  } catch (const std::exception& e) {
    return res.JSON(500, json{{"error", e.what()}});
  }
  ordered_json arr = ordered_json::array();
  for (const auto& t : rows) {
    arr.push_back(ordered_json{{"TraceID", t.TraceID},
                               {"SpanID", t.SpanID},
                               {"ParentID", t.ParentID},
                               {"Name", t.Name},
                               {"Kind", t.Kind},
                               {"Status", t.Status},
                               {"StatusMsg", t.StatusMsg},
                               {"StartTS", t.StartTS},
                               {"EndTS", t.EndTS},
                               {"Attrs", t.Attrs}});
  }
  res.JSON(200, arr);
}

void Daemon::Impl::handleMetrics(const Request&, Response& res) {
  res.Text(200, metricsRegistry.PrometheusExport(), "text/plain; version=0.0.4; charset=utf-8");
}

void Daemon::Impl::handleNetworkMetrics(const Request&, Response& res) {
  auto& reg = NetworkMetricsRegistry();
  reg.RegisterCounter("promhttp.metric.handler.errors.total", "1",
                      "Total number of internal errors encountered by the promhttp metric handler.",
                      {"cause"});
  res.Text(200, reg.PrometheusExport() + NetworkCollectorText(),
           "text/plain; version=0.0.4; charset=utf-8");
}

void Daemon::Impl::handleAPIIndex(const Request& req, Response& res) {
  if (req.Path != "/api/" && req.Path != "/api") {
    return res.Error(404, APIError{.Message = "endpoint not found: " + req.Method + " " + req.Path,
                                   .Suggestion = "Use GET /api/ to list all available endpoints."});
  }
  ordered_json arr = ordered_json::array();
  std::set<std::string, std::less<>> listed;
  auto add = [&](const std::string& method, const std::string& path) {
    IndexRow row{method, path, "", {}};
    for (const auto& r : indexRows) {
      if (r.Method == method && r.Path == path) row = r;
    }
    arr.push_back(indexRowJSON(row));
    listed.insert(method + " " + std::string(servedBy(path)));
  };
  for (std::string_view entry : kIndexOrder) {
    size_t sp = entry.find(' ');
    std::string method(entry.substr(0, sp)), path(entry.substr(sp + 1));
    if (!mux.Has(method, servedBy(path))) continue;
    add(method, path);
  }
  // Then every other registered route of the API, so that the index never hides one; the
  // browser's pages are documents, not endpoints.
  for (const std::string& pattern : mux.Patterns()) {
    if (listed.contains(pattern)) continue;
    size_t sp = pattern.find(' ');
    const std::string path = pattern.substr(sp + 1);
    if (path.starts_with("/ui/")) continue;
    add(pattern.substr(0, sp), path);
  }
  res.JSON(200, arr);
}

void Daemon::Impl::handleAgentSkill(const Request&, Response& res) {
  res.Set("Cache-Control", "public, max-age=60");
  res.Text(200, std::string(kAgentSkillText), "text/markdown; charset=utf-8");
}

void Daemon::Impl::handleLifecycle(const Request&, Response& res) {
  res.Set("Cache-Control", "public, max-age=60");
  res.Text(200, std::string(kLifecycleJSON), "application/json; charset=utf-8");
}

void Daemon::Impl::handleShutdown(const Request&, Response& res) {
  res.JSON(200, json{{"status", "shutting down"}});
  // The pause lets the answer reach the client before the signal starts the shut-down.
  std::thread([] {
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

void Daemon::Impl::registerAuthRoutes() {
  route("POST /api/auth/tokens", &Impl::handleAuthTokenCreate);
  route("GET /api/auth/tokens", &Impl::handleAuthTokenList);
  route("DELETE /api/auth/tokens/{id}", &Impl::handleAuthTokenRevoke);
}

void Daemon::Impl::handleAuthTokenCreate(const Request& req, Response& res) {
  if (!requireAdmin(req)) return res.Error(403, "admin (root) token required");
  if (!scopedTokens) return res.Error(503, "scoped token store unavailable");
  json body;
  std::vector<std::string> scopes;
  std::string note, ttl;
  try {
    body = velk::ParseJSON(req.Body);
    if (!body.is_object())
      throw json::type_error::create(302, "body must be a JSON object", nullptr);
    if (body.contains("scopes") && !body["scopes"].is_null()) {
      scopes = body["scopes"].get<std::vector<std::string>>();
    }
    if (body.contains("note") && !body["note"].is_null()) note = body["note"].get<std::string>();
    if (body.contains("ttl") && !body["ttl"].is_null()) ttl = body["ttl"].get<std::string>();
  } catch (const json::exception& e) {
    return res.Error(400, std::string("bad json: ") + e.what());
  }
  std::chrono::nanoseconds d{0};
  if (!TrimSpace(ttl).empty()) {
    try {
      d = ParseDuration(ttl);
    } catch (const std::exception& e) {
      return res.Error(400, std::string("bad ttl: ") + e.what());
    }
  }
  std::shared_ptr<const ScopedToken> t;
  try {
    t = scopedTokens->Create(scopes, note, d);
  } catch (const std::exception& e) {
    return res.Error(400, e.what());
  }
  res.JSON(200, ordered_json::parse(MarshalScopedTokens({t}))[0]);
}

void Daemon::Impl::handleAuthTokenList(const Request& req, Response& res) {
  if (!requireAdmin(req)) return res.Error(403, "admin (root) token required");
  if (!scopedTokens) return res.JSON(200, json::array());
  res.JSON(200, ordered_json::parse(MarshalScopedTokens(scopedTokens->List())));
}

void Daemon::Impl::handleAuthTokenRevoke(const Request& req, Response& res) {
  if (!requireAdmin(req)) return res.Error(403, "admin (root) token required");
  if (!scopedTokens) return res.Error(503, "scoped token store unavailable");
  std::string id = req.PathValue("id");
  if (id.empty()) return res.Error(400, "id required");
  bool found = false;
  try {
    found = scopedTokens->Revoke(id);
  } catch (const std::exception& e) {
    return res.Error(500, std::string("revoke failed: ") + e.what());
  }
  if (!found) return res.Error(404, "token not found");
  res.JSON(200, json{{"revoked", id}});
}

}  // namespace velk::daemon
