// The board and card words of the command line and their renderings.
#include "internal/cli/kanban.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

// ---- argument helpers

// The value of the last "--name=value" among args[from...]; nullopt when none.
std::optional<std::string> flag(const Args& a, size_t from, std::string_view prefix) {
  std::optional<std::string> v;
  for (size_t i = from; i < a.size(); ++i) {
    if (std::string_view(a[i]).substr(0, prefix.size()) == prefix) {
      v = a[i].substr(prefix.size());
    }
  }
  return v;
}

std::string flagOr(const Args& a, size_t from, std::string_view prefix) {
  return flag(a, from, prefix).value_or("");
}

bool flagSwitch(const Args& a, size_t from, std::string_view word) {
  return std::find(a.begin() + std::min(from, a.size()), a.end(), word) != a.end();
}

// Every valid occurrence counts in order; a bad value leaves the one before.
int64_t intFlag(const Args& a, size_t from, std::string_view prefix) {
  int64_t v = 0;
  for (size_t i = from; i < a.size(); ++i) {
    std::string_view s(a[i]);
    if (s.substr(0, prefix.size()) != prefix) continue;
    s.remove_prefix(prefix.size());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) v = n;
  }
  return v;
}

std::string readWhole(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Errorf("read {} file: open {}: {}", what, path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of a file flag met among args; files are read in the order met, before anything is
// sent. Returns true when set.
bool fileFlag(const Args& a, size_t from, std::string_view prefix, std::string_view what,
              std::string& out) {
  bool set = false;
  for (size_t i = from; i < a.size(); ++i) {
    std::string_view s(a[i]);
    if (s.substr(0, prefix.size()) != prefix) continue;
    out = readWhole(std::string(s.substr(prefix.size())), what);
    set = true;
  }
  return set;
}

[[noreturn]] void usage(std::string_view text) { throw Error(std::string(text)); }

json parseOr(const std::string& body, json fallback) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::vector<std::string> strs(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

void raw(const std::string& body) { Out(body + "\n"); }

std::string boardPath(std::string_view id) { return "/api/board/" + KanbanSegment(id); }
std::string cardPath(std::string_view id, std::string_view rest = "") {
  return "/api/cards/" + KanbanSegment(id) + std::string(rest);
}

// ---- board commands

void BoardCreate(Client& c, const std::string& id, const std::string& name,
                 const std::string& scope, const std::string& description) {
  if (id.empty() || name.empty()) {
    usage("usage: velk board create <id> --name=<name> [--scope=<s>] [--description=...]");
  }
  std::string body =
      c.post("/api/board",
             json{{"id", id}, {"name", name}, {"scope", scope}, {"description", description}});
  if (c.JSONOutput) return raw(body);
  json b;
  try {
    b = json::parse(body);
  } catch (const std::exception& e) {
    throw Error::Wrap("decode board", e);
  }
  Out("📋 Board created\n");
  Outf("   ID:    {}\n", str(b, "id"));
  Outf("   Name:  {}\n", str(b, "name"));
  if (!str(b, "scope").empty()) Outf("   Scope: {}\n", str(b, "scope"));
  Outf("   Owner: {}\n", str(b, "owner_did"));
  Outf("\nNext: velk board subscribe {} --skills=...\n", str(b, "id"));
}

void BoardList(Client& c, const std::string& scope, bool include_archived) {
  std::string query;
  if (include_archived) query = "include_archived=1";
  if (!scope.empty()) query += (query.empty() ? "" : "&") + ("scope=" + QueryEscape(scope));
  std::string body = c.get("/api/board" + (query.empty() ? "" : "?" + query));
  if (c.JSONOutput) return raw(body);
  json list;
  try {
    list = json::parse(body);
  } catch (const std::exception& e) {
    throw Error::Wrap("decode boards", e);
  }
  if (!list.is_array() || list.empty()) {
    Out("(no boards yet)\nTry: velk board create <id> --name=<name>\n");
    return;
  }
  for (const auto& b : list) {
    Outf("  {:<20}  {}{}\n", str(b, "id"), str(b, "name"),
         num(b, "archived_at") >= 1 ? " [archived]" : "");
    if (!str(b, "scope").empty()) Outf("    scope: {}\n", str(b, "scope"));
  }
}

void BoardInfo(Client& c, const std::string& id) {
  if (id.empty()) usage("usage: velk board info <board-id>");
  std::string body = c.get(boardPath(id));
  if (c.JSONOutput) return raw(body);
  json b;
  try {
    b = json::parse(body);
  } catch (const std::exception& e) {
    throw Error::Wrap("decode board", e);
  }
  Outf("📋 Board: {}\n", str(b, "id"));
  Outf("   Name:        {}\n", str(b, "name"));
  if (!str(b, "description").empty()) Outf("   Description: {}\n", str(b, "description"));
  if (!str(b, "scope").empty()) Outf("   Scope:       {}\n", str(b, "scope"));
  Outf("   Owner:       {}\n", str(b, "owner_did"));
  if (num(b, "archived_at") > 0) Out("   Status:      archived\n");
}

void BoardSubscribe(Client& c, const std::string& id, const std::vector<std::string>& roles,
                    const std::vector<std::string>& skills, int64_t max_wip, bool auto_claim) {
  if (id.empty()) {
    usage(
        "usage: velk board subscribe <board-id> [--skills=...] [--max-wip=N] [--auto-claim] "
        "[--roles=...]");
  }
  json req = json::object();
  if (!roles.empty()) req["roles"] = roles;
  if (!skills.empty()) req["skills"] = skills;
  if (max_wip > 0) req["max_in_progress"] = max_wip;
  if (auto_claim) req["auto_claim"] = true;
  std::string body = c.post(boardPath(id) + "/subscribe", req);
  if (c.JSONOutput) return raw(body);
  Outf("✓ Subscribed to board {}\n", id);
  if (!roles.empty()) Outf("  Roles:   {}\n", joined(roles, ", "));
  if (!skills.empty()) Outf("  Skills:  {}\n", joined(skills, ", "));
  if (max_wip > 0) Outf("  Max WIP: {}\n", max_wip);
  if (auto_claim) Out("  Auto-claim: on\n");
}

void BoardUnsubscribe(Client& c, const std::string& id) {
  if (id.empty()) usage("usage: velk board unsub <board-id>");
  c.del(boardPath(id) + "/subscribe");
  Outf("✓ Unsubscribed from {}\n", id);
}

void BoardArchive(Client& c, const std::string& id) {
  if (id.empty()) usage("usage: velk board archive <board-id>");
  c.post(boardPath(id) + "/archive", nullptr);
  Outf("✓ Archived board {}\n", id);
}

// ---- card commands

struct CardCreateOptions {
  std::string BoardID, Title, Description, Spec, Bundle, ParentID;
  std::vector<std::string> DependsOn;
  int64_t Reward = 0;
  std::string DecompositionKey;
};

json decodeObject(const std::string& text, std::string_view what) {
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "decode {} JSON: ", what);
  }
  if (!j.is_object()) throw Errorf("decode {} JSON: not a JSON object", what);
  return j;
}

void CardCreate(Client& c, const CardCreateOptions& o) {
  if (o.BoardID.empty()) {
    usage(
        "usage: velk board card new <board-id> --title=<...> [--spec-file=<path>] "
        "[--bundle-file=<path>]");
  }
  json req{{"title", o.Title}, {"description", o.Description}};
  if (!o.Spec.empty()) req["spec"] = decodeObject(o.Spec, "spec");
  if (!o.Bundle.empty()) req["bundle"] = decodeObject(o.Bundle, "bundle");
  if (!o.ParentID.empty()) req["parent_task_id"] = o.ParentID;
  if (!o.DependsOn.empty()) req["depends_on"] = o.DependsOn;
  if (o.Reward > 0) req["reward"] = o.Reward;
  if (!o.DecompositionKey.empty()) req["decomposition_key"] = o.DecompositionKey;
  std::string body = c.post(boardPath(o.BoardID) + "/cards", req);
  if (c.JSONOutput) return raw(body);
  json j = parseOr(body, json::object());
  Outf("📝 Card created: {}  [{}] {}\n", str(j, "id"), str(j, "column_key"), str(j, "title"));
}

void CardList(Client& c, const std::string& board, const std::string& column,
              const std::string& claimant) {
  std::string query;
  if (!claimant.empty()) query = "claimant=" + QueryEscape(claimant);
  if (!column.empty()) query += (query.empty() ? "" : "&") + ("column=" + QueryEscape(column));
  std::string body = c.get(boardPath(board) + "/cards" + (query.empty() ? "" : "?" + query));
  if (c.JSONOutput) return raw(body);
  json list;
  try {
    list = json::parse(body);
  } catch (const std::exception& e) {
    throw Error::Wrap("decode cards", e);
  }
  if (!list.is_array() || list.empty()) return Out("(no cards)\n");
  for (const auto& k : list) {
    std::string suffix;
    if (!str(k, "claimant").empty()) suffix += "  claimed=" + str(k, "claimant");
    if (num(k, "deps_count_remaining") > 0) {
      suffix += fmt::format("  deps={}", num(k, "deps_count_remaining"));
    }
    Outf("  {}  [{}] {}{}\n", str(k, "id"), str(k, "column_key"), str(k, "title"), suffix);
  }
}

void CardShow(Client& c, const std::string& id) {
  if (id.empty()) usage("usage: velk board card show <id>");
  std::string body = c.get(cardPath(id));
  if (c.JSONOutput) return raw(body);
  json k;
  try {
    k = json::parse(body);
  } catch (const std::exception& e) {
    throw Error::Wrap("decode card", e);
  }
  auto line = [&](const char* label, const char* key) {
    if (!str(k, key).empty()) Outf("   {}{}\n", label, str(k, key));
  };
  Outf("📝 Card: {}\n", str(k, "id"));
  Outf("   Title:       {}\n", str(k, "title"));
  line("Description: ", "description");
  Outf("   Board:       {}\n", str(k, "board_id"));
  Outf("   Column:      {}   (state={})\n", str(k, "column_key"), str(k, "state"));
  Outf("   Publisher:   {}\n", str(k, "publisher"));
  line("Claimant:    ", "claimant");
  line("Parent:      ", "parent_task_id");
  line("Handoff \u2192:   ", "handoff_target");
  if (num(k, "deps_count_remaining") > 0) {
    Outf("   Deps:        {} remaining\n", num(k, "deps_count_remaining"));
  }
  line("Paused:      ", "run_pause_reason");
  if (num(k, "failure_count") > 0) Outf("   Failures:    {}\n", num(k, "failure_count"));
  line("Acceptance:  ", "acceptance_mode");
  Outf("   Created:     {}\n", str(k, "created_at"));
  auto spec = k.find("spec");
  if (spec == k.end() || !spec->is_object()) return;
  Out("   Spec:\n");
  Outf("     goal:            {}\n", str(*spec, "goal"));
  auto done = strs(*spec, "done_when");
  if (!done.empty()) {
    Out("     done_when:\n");
    for (const auto& d : done) Outf("       - {}\n", d);
  }
  if (num(*spec, "max_retries") > 0) Outf("     max_retries:     {}\n", num(*spec, "max_retries"));
}

void CardMove(Client& c, const std::string& id, const std::string& to, const std::string& reason) {
  if (id.empty() || to.empty())
    usage("usage: velk board card move <id> --to=<column> [--reason=...]");
  c.post(cardPath(id, "/move"), json{{"to_column", to}, {"reason", reason}});
  Outf("✓ Moved {} \u2192 {}\n", id, to);
}

void CardPause(Client& c, const std::string& id, const std::string& reason) {
  if (id.empty() || reason.empty()) {
    usage("usage: velk board card pause <id> --reason=<waiting_on_subcards|budget_paused|...>");
  }
  c.post(cardPath(id, "/pause"), json{{"reason", reason}});
  Outf("⏸  Paused {} ({})\n", id, reason);
}

void CardResume(Client& c, const std::string& id) {
  if (id.empty()) usage("usage: velk board card resume <id>");
  c.post(cardPath(id, "/resume"), nullptr);
  Outf("▶  Resumed {}\n", id);
}

void CardSpawnBatch(Client& c, const std::string& parent, const std::string& batch) {
  if (parent.empty() || batch.empty()) {
    usage("usage: velk board card spawn-batch <parent-id> --from-file=<json>");
  }
  json b;
  try {
    b = json::parse(batch);
  } catch (const std::exception& e) {
    throw Error::Wrap("decode batch JSON", e);
  }
  if (!b.is_object() || (b.contains("items") && !b["items"].is_array())) {
    throw Error("decode batch JSON: items must be a list of objects");
  }
  std::string body =
      c.post(cardPath(parent, "/spawn-batch"), json{{"items", b.value("items", json(nullptr))}});
  if (c.JSONOutput) return raw(body);
  json j = parseOr(body, json::object());
  auto order = strs(j, "order");
  Outf("🌱 Spawned {} cards under {}:\n", order.size(), parent);
  json ids = j.value("ids_by_label", json::object());
  for (const auto& label : order) {
    Outf("  {:<15} \u2192 {}\n", label, ids.is_object() ? str(ids, label.c_str()) : "");
  }
}

void CardSubmit(Client& c, const std::string& id, const std::string& result,
                const std::vector<std::string>& spawned) {
  if (id.empty()) usage("usage: velk board card submit <id> --result=<text> [--spawned=t1,t2]");
  json req{{"result", result}};
  if (!spawned.empty()) req["claimed_spawned"] = spawned;
  std::string body = c.post(cardPath(id, "/submit"), req);
  if (c.JSONOutput) return raw(body);
  json j = parseOr(body, json::object());
  json card = j.value("card", json::object()), audit = j.value("audit", json::object());
  if (!card.is_object()) card = json::object();
  if (!audit.is_object()) audit = json::object();
  Outf("📤 Submitted {} \u2192 {}\n", id, str(card, "column_key"));
  if (audit.value("pass", json(false)) != json(true)) {
    Out("⚠ Audit hard-failed; card stayed in progress\n");
  }
  for (const auto& w : strs(audit, "warnings")) Outf("⚠ {}\n", w);
  auto missing = strs(audit, "missing_done_when");
  if (!missing.empty()) {
    Out("  Missing done_when items:\n");
    for (const auto& m : missing) Outf("    - {}\n", m);
  }
}

void CardComment(Client& c, const std::string& id, const std::string& text) {
  if (id.empty() || text.empty()) usage("usage: velk board card comment <id> --body=<text>");
  std::string body = c.post(cardPath(id, "/comments"), json{{"body", text}});
  if (c.JSONOutput) return raw(body);
  const int64_t n = num(parseOr(body, json::object()), "mention_count");
  Outf("💬 Comment posted ({} mention{} queued)\n", n, n == 1 ? "" : "s");
}

void CardListComments(Client& c, const std::string& id) {
  if (id.empty()) usage("usage: velk board card comments <id>");
  std::string body = c.get(cardPath(id, "/comments"));
  if (c.JSONOutput) return raw(body);
  json list;
  try {
    list = json::parse(body);
  } catch (const std::exception& e) {
    throw Error::Wrap("decode comments", e);
  }
  if (!list.is_array() || list.empty()) return Out("(no comments yet)\n");
  for (const auto& k : list) Outf("  [{}] {}\n    \n", str(k, "author"), str(k, "body"));
}

void CardCheckpoint(Client& c, const std::string& id, const std::string& summary,
                    const std::string& cid) {
  if (id.empty() || summary.empty()) {
    usage("usage: velk board card checkpoint <id> --summary=<text> [--cid=<bafy...>]");
  }
  json req{{"summary", summary}};
  if (!cid.empty()) req["body_cid"] = cid;
  std::string body = c.post(cardPath(id, "/checkpoint"), req);
  if (c.JSONOutput) return raw(body);
  json j = parseOr(body, json::object());
  Outf("📍 Checkpoint #{} recorded  (cid={})\n", num(j, "seq"), str(j, "cid"));
}

void CardHeartbeat(Client& c, const std::string& id, int64_t run_id) {
  if (id.empty() || run_id == 0) usage("usage: velk board card heartbeat <id> --run-id=N");
  c.post(cardPath(id, "/heartbeat"), json{{"run_id", run_id}});
  Outf("💓 heartbeat for run {}\n", run_id);
}

// The request lasts as long as the run: it is not held to the client's usual time-out. An
// interrupt (Ctrl-C, or a termination request) ends the run too: the request waits on a thread
// of its own while the signal is taken here, and the daemon is asked to abort the card's run;
// the run's answer then comes as usual. A second interrupt leaves at once.
void CardRun(const Client& c, const std::string& id, const std::string& adapter,
             const std::string& workdir) {
  if (id.empty()) usage("usage: velk board card run <id> [--adapter=hermes|noop] [--workdir=...]");
  json req = json::object();
  if (!adapter.empty()) req["adapter_id"] = adapter;
  if (!workdir.empty()) req["workdir"] = workdir;
  Client waiting = c;
  waiting.HTTPClient.Timeout = std::chrono::hours(24 * 30);

  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &old);  // threads started from here on inherit it
  std::atomic<bool> done{false};
  std::string body;
  std::exception_ptr failed;
  std::thread request([&] {
    try {
      body = waiting.post(cardPath(id, "/run"), req);
    } catch (...) {
      failed = std::current_exception();
    }
    done.store(true);
  });
  bool interrupted = false;
  while (!done.load()) {
    const timespec tick{.tv_sec = 0, .tv_nsec = 100'000'000};
    const int sig = sigtimedwait(&stops, nullptr, &tick);
    if (sig != SIGINT && sig != SIGTERM) continue;
    if (interrupted) std::_Exit(130);
    interrupted = true;
    Err("\u23F9 interrupted: aborting the run\u2026\n");
    try {
      Client quick = c;
      quick.post(cardPath(id, "/run/abort"), json::object());
    } catch (const std::exception& e) {
      Errf("  abort failed: {} (interrupt again to leave)\n", e.what());
    }
  }
  request.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed) std::rethrow_exception(failed);

  if (c.JSONOutput) {
    raw(body);
  } else {
    json j = parseOr(body, json::object());
    Outf("\U0001F680 Run completed: run_id={} status={} events={} duration={}ms\n", num(j, "RunID"),
         str(j, "Status"), num(j, "Events"), num(j, "Duration"));
    if (const std::string summary = str(j, "Summary"); !summary.empty()) {
      Outf("   summary: {}\n", summary);
    }
  }
  if (interrupted) throw Error("run interrupted");
}

void CardHandoff(Client& c, const std::string& id, const std::string& to,
                 const std::string& partial, const std::string& reason) {
  if (id.empty() || to.empty()) {
    usage(
        "usage: velk board card handoff <id> --to=<did> [--partial-cid=<cid>] "
        "[--reason=<text>]");
  }
  json req{{"to_did", to}};
  if (!partial.empty()) req["partial_cid"] = partial;
  if (!reason.empty()) req["reason"] = reason;
  c.post(cardPath(id, "/handoff"), req);
  Outf("🤝 Handoff offered: {} \u2192 {}\n", id, to);
}

void CardHandoffAccept(Client& c, const std::string& id) {
  if (id.empty()) usage("usage: velk board card handoff-accept <id>");
  c.post(cardPath(id, "/handoff/accept"), nullptr);
  Outf("✓ Handoff accepted: {}\n", id);
}

void CardHandoffDecline(Client& c, const std::string& id, const std::string& rationale) {
  if (id.empty()) usage("usage: velk board card handoff-decline <id> [--rationale=<text>]");
  json req = json::object();
  if (!rationale.empty()) req["rationale"] = rationale;
  c.post(cardPath(id, "/handoff/decline"), req);
  Outf("✗ Handoff declined: {}\n", id);
}

void CardReview(Client& c, const std::string& id, const std::string& verdict,
                const std::string& rationale) {
  if (id.empty() || verdict.empty()) {
    usage("usage: velk board card review <id> --verdict=accept|reject [--rationale=...]");
  }
  c.post(cardPath(id, "/review"), json{{"verdict", verdict}, {"rationale", rationale}});
  Outf("✓ Review recorded: {} on {}\n", verdict, id);
}

}  // namespace

std::vector<std::string> splitCSVNoEmpty(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) {
      piece.remove_prefix(1);
    }
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) {
      piece.remove_suffix(1);
    }
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::string KanbanSegment(std::string_view id) {
  static constexpr std::string_view kKeep = "-_.~$&+:=@";
  std::string out;
  for (unsigned char ch : id) {
    if (std::isalnum(ch) || kKeep.find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

bool IsKanbanBoardWord(std::string_view w) {
  for (std::string_view k :
       {"ls", "list", "sub", "subscribe", "unsub", "info", "card", "create", "archive"}) {
    if (w == k) return true;
  }
  return false;
}

void dispatchKanbanBoardSubcommand(Client& c, const Args& a) {
  if (a.empty()) usage("usage: velk board <create|list|info|subscribe|unsub|archive> ...");
  const std::string& w = a[0];
  if (w == "card") return dispatchKanbanCardSubcommand(c, Args(a.begin() + 1, a.end()));
  if (w == "list" || w == "ls") {
    return BoardList(c, flagOr(a, 1, "--scope="), flagSwitch(a, 1, "--include-archived"));
  }
  static const std::map<std::string, std::string> usages = {
      {"info", "usage: velk board info <id>"},
      {"create", "usage: velk board create <id> --name=<name> [--scope=<s>] [--description=...]"},
      {"subscribe",
       "usage: velk board subscribe <id> [--skills=a,b] [--max-wip=N] [--auto-claim] "
       "[--roles=...]"},
      {"sub",
       "usage: velk board subscribe <id> [--skills=a,b] [--max-wip=N] [--auto-claim] "
       "[--roles=...]"},
      {"unsub", "usage: velk board unsub <id>"},
      {"archive", "usage: velk board archive <id>"}};
  auto u = usages.find(w);
  if (u == usages.end()) throw Errorf("unknown board subcommand {}", Quote(w));
  if (a.size() < 2) usage(u->second);
  const std::string& id = a[1];
  if (w == "info") return BoardInfo(c, id);
  if (w == "create") {
    return BoardCreate(c, id, flagOr(a, 2, "--name="), flagOr(a, 2, "--scope="),
                       flagOr(a, 2, "--description="));
  }
  if (w == "subscribe" || w == "sub") {
    return BoardSubscribe(c, id, splitCSVNoEmpty(flagOr(a, 2, "--roles=")),
                          splitCSVNoEmpty(flagOr(a, 2, "--skills=")),
                          static_cast<int>(intFlag(a, 2, "--max-wip=")),
                          flagSwitch(a, 2, "--auto-claim"));
  }
  if (w == "unsub") return BoardUnsubscribe(c, id);
  BoardArchive(c, id);
}

void dispatchKanbanCardSubcommand(Client& c, const Args& a) {
  if (a.empty()) {
    usage("usage: velk board card <new|list|show|move|pause|resume|spawn-batch|submit|review> ...");
  }
  const std::string& w = a[0];
  static const std::map<std::string, std::string> usages = {
      {"list", "usage: velk board card list <board-id> [--column=<key>] [--claimant=<did>]"},
      {"ls", "usage: velk board card list <board-id> [--column=<key>] [--claimant=<did>]"},
      {"new",
       "usage: velk board card new <board-id> --title=<t> [--spec-file=<f>] [--bundle-file=<f>] "
       "[--parent=<id>] [--depends-on=t1,t2] [--reward=N]"},
      {"create",
       "usage: velk board card new <board-id> --title=<t> [--spec-file=<f>] [--bundle-file=<f>] "
       "[--parent=<id>] [--depends-on=t1,t2] [--reward=N]"},
      {"show", "usage: velk board card show <task-id>"},
      {"move", "usage: velk board card move <task-id> --to=<column> [--reason=...]"},
      {"pause", "usage: velk board card pause <task-id> --reason=<reason>"},
      {"resume", "usage: velk board card resume <task-id>"},
      {"submit", "usage: velk board card submit <task-id> --result=<text> [--spawned=t1,t2]"},
      {"review",
       "usage: velk board card review <task-id> --verdict=accept|reject [--rationale=...]"},
      {"comment", "usage: velk board card comment <task-id> --body=<text>"},
      {"comments", "usage: velk board card comments <task-id>"},
      {"checkpoint", "usage: velk board card checkpoint <task-id> --summary=<text> [--cid=<bafy>]"},
      {"heartbeat", "usage: velk board card heartbeat <task-id> --run-id=N"},
      {"run", "usage: velk board card run <id> [--adapter=hermes|noop] [--workdir=...]"},
      {"handoff",
       "usage: velk board card handoff <id> --to=<did> [--partial-cid=<cid>] [--reason=<text>]"},
      {"handoff-accept", "usage: velk board card handoff-accept <id>"},
      {"handoff-decline", "usage: velk board card handoff-decline <id> [--rationale=<text>]"},
      {"spawn-batch", "usage: velk board card spawn-batch <parent-id> --from-file=<batch.json>"}};
  auto u = w.size() >= 2 && w.size() <= 15 ? usages.find(w) : usages.end();
  if (u == usages.end()) throw Errorf("unknown board card subcommand {}", Quote(w));
  if (a.size() < 2) usage(u->second);
  const std::string& id = a[1];
  if (w == "list" || w == "ls") {
    return CardList(c, id, flagOr(a, 2, "--column="), flagOr(a, 2, "--claimant="));
  }
  if (w == "new" || w == "create") {
    CardCreateOptions o{.BoardID = id,
                        .Title = flagOr(a, 2, "--title="),
                        .Description = flagOr(a, 2, "--description="),
                        .ParentID = flagOr(a, 2, "--parent="),
                        .DependsOn = splitCSVNoEmpty(flagOr(a, 2, "--depends-on=")),
                        .Reward = intFlag(a, 2, "--reward="),
                        .DecompositionKey = flagOr(a, 2, "--decomposition-key=")};
    fileFlag(a, 2, "--spec-file=", "spec", o.Spec);
    fileFlag(a, 2, "--bundle-file=", "bundle", o.Bundle);
    return CardCreate(c, o);
  }
  if (w == "show") return CardShow(c, id);
  if (w == "move") return CardMove(c, id, flagOr(a, 2, "--to="), flagOr(a, 2, "--reason="));
  if (w == "pause") return CardPause(c, id, flagOr(a, 2, "--reason="));
  if (w == "resume") return CardResume(c, id);
  if (w == "submit") {
    // --result= and --result-file= fill one value; the last one given wins.
    std::string result;
    for (size_t i = 2; i < a.size(); ++i) {
      std::string_view s(a[i]);
      if (s.substr(0, 9) == "--result=") result = a[i].substr(9);
      if (s.substr(0, 14) == "--result-file=") result = readWhole(a[i].substr(14), "result");
    }
    return CardSubmit(c, id, result, splitCSVNoEmpty(flagOr(a, 2, "--spawned=")));
  }
  if (w == "review") {
    return CardReview(c, id, flagOr(a, 2, "--verdict="), flagOr(a, 2, "--rationale="));
  }
  if (w == "comment") return CardComment(c, id, flagOr(a, 2, "--body="));
  if (w == "comments") return CardListComments(c, id);
  if (w == "checkpoint") {
    return CardCheckpoint(c, id, flagOr(a, 2, "--summary="), flagOr(a, 2, "--cid="));
  }
  if (w == "heartbeat") return CardHeartbeat(c, id, intFlag(a, 2, "--run-id="));
  if (w == "run") return CardRun(c, id, flagOr(a, 2, "--adapter="), flagOr(a, 2, "--workdir="));
  if (w == "handoff") {
    return CardHandoff(c, id, flagOr(a, 2, "--to="), flagOr(a, 2, "--partial-cid="),
                       flagOr(a, 2, "--reason="));
  }
  if (w == "handoff-accept") return CardHandoffAccept(c, id);
  if (w == "handoff-decline") return CardHandoffDecline(c, id, flagOr(a, 2, "--rationale="));
  std::string batch;
  fileFlag(a, 2, "--from-file=", "batch", batch);
  CardSpawnBatch(c, id, batch);
}

}  // namespace velk::cli
