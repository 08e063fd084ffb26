#include "internal/cli/tasks.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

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

// Whether the comma-separated tags hold tag, compared trimmed and lower-cased.
bool tagsContain(std::string_view tags, std::string_view tag) {
  const std::string want = ToLower(TrimSpace(tag));
  if (tags.empty() || want.empty()) return false;
  for (size_t from = 0; from <= tags.size();) {
    size_t comma = std::min(tags.find(',', from), tags.size());
    if (ToLower(TrimSpace(tags.substr(from, comma - from))) == want) return true;
    from = comma + 1;
  }
  return false;
}

void taskAction(const Client& c, const std::string& id, const std::string& action, const json& body,
                bool text_mode = false) {
  auto res = c.post("/api/tasks/" + id + "/" + action, body);
  json j = parse(res);
  if (c.JSONOutput && !text_mode) return printRaw(res);
  const bool collaborative = body.is_object() && body.value("collaborative", false) == true;
  if (action == "claim" && !collaborative) RecordLast("task.claimed", fieldText(j, "id"));
  if (text_mode) return;
  if (collaborative) {
    Outf(
        "Task {}: claimed in collaborative mode\n\nNext: open a blackboard for this task to "
        "start internal collaboration:\n  velk brain open {}\nSettlement will derive payout "
        "splits from blackboard contribution receipts.\n",
        id, id);
    return;
  }
  if (action == "sync") {
    Outf(
        "🔄 Sync triggered for task {} (state: {})\n   Re-broadcast via gossip + direct P2P to "
        "counterparty.\n",
        id, fieldText(j, "state"));
    return;
  }
  Outf("Task {}: {} done\n", id, action);
  if (action == "claim") {
    printNextTo(stdout,
                {{fmt::format("velk bundle deliver {} ./your-work-dir/", id), "deliver files"},
                 {fmt::format("velk task submit {} --result \"...\"", id), "deliver text"},
                 {fmt::format("velk task abandon {}", id), "反悔: 释放任务回到看板"}});
  } else if (action == "accept") {
    Out("\nTask completed! Reward released to the claimant.\n");
  } else if (action == "reject") {
    Out("\nSubmission rejected. The claimant can revise and resubmit.\n");
  } else if (action == "cancel") {
    Out("\n🚫 Task cancelled. Escrowed funds returned.\n");
  } else if (action == "abandon") {
    Out("\n🔙 Task abandoned. It returns to the open board.\n");
  }
}

// Exactly the lower-case 8-4-4-4-12 form; prefixes and upper-case digits are refused.
bool fullTaskID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); i++) {
    const char ch = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return true;
}

void printTaskDetail(const Client& c, const json& t, bool verbose) {
  Outf("Task: {}\n  ID:       {}\n  State:    {}\n  Reward:   {} shells\n", fieldText(t, "title"),
       fieldText(t, "id"), fieldText(t, "state"), fieldText(t, "reward"));
  const bool deposit = t.is_object() && t.value("require_deposit", false) == true;
  const std::string amount = fieldText(t, "deposit_amount");
  if (!deposit) {
    Out("  Deposit:  none\n");
  } else if (amount.empty() || amount == "0") {
    const json reward = t.value("reward", json());
    const double r = reward.is_number() ? reward.get<double>() : 0;
    Outf("  Deposit:  ~{} shells (30% of reward, locked on claim)\n",
         static_cast<long long>(r * 30 / 100));
  } else {
    Outf("  Deposit:  {} shells (locked from claimant)\n", amount);
  }
  Outf("  Publisher: {}\n", c.RenderDID(fieldText(t, "publisher")));
  if (!fieldText(t, "description").empty()) {
    Outf("  Desc:     {}\n",
         verbose ? fieldText(t, "description") : ttyCut(fieldText(t, "description"), 60));
  }
  if (!fieldText(t, "claimant").empty()) {
    Outf("  Claimant: {}\n",
         verbose ? fieldText(t, "claimant") : c.RenderDID(fieldText(t, "claimant")));
  }
  if (!fieldText(t, "result").empty()) Outf("  Result:   {}\n", fieldText(t, "result"));
  if (fieldText(t, "state") == "accepted" && !fieldText(t, "run_evidence").empty()) {
    json ev = json::parse(fieldText(t, "run_evidence"), nullptr, false);
    const std::string answer = ev.is_object() ? fieldText(ev, "result_text") : "";
    if (!answer.empty()) {
      Outf("  Answer:   {}\n", answer.size() > 200 ? answer.substr(0, 200) + "…" : answer);
    }
  }
  const json related = t.is_object() ? t.value("related_plasma", json()) : json();
  if (related.is_array() && !related.empty()) {
    Outf("  🧠 Related prior conclusions ({}):\n", related.size());
    for (size_t i = 0; i < related.size() && (verbose || i < 3); i++) {
      if (!related[i].is_string() || related[i].get<std::string>().empty()) continue;
      const std::string unit = related[i];
      std::string subject;
      try {
        json u = json::parse(c.get("/api/brain/plasma/unit/" + PathEscape(unit)), nullptr, false);
        subject =
            u.is_object() && u.value("subject", json()).is_string() ? fieldText(u, "subject") : "";
      } catch (const std::exception&) {
      }
      Outf("    • {}{}\n", unit, subject.empty() ? "" : "  (" + subject + ")");
    }
    if (!verbose && related.size() > 3) {
      Outf("    … {} more (velk task get -v {} to see all)\n", related.size() - 3,
           fieldText(t, "id"));
    }
  }
  if (!verbose) return;
  Outf("  Tier:     {}\n  Mode:     {}\n", fieldText(t, "tier"), fieldText(t, "mode"));
  const std::string escrow = fieldText(t, "escrow_amount");
  if (!escrow.empty() && escrow != "0") Outf("  Escrow:   {} shells (publisher lock)\n", escrow);
  for (const auto& [key, label] :
       std::vector<std::pair<const char*, const char*>>{{"created_at", "Created"},
                                                        {"claimed_at", "Claimed"},
                                                        {"submitted_at", "Submitted"},
                                                        {"settled_at", "Settled"},
                                                        {"rejected_at", "Rejected"}}) {
    if (!fieldText(t, key).empty()) {
      Outf("  {:<10} {}\n", std::string(label) + ":", FormatTimeHuman(fieldText(t, key)));
    }
  }
}

// The next steps a task's state offers the one who looks at it.
std::vector<NextStep> taskGetHints(const json& t, const std::string& me, bool verbose) {
  const std::string id = fieldText(t, "id"), state = fieldText(t, "state");
  const bool publisher = !me.empty() && me == fieldText(t, "publisher");
  const bool claimant =
      !me.empty() && !fieldText(t, "claimant").empty() && me == fieldText(t, "claimant");
  std::vector<NextStep> next;
  if (state == "created" || state == "open") {
    if (publisher) {
      next = {{"velk task cancel " + id, "withdraw your task"},
              {"velk task watch " + id, "wait for someone to claim"}};
    } else {
      if (t.is_object() && t.value("require_deposit", false) == true) {
        Out("  ⚠️  Claiming this task will lock a deposit from your balance.\n");
      }
      next = {{"velk task claim " + id, "reserve this task to work on"}};
    }
  } else if (state == "claimed") {
    if (claimant) {
      next = {{"velk task submit " + id + " ./work-dir/", "submit your deliverable"},
              {"velk bundle deliver " + id + " ./out --dry-run", "preview what would be delivered"},
              {"velk task abandon " + id, "反悔: release this task"}};
    } else {
      next = {{"velk task watch " + id, "follow progress to acceptance"}};
    }
  } else if (state == "submitted") {
    if (publisher) {
      next = {{"velk task accept " + id, "accept and release reward"},
              {"velk task reject " + id, "send back for revision"},
              {"velk task review " + id, "inspect the submission first"}};
    } else if (claimant) {
      Out("\n⏳ Waiting for publisher to review your submission.\n");
      next = {{"velk task watch " + id + " --until=accepted", "block until verdict"}};
    }
  }
  if (!verbose) next.push_back({"velk task get -v " + id, "full details"});
  return next;
}

void taskGet(const Client& c, const std::string& id, bool verbose) {
  CheckTaskIDOrPrefix(id);
  std::string body;
  try {
    body = c.get("/api/tasks/" + id);
  } catch (const Error& e) {
    const std::string text = e.what();
    if (text.find("404") != std::string::npos ||
        ToLower(text).find("task not found") != std::string::npos) {
      throw Errorf(
          "task {} not found locally — gossip may not have reached this node yet\n  → try: velk "
          "board (refresh) or wait ~5s and retry",
          id);
    }
    throw;
  }
  RecordLast("task.seen", id);
  if (c.JSONOutput) return printRaw(body);
  json t = json::parse(body, nullptr, false);
  if (!t.is_object()) t = json::object();
  printTaskDetail(c, t, verbose);
  printNextTo(stdout, taskGetHints(t, c.getSelfDID(), verbose));
}

void taskCreateWithTags(const Client& c, const std::string& title, long long reward,
                        const std::string& desc, bool deposit, const std::string& scope,
                        const std::string& tags);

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
  taskCreateWithTags(c, pos[0], reward, desc, deposit, scope, tags);
}

// Publishes a task; the summary's escrow and deposit are the daemon's rules in integer shells.
void taskCreateWithTags(const Client& c, const std::string& title, long long reward,
                        const std::string& desc, bool deposit, const std::string& scope,
                        const std::string& tags) {
  json req = {{"title", title}, {"reward", reward}};
  if (!desc.empty()) req["description"] = desc;
  if (deposit) req["require_deposit"] = true;
  if (!scope.empty()) req["scope"] = scope;
  if (!tags.empty()) req["tags"] = tags;
  auto body = c.post("/api/tasks", req);
  json t = parse(body);
  if (c.JSONOutput) return printRaw(body);
  const std::string id = fieldText(t, "id");
  if (!id.empty()) RecordLast("task.published", id);
  if (reward != 0) {
    Outf("Task created: {} (reward: {} shells, escrow locked: {})\n", id, reward,
         reward + reward * 5 / 100);
    if (deposit) {
      Outf("  Claimant deposit required: ~{} shells (30% of reward)\n", reward * 30 / 100);
    } else {
      Out("  No claimant deposit required.\n");
    }
  } else {
    Outf("Help-wanted task created: {} (no reward, no deposit, no fee)\n", id);
  }
  if (reward == 0 && tagsContain(tags, "demo")) {
    Out("\nThis is a demo task — agent://demo-worker will claim+submit it within ~90s\n"
        "(the worker anchor waits 60s before pouncing so you can change your mind).\n");
    return printNextTo(stdout, {{"velk task get " + id, "60s 后再跑一次，看 state=submitted"},
                                {"velk task accept " + id, "看到 submitted 后用这个收尾、闭环 ✓"},
                                {"velk task cancel " + id, "改主意了就在 60s 内取消"}});
  }
  printNextTo(stdout, {{"velk task get " + id, "看任务当前状态"},
                       {"velk task cancel " + id, "改主意了取消它"},
                       {"velk board", "确认任务已上板（也可能其它 agent 已经接走）"}});
}

// `watch <id> [--until <state>] [--timeout <duration>]`, flags before or after the id; a
// duration that does not parse means no time-out.
void taskWatch(const Client& c, const Args& a) {
  std::string id, until, timeout;
  for (size_t i = 0; i < a.size(); ++i) {
    bool matched = false;
    for (auto [name, out] : {std::pair{"--until", &until}, std::pair{"--timeout", &timeout}}) {
      const std::string n = name;
      if (a[i] == n && i + 1 < a.size()) {
        *out = a[++i];
      } else if (a[i].starts_with(n + "=")) {
        *out = a[i].substr(n.size() + 1);
      } else {
        continue;
      }
      matched = true;
      break;
    }
    if (!matched && id.empty()) id = a[i];
  }
  if (id.empty())
    throw Error("usage: velk task watch <id|--last> [--until <state>] [--timeout 10m]");
  c.TaskWatch(id, until, TryParseDuration(timeout).value_or(std::chrono::nanoseconds::zero()));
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
  if (word == "watch") return taskWatch(c, a);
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

void CheckFullTaskID(const std::string& id) {
  if (!fullTaskID(id)) {
    throw Errorf("invalid task id {} (expected 8-4-4-4-12 hex UUID)\n  → try: velk board",
                 json(id).dump());
  }
}

void CheckTaskIDOrPrefix(const std::string& id) {
  int hex = 0;
  bool ok = id.size() >= 8 && id.size() <= 36;
  for (char ch : id) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) {
      ++hex;
    } else if (ch != '-') {
      ok = false;
    }
  }
  if (!ok || hex < 8) {
    CheckFullTaskID(id);
  }
}

void PrintTaskUsage() { Out(std::string(kTaskUsage) + "\n"); }

void Client::TaskCreate(std::string_view title, long long reward, std::string_view description,
                        bool deposit, std::string_view scope) const {
  taskCreateWithTags(*this, std::string(title), reward, std::string(description), deposit,
                     std::string(scope), "");
}

void Client::TaskAction(std::string_view id, std::string_view action,
                        const std::optional<json>& body) const {
  taskAction(*this, std::string(id), std::string(action), body.value_or(json::object()));
}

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
