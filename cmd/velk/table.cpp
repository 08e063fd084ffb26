#include "cmd/velk/table.h"

#include <map>
#include <nlohmann/json.hpp>

#include "cmd/velk/args.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/cli/bundle.h"
#include "internal/cli/disputes.h"
#include "internal/cli/knowledge.h"
#include "internal/cli/kanban.h"
#include "internal/cli/overlay.h"
#include "internal/cli/render.h"
#include "internal/cli/tasks.h"
#include "internal/cli/trigger.h"
#include "internal/cli/typed_flow.h"
#include "internal/lean/commands.h"
#include "internal/mcp/mcp.h"

namespace velk::cmd {
namespace {

using cli::Client;
using cli::fatal;
using cli::Out;
using json = nlohmann::json;
using Args = std::vector<std::string>;

// Families whose sub-dispatcher is not part of this build answer honestly instead of
// pretending.
[[noreturn]] void notBuilt(const std::string& word) {
  throw Error("velk " + word + ": not available in this build yet");
}

// ---- rows of the top-level table ----

void rowLogs(Client& c, const Args& a, bool) {
  int lines = 100;
  std::chrono::seconds since{0};
  for (const auto& v : flagValues(a, "--lines")) {
    if (auto n = parseInt(v)) lines = static_cast<int>(*n);
  }
  for (const auto& v : flagValues(a, "--since")) {
    if (auto d = TryParseDuration(v)) since = std::chrono::duration_cast<std::chrono::seconds>(*d);
  }
  auto filter = flagValue(a, "--filter").value_or("");
  bool path_only = hasWord(a, "--path");
  c.LogsWithOpts(lines, since, filter, path_only);
  // --follow (-f) goes on printing what the daemon appends, as tail -f does.
  if (!path_only && (hasWord(a, "--follow") || hasWord(a, "-f"))) c.FollowLogs(filter);
}

void rowProfile(Client& c, const Args& a, bool) {
  if (a.empty() || a[0] != "publish") return c.Profile();
  Args w = tail(a, 1);
  Client::ProfileOptions o;
  static const std::vector<std::string> kValued = {"--name", "--desc", "--motto",
                                                   "--role", "--tag",  "--badge"};
  for (size_t i = 0; i < w.size(); i++) {
    const auto& x = w[i];
    auto take = [&](const char* flag, std::string& into) {
      std::string eq = std::string(flag) + "=";
      if (x == flag && i + 1 < w.size()) return into = w[++i], true;
      if (x.rfind(eq, 0) == 0) return into = x.substr(eq.size()), true;
      return false;
    };
    std::string v;
    if (take("--name", o.Name) || take("--desc", o.Description) || take("--motto", o.Motto) ||
        take("--role", o.Role)) {
      continue;
    }
    if (take("--tag", v)) {
      o.Tags.push_back(v);
      continue;
    }
    if (take("--badge", v)) {
      o.Badges.push_back(v);
      continue;
    }
    if (x.rfind("--skills=", 0) == 0) {
      o.Skills = splitComma(x.substr(9));
      continue;
    }
    if (!x.empty() && x[0] != '-' && o.Name.empty()) o.Name = x;
  }
  c.ProfilePublishExt(o);
}

void rowInit(Client& c, const Args& a, bool) {
  auto name = flagValue(a, "--name", kEqualsOnly).value_or("");
  auto desc = flagValue(a, "--desc", kEqualsOnly).value_or("");
  std::vector<std::string> skills;
  if (auto s = flagValue(a, "--skills", kEqualsOnly)) skills = splitComma(*s);
  if (!hasWord(a, "--no-vantrel-prompt")) {
    try {
      cli::PromptVantrelOnInit(flagValue(a, "--auto-vantrel", kEqualsOnly).value_or(""));
    } catch (const std::exception& e) {
      cli::Errf("[init] vantrel prompt: {}\n", e.what());
    }
  }
  c.Init(name, desc, skills);
}

void rowPublish(Client& c, const Args& a, bool) {
  static const char* kUsage =
      "usage: velk publish <title> <reward> [--deposit] [--scope <scope>] [description]";
  if (a.size() < 2) {
    fatal(std::string(kUsage) +
          "\n\n  Publish a task to the network.\n  Scope examples: --scope global (default) | "
          "--scope org:did:key:abc | --scope private:did1,did2");
  }
  bool deposit = false;
  std::string scope;
  Args free;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == "--deposit")
      deposit = true;
    else if (a[i] == "--scope" && i + 1 < a.size())
      scope = a[++i];
    else
      free.push_back(a[i]);
  }
  if (free.size() < 2) fatal(kUsage);
  auto reward = parseInt(free[1]);
  if (!reward) fatal("invalid reward: " + free[1]);
  c.TaskCreate(free[0], *reward, joinWords(free, 2), deposit, scope);
}

void rowTransfer(Client& c, const Args& a, bool) {
  if (a.size() < 2) fatal("usage: velk transfer <to-did> <amount> [reason]");
  auto amount = parseInt(a[1]);
  if (!amount) fatal("invalid amount: " + a[1]);
  c.Transfer(a[0], *amount, joinWords(a, 2));
}

void rowRegister(Client& c, const Args& a, bool) {
  if (a.empty() || (a.size() == 1 && a[0] == "--confirm")) {
    fatal("usage: velk register [--confirm] <name> [tag1 tag2 ...]");
  }
  if (a[0] == "--confirm") return c.RegisterForce(a[1], tail(a, 2));
  c.Register(a[0], tail(a, 1));
}

void rowChat(Client& c, const Args& a, bool) {
  if (a.empty()) return c.ChatInbox("");
  if (a.size() == 1) return c.ChatThread(a[0]);
  c.ChatSend(a[0], joinWords(a, 1));
}

void rowBoard(Client& c, const Args& a, bool) {
  if (!a.empty() && cli::IsKanbanBoardWord(a[0])) return cli::dispatchKanbanBoardSubcommand(c, a);
  int page = 1;
  for (const auto& v : flagValues(a, "--page")) {
    if (auto n = parseInt(v)) page = static_cast<int>(*n);
  }
  c.BoardWithOpts(page, hasWord(a, "--all"));
}

void rowKnowledge(Client& c, const Args& a, bool) {
  if (!a.empty()) return cli::HandleKnowledgeSubcommand(c, a);
  Out("Usage: velk knowledge <command> [args]\n\nCommands:\n"
      "  list [-n <limit>]                  List knowledge graphs (alias: feed)\n"
      "  show <id>                          Show graph details (alias: get)\n"
      "  search <query>                     Search DAG nodes by intent (FTS5)\n"
      "  find <query>                       Search knowledge templates (FindAgent)\n"
      "  orchestrate <query>                FindAgent + multi-agent orchestration\n"
      "  publish --title \"...\" --tags a,b \"content\"   Publish a knowledge entry\n"
      "\nAliases: velk know = velk knowledge\n\nExamples:\n"
      "  velk knowledge list             List recent knowledge graphs\n"
      "  velk know search \"3D printing\"  Search nodes by intent\n"
      "  velk know show 2328e8f6         Show a specific graph\n"
      "  velk know publish --title \"My tip\" --tags go,tips \"Always use gofmt\"\n");
}

void rowPackDeprecated(Client& c, const std::string& verb, const char* usage, const Args& a) {
  cli::Errf("[deprecated] 'velk {0}' is deprecated. Use 'velk bundle {0}' instead.\n", verb);
  if (a.empty()) return Out(std::string(usage) + "\n");
  Args words = {verb};
  words.insert(words.end(), a.begin(), a.end());
  cli::HandleBundleSubcommand(c, words);
}

void rowTask(Client& c, const Args& a, bool) { cli::HandleTaskSubcommand(c, a); }

// The self family: the resource-sharing plan. Its other words come with their features.
void rowSelf(Client& c, const Args& a, bool) {
  const std::string w = a.empty() ? "" : a[0];
  if (w == "vantrel") return c.VantrelStatus();
  if (w == "join-vantrel") {
    std::vector<std::string> tiers;
    if (auto t = flagValue(tail(a, 1), "--tiers", kEqualsOnly)) tiers = splitComma(*t);
    return c.JoinVantrel(tiers);
  }
  if (w == "leave-vantrel") return c.LeaveVantrel();
  if (w == "vantrel-tier") {
    if (a.size() < 3 || (a[1] != "add" && a[1] != "remove")) {
      fatal("usage: velk self vantrel-tier add|remove <tier>");
    }
    return a[1] == "add" ? c.VantrelTierAdd(a[2]) : c.VantrelTierRemove(a[2]);
  }
  notBuilt(w.empty() ? "self" : "self " + w);
}

// `velk board --ui` prints the board page's address for a browser, with the token.
void rowBoardOrPage(Client& c, const Args& a, bool force) {
  if (hasWord(a, "--ui")) return c.PageAddress("board");
  rowBoard(c, a, force);
}

// Task shortcuts: the first word is the task ID.
Row taskShortcut(const char* action, std::string usage) {
  return [action, usage](Client& c, const Args& a, bool) {
    if (a.empty()) fatal(usage);
    c.TaskAction(a[0], action, std::nullopt);
  };
}

template <typename F>
Row needs1(std::string usage, F f) {
  return [usage, f](Client& c, const Args& a, bool) {
    if (a.empty()) fatal(usage);
    f(c, a);
  };
}

}  // namespace

// Families answered by the table itself (families.cpp).
void rowPoi(Client& c, const Args& a, bool force);
void rowCas(Client& c, const Args& a, bool force);
void rowQuery(Client& c, const Args& a, bool force);
void rowTopic(Client& c, const Args& a, bool force);
void rowBrain(Client& c, const Args& a, bool force);
void rowRepair(Client& c, const Args& a, bool force);
void rowCredits(Client& c, const Args& a, bool force);
void rowCurator(Client& c, const Args& a, bool force);
void rowIdentity(Client& c, const Args& a, bool force);
void rowPermission(Client& c, const Args& a, bool force);
void rowRep(Client& c, const Args& a, bool force);

Row findCommand(const std::string& word) {
  static const std::map<std::string, Row> table = [] {
    std::map<std::string, Row> t;
    auto simple = [](void (Client::*m)() const) {
      return [m](Client& c, const Args&, bool) { (c.*m)(); };
    };
    // hand-overs to families of their own
    for (const char* w : {"org", "org-central", "hub", "self", "concierge", "svc"}) {
      t[w] = [w](Client&, const Args&, bool) { notBuilt(w); };
    }
    t["evidence"] = [](Client& c, const Args& a, bool) { cli::HandleEvidenceSubcommand(c, a); };
    t["overlay"] = [](Client& c, const Args& a, bool) { cli::OverlayDispatch(c, a); };
    t["trigger"] = [](Client& c, const Args& a, bool) { cli::TriggerDispatch(c, a); };
    t["auth"] = [](Client& c, const Args& a, bool) { c.Auth(a); };
    t["run"] = [](Client& c, const Args& a, bool) { lean::Run(c, a); };
    t["lean"] = [](Client& c, const Args& a, bool) { lean::Lean(c, a); };
    t["mcp"] = [](Client& c, const Args&, bool) { mcp::Serve(c.Port()); };
    t["pack"] = [](Client& c, const Args& a, bool) {
      rowPackDeprecated(c, "pack", "Usage: velk bundle pack <dir> [output.pit]", a);
    };
    t["unpack"] = [](Client& c, const Args& a, bool) {
      rowPackDeprecated(c, "unpack", "Usage: velk bundle unpack <file.pit> [output-dir]", a);
    };
    t["bundle"] = [](Client& c, const Args& a, bool) { cli::HandleBundleSubcommand(c, a); };
    t["task"] = rowTask;
    t["knowledge"] = t["know"] = rowKnowledge;
    t["board"] = rowBoardOrPage;
    t["self"] = rowSelf;
    // identity, status and local information
    t["whoami"] = t["id"] = simple(&Client::WhoAmI);
    t["status"] = t["info"] = simple(&Client::Status);
    t["skills"] = simple(&Client::Skills);
    t["peers"] = simple(&Client::Peers);
    t["api"] = simple(&Client::Api);
    t["config"] = simple(&Client::Config);
    t["traces"] = simple(&Client::Traces);
    t["shutdown"] = simple(&Client::Shutdown);
    t["audit"] = simple(&Client::AuditConsistency);
    t["quickstart"] = simple(&Client::Quickstart);
    t["ping"] =
        needs1("usage: velk ping <peer-id>", [](Client& c, const Args& a) { c.Ping(a[0]); });
    t["doctor"] = t["diagnose"] = [](Client& c, const Args& a, bool) {
      c.DoctorOpts(hasWord(a, "--strict"));
    };
    t["logs"] = t["log"] = rowLogs;
    t["profile"] = rowProfile;
    t["init"] = rowInit;
    // task shortcuts
    t["bid"] = taskShortcut(
        "claim",
        "usage: velk bid <task-id>\n\n  Bid on an open task.\n  Browse tasks first: velk board");
    t["approve"] = taskShortcut(
        "accept", "usage: velk approve <task-id>\n\n  Approve a submitted task (publisher only).");
    t["cancel"] = taskShortcut("cancel", "usage: velk cancel <task-id>");
    t["dispute"] = t["disputes"] = [](Client& c, const Args& a, bool) {
      if (a.empty()) fatal("usage: velk dispute <task-id> [--reason TEXT]  (velk dispute help)");
      cli::HandleDisputeCommand(c, a);
    };
    t["review"] =
        needs1("usage: velk review <task-id>", [](Client& c, const Args& a) { c.Review(a[0]); });
    t["publish"] = rowPublish;
    // credits
    t["balance"] = simple(&Client::Balance);
    t["transfer"] = rowTransfer;
    t["leaderboard"] = t["lb"] = [](Client& c, const Args& a, bool) {
      if (!a.empty() && (a[0] == "wealth" || a[0] == "shells")) return c.Leaderboard();
      c.LeaderboardCombined();
    };
    t["scores"] = simple(&Client::Scores);
    // names, discovery and search
    t["register"] = rowRegister;
    t["resolve"] =
        needs1("usage: velk resolve <name>", [](Client& c, const Args& a) { c.Resolve(a[0]); });
    t["unregister"] = needs1("usage: velk unregister <name>",
                             [](Client& c, const Args& a) { c.Unregister(a[0]); });
    t["transfer-name"] = [](Client& c, const Args& a, bool) {
      if (a.size() < 2) fatal("usage: velk transfer-name <name> <to-owner-did>");
      c.TransferName(a[0], a[1]);
    };
    t["name"] = [](Client& c, const Args& a, bool) {
      if (a.size() != 2 || a[0] != "accept") {
        fatal("usage: velk name accept <offer JSON | offer file | ->");
      }
      c.AcceptName(a[1]);
    };
    t["lookup"] = needs1("usage: velk lookup <tag1> [tag2 ...]",
                         [](Client& c, const Args& a) { c.Lookup(a); });
    t["discover"] = needs1("usage: velk discover <query>",
                           [](Client& c, const Args& a) { c.Discover(joinWords(a)); });
    t["findagent"] = needs1("usage: velk findagent <query>",
                            [](Client& c, const Args& a) { c.FindAgent(joinWords(a)); });
    t["find"] = needs1("usage: velk find <query>",
                       [](Client& c, const Args& a) { c.FindAgent(joinWords(a)); });
    t["orchestrate"] = needs1("usage: velk orchestrate <query>",
                              [](Client& c, const Args& a) { c.Orchestrate(joinWords(a)); });
    t["search"] = needs1("usage: velk search <query>",
                         [](Client& c, const Args& a) { c.Search(joinWords(a)); });
    t["chat"] = t["inbox"] = t["messages"] = rowChat;
    // families of Part-level sub-commands
    t["poi"] = rowPoi;
    t["cas"] = rowCas;
    t["query"] = rowQuery;
    t["topic"] = rowTopic;
    t["brain"] = rowBrain;
    t["repair"] = rowRepair;
    t["credits"] = rowCredits;
    t["curator"] = rowCurator;
    t["identity"] = rowIdentity;
    t["permission"] = rowPermission;
    t["rep"] = t["reputation"] = rowRep;
    return t;
  }();
  auto it = table.find(word);
  return it == table.end() ? Row() : it->second;
}

}  // namespace velk::cmd
