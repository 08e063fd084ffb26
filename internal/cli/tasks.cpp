#include "internal/cli/tasks.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/cli/bundle.h"
#include "internal/cli/envelope.h"
#include "internal/cli/render.h"
#include "internal/cli/typed_flow.h"
#include "internal/config/config.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr std::string_view kTaskUsage =
    "Usage: velk task <command> [args]\n\nWorker (one-shot, recommended):\n  work-on <id> "
    "--result \"...\"              Text answer (claim + submit in one step)\n  claim <id> && "
    "bundle deliver <id> ./out  File / multi-file deliverable\n\nPublisher:\n  publish <title> "
    "<reward> [--deposit] [desc]   Publish a new task (reward=0 or >=100)\n  list             "
    "                             Show task board (alias: board)\n  get [-v] <id>            "
    "                     View task details (-v for full info)\n  review <id>                 "
    "                  Inspect submission + file list\n  bundle <id> [--unpack <dir>]         "
    "         Download / preview worker's bundle\n  accept <id> | reject <id>                "
    "     Release reward / send back\n  cancel <id>                                   Cancel "
    "your own task\n\nAdvanced (manual control over each step — use only if work-on/deliver "
    "don't fit):\n  claim <id>                                    Reserve an open task\n  "
    "evidence post <id> --description \"...\"        Stash evidence CID for the next submit\n  "
    "bundle-json <id> --result \"...\"               Upload a JSON-only bundle (daemon packs)\n "
    " submit <id> [file-or-dir]                     Submit deliverable (path = file/dir to "
    "pack;\n                                                no path = use the previously "
    "stashed CID)\n\nOther:\n  abandon <id>                                  Abandon a "
    "claimed task\n  reopen <id>                                   Re-open a rejected task\n  "
    "runs <id> | events <id>                       Run history / event log\n  "
    "heartbeat <id> [--ttl 300]                    Keep a claim's lease alive\n  "
    "reclaim <id> [--reason ...]                   Take a stuck claim back (deposit "
    "refunded)\n  reassign <id> <did> [--reclaim-first]         Suggest the next claimant\n  "
    "link|unlink <parent> <child>                  Task dependencies; links <id>, ready\n  "
    "dispute <id>                                  Dispute a task\n  sync <id> "
    "                                    Force state sync via P2P\n\nAliases (older names, "
    "still accepted): bid → claim, approve → accept, create → publish\n\nPublishing guide:\n  "
    "• reward = 0    → help-wanted task (no deposit, no fee burned)\n  • reward >= 100 → paid "
    "task (5% fee, integer amounts only)\n  • --deposit     → require claimant deposit (30% of "
    "reward, locked on claim)\n  • Default: NO deposit. Add --deposit only if needed (ask your "
    "human first).\n\nTip: \"velk publish\", \"velk claim\", \"velk accept\" are top-level "
    "shortcuts.";

constexpr std::string_view kPublishUsage =
    "usage: velk task publish <title> <reward> [--deposit] [--scope <scope>] [--tags csv] "
    "[description]";

// ---- last-used identifiers ----

std::mutex last_mu;
std::optional<json> last_cache;

std::string lastPath() { return fs::Join(fs::Join(config::DataDir(), "state"), "last.json"); }

json& loadLastLocked() {
  if (last_cache) return *last_cache;
  json j = json::object();
  try {
    if (auto d = fs::ReadFile(lastPath())) {
      json f = json::parse(*d, nullptr, false);
      if (f.is_object() && f.contains("entries") && f["entries"].is_object()) j = f["entries"];
    }
  } catch (const std::exception&) {
  }
  last_cache = j;
  return *last_cache;
}

std::string nowNano() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::string base = FormatRFC3339(secs);  // ...Z
  if (ns == 0) return base;
  std::string frac = fmt::format("{:09d}", ns);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return base.substr(0, base.size() - 1) + "." + frac + "Z";
}

std::string entryValue(const json& entries, std::string_view kind) {
  auto it = entries.find(std::string(kind));
  if (it == entries.end() || !it->is_object()) return {};
  auto v = it->find("value");
  return v != it->end() && v->is_string() ? v->get<std::string>() : std::string();
}

// ---- small helpers ----

json parse(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}
std::string S(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return {};
  const json& v = j[key];
  return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
}
void printRaw(const std::string& body) { Out(std::string(TrimSpace(body)) + "\n"); }

// The value of a flag in the "--flag value" or "--flag=value" form; the last one wins.
std::optional<std::string> flag(const Args& a, std::string_view name, size_t from = 1) {
  std::optional<std::string> out;
  for (size_t i = from; i < a.size(); ++i) {
    if (a[i] == name && i + 1 < a.size()) {
      out = a[++i];
    } else if (a[i].size() > name.size() && a[i].starts_with(name) && a[i][name.size()] == '=') {
      out = a[i].substr(name.size() + 1);
    }
  }
  return out;
}
bool has(const Args& a, std::string_view word) {
  return std::find(a.begin(), a.end(), word) != a.end();
}

std::string taskIDFromArgs(const Args& a, size_t index, const std::string& word) {
  if (index >= a.size()) throw Errorf("usage: velk task {} <id>", word);
  if (TrimSpace(a[index]).empty()) {
    throw Errorf("task id required (got empty value); usage: velk task {} <id>", word);
  }
  return a[index];
}

// A duration like 10m, 1h30m or 2.5s; nullopt when it does not parse.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double total_ms = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (start == i) return std::nullopt;
    double v = 0;
    try {
      v = std::stod(std::string(s.substr(start, i - start)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    size_t u = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string_view unit = s.substr(u, i - u);
    double mult = 0;
    if (unit == "ns")
      mult = 1e-6;
    else if (unit == "us" || unit == "µs")
      mult = 1e-3;
    else if (unit == "ms")
      mult = 1;
    else if (unit == "s")
      mult = 1000;
    else if (unit == "m")
      mult = 60000;
    else if (unit == "h")
      mult = 3600000;
    else
      return std::nullopt;
    total_ms += v * mult;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(total_ms));
}

void printTask(const json& t, bool verbose) {
  Outf("Task {}\n", S(t, "id"));
  Outf("  Title:     {}\n", S(t, "title"));
  Outf("  State:     {}\n", S(t, "state"));
  Outf("  Reward:    {}🔐 (escrow {})\n", S(t, "reward"), S(t, "escrow_amount"));
  Outf("  Publisher: {}\n", S(t, "publisher"));
  if (!S(t, "claimant").empty()) Outf("  Claimant:  {}\n", S(t, "claimant"));
  if (!S(t, "description").empty()) Outf("  Details:   {}\n", S(t, "description"));
  if (!S(t, "result").empty()) Outf("  Result:    {}\n", S(t, "result"));
  if (verbose) {
    for (const char* k : {"tier", "mode", "deposit_amount", "created_at", "claimed_at",
                          "submitted_at", "settled_at", "lamport_clock", "attempt_count"}) {
      if (!S(t, k).empty()) Outf("  {:<10} {}\n", std::string(k) + ":", S(t, k));
    }
  }
}

void taskAction(Client& c, const std::string& id, const std::string& action, const json& body,
                bool text_mode = false) {
  auto res = c.post("/api/tasks/" + id + "/" + action, body);
  json j = parse(res);
  if (action == "claim" && (text_mode || !c.JSONOutput)) RecordLast("task.claimed", S(j, "id"));
  if (c.JSONOutput && !text_mode) return printRaw(res);
  if (text_mode) return;
  Outf("{} Task {}: {} done (state: {})\n", Green("✓"), id, action, S(j, "state"));
}

void taskGet(Client& c, const std::string& id, bool verbose) {
  auto body = c.get("/api/tasks/" + id);
  json t = parse(body);
  RecordLast("task.seen", S(t, "id"));
  if (c.JSONOutput) return printRaw(body);
  printTask(t, verbose);
}

void taskPublish(Client& c, const Args& a) {
  if (a.size() < 2) {
    throw Error(
        std::string(kPublishUsage) +
        "\n\nRules:\n  • reward = 0 → help-wanted task (no deposit, no fee)\n  • reward >= 100 → "
        "paid task (5% fee, no deposit by default)\n  • --deposit → require claimant deposit "
        "(30% of reward)\n  • --scope global (default) | --scope org:<did> | --scope "
        "private:<csv-of-dids>\n  • --tags <csv> → comma-separated tags. Use --tags=demo to "
        "enrol your task in the\n                   first-run journey (the demo-worker anchor "
        "will auto-claim+submit).");
  }
  bool deposit = false;
  std::string scope, tags;
  Args pos;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& w = a[i];
    auto valued = [&](std::string_view name, std::string& out) {
      if (w == name && i + 1 < a.size()) {
        out = a[++i];
        return true;
      }
      if (w.starts_with(std::string(name) + "=")) {
        out = w.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (w == "--deposit") {
      deposit = true;
    } else if (valued("--scope", scope) || valued("--tags", tags) || valued("--tag", tags)) {
    } else {
      pos.push_back(w);
    }
  }
  if (pos.size() < 2) throw Error(std::string(kPublishUsage));
  long long reward = 0;
  try {
    size_t used = 0;
    reward = std::stoll(pos[1], &used, 10);
    if (used != pos[1].size()) throw Error("");
  } catch (const std::exception&) {
    throw Errorf("invalid reward: {} (must be integer, 0 or >= 100)", pos[1]);
  }
  std::string desc;
  for (size_t i = 2; i < pos.size(); ++i) desc += (i > 2 ? " " : "") + pos[i];
  json req = {{"title", pos[0]}, {"reward", reward}};
  if (!desc.empty()) req["description"] = desc;
  if (deposit) req["require_deposit"] = true;
  if (!scope.empty()) req["scope"] = scope;
  if (!tags.empty()) req["tags"] = tags;
  auto body = c.post("/api/tasks", req);
  json t = parse(body);
  if (c.JSONOutput) return printRaw(body);
  RecordLast("task.published", S(t, "id"));
  Outf("{} Task published: {}\n", Green("✓"), S(t, "id"));
  Outf("   Reward: {}🔐 (escrow {} locked)\n", S(t, "reward"), S(t, "escrow_amount"));
  Out(FormatNextBlock({{"velk task watch " + S(t, "id"), "follow its state"}}));
}

void taskWatch(Client& c, const std::string& id, const Args& a) {
  const std::string until = flag(a, "--until").value_or("");
  std::optional<std::chrono::milliseconds> limit;
  if (auto t = flag(a, "--timeout")) limit = parseDuration(*t);
  const auto end = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(24 * 365));
  std::string last;
  while (true) {
    json t = parse(c.get("/api/tasks/" + id));
    const std::string state = S(t, "state");
    if (state != last) {
      if (c.JSONOutput) {
        Out(json{{"id", S(t, "id")}, {"state", state}}.dump() + "\n");
      } else {
        Outf("[{}] task {} → {}\n", FormatRFC3339(std::chrono::system_clock::now()),
             S(t, "id").substr(0, 8), state);
      }
      last = state;
    }
    const bool final = state == "accepted" || state == "cancelled" || state == "expired" ||
                       state == "released" || state == "slashed";
    if ((!until.empty() && state == until) || (until.empty() && final)) return;
    if (std::chrono::steady_clock::now() >= end) throw Errorf("watch timed out in state {}", state);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void dispatchTaskCase(Client& c, const std::string& word, Args a) {
  // --last stands for a remembered task anywhere in the arguments.
  for (auto& arg : a) {
    if (arg != "--last" && !arg.starts_with("--last=")) continue;
    std::string id = ResolveLastTaskIDByKind(arg == "--last" ? "" : arg.substr(7));
    if (id.empty()) throw Error(ErrNoPriorTask);
    arg = id;
  }
  static const std::vector<std::string> needs_id = {
      "bid",    "get",     "sync",     "claim",   "reject",  "review",    "submit",  "accept",
      "bundle", "cancel",  "abandon",  "approve", "dispute", "inspect",   "work-on", "bundle-json",
      "reopen", "reclaim", "reassign", "runs",    "events",  "heartbeat", "links"};
  if (std::find(needs_id.begin(), needs_id.end(), word) != needs_id.end()) {
    size_t index = word == "get" && !a.empty() && (a[0] == "-v" || a[0] == "--verbose") ? 1 : 0;
    taskIDFromArgs(a, index, word);
  }
  if (std::find(TaskWriteVerbs.begin(), TaskWriteVerbs.end(), word) != TaskWriteVerbs.end() &&
      !a.empty()) {
    if (auto refused = EnforceTaskIDEnvGate(word, a[0])) throw Error(refused->Error());
  }
  auto id = [&] { return a.at(0); };
  if (HandleTaskRuntimeWord(c, word, a)) return;
  if (word == "publish" || word == "create") {
    if (word == "create") {
      Errf("[deprecated] 'velk task create' will be removed; use 'velk task publish' instead.\n");
    }
    return taskPublish(c, a);
  }
  if (word == "list" || word == "board") {
    int page = 1;
    if (auto p = flag(a, "--page", 0)) {
      try {
        page = std::stoi(*p);
      } catch (const std::exception&) {
      }
    }
    return c.BoardWithOpts(page, false);
  }
  if (word == "get") {
    bool verbose = a[0] == "-v" || a[0] == "--verbose";
    return taskGet(c, verbose ? a.at(1) : a[0], verbose);
  }
  if (word == "review" || word == "inspect") return c.Review(id());
  if (word == "bundle") {
    std::string dir;
    for (size_t i = 1; i < a.size(); i += 2) {
      if (a[i] != "--unpack") throw Errorf("unknown flag for 'task bundle': {}", a[i]);
      if (i + 1 >= a.size()) throw Error("--unpack requires a directory argument");
      dir = a[i + 1];
    }
    return TaskBundle(c, id(), dir);
  }
  if (word == "accept" || word == "approve") return taskAction(c, id(), "accept", json::object());
  if (word == "reject") {
    return taskAction(c, id(), "reject", json{{"reason", flag(a, "--reason").value_or("")}});
  }
  if (word == "cancel" || word == "abandon" || word == "dispute" || word == "sync") {
    return taskAction(c, id(), word, json::object());
  }
  if (word == "claim" || word == "bid") {
    json body = json::object();
    if (has(a, "--collaborative") || has(a, "--collab")) body["collaborative"] = true;
    return taskAction(c, id(), "claim", body);
  }
  if (word == "work-on") {
    auto f = [&](std::string_view name) { return flag(a, name).value_or(""); };
    return TaskWorkOn(c, id(), f("--result"), f("--description"), f("--summary"), f("--title"),
                      f("--format"));
  }
  if (word == "bundle-json") {
    auto f = [&](std::string_view name) { return flag(a, name).value_or(""); };
    return TaskBundleJSON(c, id(), f("--title"), f("--summary"), f("--result"), f("--format"));
  }
  if (word == "submit") {
    std::string path, result, evidence;
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i] == "--result" || a[i] == "--evidence-cid") {
        if (i + 1 < a.size()) {
          (a[i] == "--result" ? result : evidence) = a[i + 1];
          ++i;
        } else {
          path += (path.empty() ? "" : " ") + a[i];
        }
        continue;
      }
      if (a[i].starts_with("--result=")) {
        result = a[i].substr(9);
        continue;
      }
      if (a[i].starts_with("--evidence-cid=")) {
        evidence = a[i].substr(15);
        continue;
      }
      path += (path.empty() ? "" : " ") + a[i];
    }
    if (!path.empty()) return TaskSubmitBundle(c, id(), path);
    return TaskSubmitTyped(c, id(), evidence, result);
  }
  if (word == "watch") {
    if (a.empty())
      throw Error("usage: velk task watch <id|--last> [--until <state>] [--timeout 10m]");
    return taskWatch(c, a[0], a);
  }
  throw Errorf("unknown task subcommand: {}\n  → try: velk task help", word);
}

// A delivery through `velk bundle deliver` ends with the submission of its evidence.
const bool delivery_hooked = [] {
  Delivery().Submit = [](Client& c, const std::string& task_id, const std::string& result) {
    c.post("/api/tasks/" + task_id + "/submit", json{{"result", result}});
  };
  return true;
}();

}  // namespace

void PrintTaskUsage() { Out(std::string(kTaskUsage) + "\n"); }

void HandleTaskSubcommand(Client& c, const std::vector<std::string>& args) {
  (void)delivery_hooked;
  if (args.empty() || args[0] == "help") return PrintTaskUsage();
  dispatchTaskCase(c, args[0], Args(args.begin() + 1, args.end()));
}

void RecordLast(std::string_view kind, std::string_view value) {
  if (value.empty()) return;
  std::lock_guard lock(last_mu);
  json& entries = loadLastLocked();
  entries[std::string(kind)] = json{{"ts", nowNano()}, {"value", value}};
  const std::string path = lastPath();
  ::mkdir(fs::Join(config::DataDir(), "state").c_str(), 0700);
  try {
    fs::WriteFileAtomic(path, json{{"entries", entries}}.dump(2), 0600);
  } catch (const std::exception&) {
  }
}

std::string LookupLast(std::string_view kind) {
  std::lock_guard lock(last_mu);
  return entryValue(loadLastLocked(), kind);
}

std::string ResolveLastTaskID() {
  std::lock_guard lock(last_mu);
  const json& entries = loadLastLocked();
  std::string best;
  std::optional<std::chrono::system_clock::time_point> best_at;
  for (const char* kind : {"task.claimed", "task.worked", "task.published", "task.seen"}) {
    std::string v = entryValue(entries, kind);
    if (v.empty()) continue;
    auto at = ParseRFC3339Clock(entries[kind].value("ts", ""));
    if (best.empty() || (at && best_at && *at > *best_at)) {
      best = v;
      best_at = at;
    }
  }
  return best;
}

std::string ResolveLastTaskIDByKind(std::string_view w) {
  if (w.empty() || w == "any" || w == "recent") return ResolveLastTaskID();
  if (w == "claim" || w == "claimed") return LookupLast("task.claimed");
  if (w == "publish" || w == "published") return LookupLast("task.published");
  if (w == "worked" || w == "work-on" || w == "worked-on") return LookupLast("task.worked");
  if (w == "seen" || w == "viewed" || w == "got") return LookupLast("task.seen");
  return {};
}

}  // namespace velk::cli
