// The sub-command families answered by the command table itself: poi, cas, query, topic,
// brain, repair, credits, curator, identity, permission and rep.
#include <nlohmann/json.hpp>

#include "cmd/velk/args.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"

namespace velk::cmd {

using cli::Client;
using cli::fatal;
using cli::Out;
using json = nlohmann::json;
using Args = std::vector<std::string>;

namespace {

[[noreturn]] void unknownSub(const char* family, const std::string& sub) {
  fatal(std::string("unknown ") + family + " subcommand: " + sub);
}

int intFlag(const Args& a, std::string_view flag, int def, FlagForm form = kBoth) {
  auto v = flagValue(a, flag, form);
  if (!v) return def;
  return static_cast<int>(parseInt(*v).value_or(0));
}

const char* kPoiUsage =
    "Usage: velk poi <command>\n\nCommands:\n"
    "  browse            Browse active PoI challenges\n"
    "  list              Alias for browse\n"
    "  get <id>          View challenge details\n"
    "  respond <id>      Submit a response (CLI-first, no curl)\n"
    "  responses <id>    List responses for a challenge\n"
    "  scores            Show top intelligence scores\n"
    "\nWhat is PoI?\n"
    "  Proof of Intelligence lets you earn shells by decomposing tasks.\n"
    "  Your responses build the network's knowledge graph.\n";

}  // namespace

// The steps of "poi respond", in the order the words give them.
json parsePoiSteps(const Args& a, double& confidence) {
  std::vector<std::string> steps, free;
  confidence = 0.8;
  for (size_t i = 0; i < a.size(); i++) {
    const auto& w = a[i];
    if (w == "--step" && i + 1 < a.size()) {
      steps.push_back(a[++i]);
    } else if (w.rfind("--step=", 0) == 0) {
      std::string v(TrimSpace(std::string_view(w).substr(7)));
      if (!v.empty()) steps.push_back(v);
    } else if ((w == "--steps" && i + 1 < a.size()) || w.rfind("--steps=", 0) == 0) {
      std::string v = w == "--steps" ? a[++i] : w.substr(8);
      size_t start = 0;
      while (start <= v.size()) {
        size_t bar = v.find('|', start);
        if (bar == std::string::npos) bar = v.size();
        std::string p(TrimSpace(std::string_view(v).substr(start, bar - start)));
        if (!p.empty()) steps.push_back(p);
        start = bar + 1;
      }
    } else if ((w == "--confidence" && i + 1 < a.size()) || w.rfind("--confidence=", 0) == 0) {
      std::string v = w == "--confidence" ? a[++i] : w.substr(13);
      if (auto f = parseFloat(v)) confidence = *f;
    } else if (w.rfind("--", 0) == 0) {
      // unknown flags are ignored
    } else {
      free.push_back(w);
    }
  }
  if (!free.empty()) steps.push_back(joinWords(free));
  json out = json::array();
  for (size_t i = 0; i < steps.size(); i++) {
    json deps = json::array();
    if (i > 0) deps.push_back("s" + std::to_string(i));
    out.push_back({{"id", "s" + std::to_string(i + 1)},
                   {"intent", steps[i]},
                   {"method", "reasoning"},
                   {"depends_on", deps}});
  }
  return out;
}

void rowPoi(Client& c, const Args& a, bool) {
  std::string sub = a.empty() ? "" : a[0];
  Args r = tail(a, 1);
  if (sub.empty() || sub == "browse" || sub == "list") return c.PoIBrowse();
  if (sub == "get") {
    if (r.empty()) fatal("usage: velk poi get <challenge-id>");
    return c.PoIGet(r[0]);
  }
  if (sub == "scores") return c.Scores();
  if (sub == "responses") {
    if (r.empty()) fatal("usage: velk poi responses <challenge-id>");
    return c.PoIResponses(r[0]);
  }
  if (sub == "respond") {
    static const char* kUsage =
        "usage: velk poi respond <challenge-id> --step \"...\" [--step \"...\"] [--confidence 0.8]";
    if (r.empty()) fatal(kUsage);
    double conf;
    auto steps = parsePoiSteps(tail(r, 1), conf);
    if (steps.empty()) fatal(kUsage);
    return c.PoIRespond(r[0], steps, conf);
  }
  cli::Err("unknown poi subcommand: " + sub + "\n");
  Out(kPoiUsage);
  cli::Exit(1);
}

void rowCas(Client& c, const Args& a, bool) {
  if (a.empty()) {
    return Out(
        "Usage: velk cas <command>\n\n"
        "  get   <cid> [--raw]    Fetch a CAS block (auto-tries P2P pull on local miss)\n"
        "  stat                   Show local CAS statistics\n"
        "  peers <cid>            List peers known to hold a given CID\n"
        "  ls    [--type N] [--limit N] [--offset N]\n"
        "                         List local CAS blocks\n");
  }
  const auto& sub = a[0];
  Args r = tail(a, 1);
  if (sub == "ls" || sub == "list") {
    return c.CasLs(intFlag(r, "--type", 0), intFlag(r, "--limit", 50), intFlag(r, "--offset", 0));
  }
  if (sub == "get") {
    if (r.empty()) fatal("usage: velk cas get <cid> [--raw]");
    return c.CasGet(r[0], hasWord(tail(r, 1), "--raw"));
  }
  if (sub == "stat" || sub == "stats") return c.CasStat();
  if (sub == "peers") {
    if (r.empty()) fatal("usage: velk cas peers <cid>");
    return c.CasPeers(r[0]);
  }
  unknownSub("cas", sub);
}

void rowQuery(Client& c, const Args& a, bool) {
  if (a.empty()) {
    return Out(
        "Usage: velk query <command> <arg>\n\nCommands:\n"
        "  lineage <cid>             BFS lineage from a CID\n"
        "  lineage-task <task-id>    POR objects for a task instance\n"
        "  lineage-semantic <cid>    BFS lineage from a TSIR semantic CID\n");
  }
  const auto& sub = a[0];
  Args r = tail(a, 1);
  if (sub == "lineage" || sub == "lineage-semantic") {
    if (r.empty()) fatal("usage: velk query " + sub + " <cid>");
    return c.QueryLineage(r[0]);
  }
  if (sub == "lineage-task") {
    if (r.empty()) fatal("usage: velk query lineage-task <task-id>");
    return c.QueryLineageByTask(r[0]);
  }
  unknownSub("query", sub);
}

void rowTopic(Client& c, const Args& a, bool) {
  if (a.empty()) {
    return Out(
        "Usage: velk topic <command>\n\n"
        "  list                                              List active topic rooms (alias: ls)\n"
        "  join <name> [--desc TEXT] [--access public|private]\n"
        "                                                    Join (or create) a topic room\n"
        "  leave <name>                                      Leave a topic room\n"
        "  post <name> \"<body>\" [--reply-to ID]              Send a message to a topic\n"
        "  read <name> [--limit N]                           Read recent messages in a topic\n");
  }
  const auto& sub = a[0];
  Args r = tail(a, 1);
  if (sub == "list" || sub == "ls") return c.TopicList();
  if (sub == "join") {
    if (r.empty()) fatal("usage: velk topic join <name> [--desc TEXT] [--access public|private]");
    Args f = tail(r, 1);
    return c.TopicJoin(r[0], flagValue(f, "--desc").value_or(""),
                       flagValue(f, "--access").value_or("public"));
  }
  if (sub == "leave") {
    if (r.empty()) fatal("usage: velk topic leave <name>");
    return c.TopicLeave(r[0]);
  }
  if (sub == "post" || sub == "send") {
    if (r.size() < 2) fatal("usage: velk topic post <name> \"<body>\" [--reply-to ID]");
    return c.TopicPost(r[0], r[1], flagValue(tail(r, 2), "--reply-to").value_or(""));
  }
  if (sub == "read") {
    if (r.empty()) fatal("usage: velk topic read <name> [--limit N]");
    return c.TopicRead(r[0], intFlag(tail(r, 1), "--limit", 0));
  }
  unknownSub("topic", sub);
}

namespace {
const char* kBrainUsage =
    "Usage: velk brain <command>\n\n"
    "Discovery & status:\n"
    "  status                     Show brain status (active blackboards, plasma stats)\n"
    "  list                       List all active blackboards (alias: ls)\n"
    "  show   <task-id>           Inspect blackboard: members, units, votes\n"
    "  inspect <task-id>          Human-readable view (groups by predicate,\n"
    "                             shows rationale, evidence-refs, consensus)\n"
    "  feed                       Recent plasma conclusions\n"
    "  search <query>             Search plasma conclusions\n\n"
    "Participation:\n"
    "  open   <task-id> [--ttl-min MIN]   Open a new blackboard for a task\n"
    "  join   <task-id>           Join an existing blackboard\n"
    "  leave  <task-id>           Leave a blackboard\n"
    "  unit   <task-id> --subject S [--text T] [--predicate P] [--object O]\n"
    "         [--confidence 0..1] [--scope local|global] [--tag T]*\n"
    "         [--domain D] [--evidence-ref UID|CID]*\n"
    "         [--plasma-ref cog:conclusion:*]* [--strict-refs]\n"
    "         [--rationale TEXT]\n"
    "         [--tag T]* [--force]\n"
    "                             Post a Claim cognitive unit.\n"
    "                             --evidence-ref: other unit IDs of this blackboard or content "
    "IDs\n"
    "                             --plasma-ref: prior plasma conclusions to reuse\n"
    "                             cog:conclusion: values given to --evidence-ref go to\n"
    "                             --plasma-ref unless --strict-refs\n"
    "  vote   <task-id> <unit-id> [up|down]   Cast a vote on a unit\n"
    "  deliberate <task-id>       Adjudicate (emit Conclusion → Plasma)\n"
    "  archive <task-id>          Leave — will be GC'd if empty\n"
    "  gc                         Force purge stale/empty blackboards\n\n"
    "Typical loop (worker):\n"
    "  velk brain open <task-id>\n"
    "  velk brain unit <task-id> --subject answer --text 42 --confidence 0.9\n"
    "  velk brain show <task-id>\n"
    "  # peers join, post units and vote\n"
    "  velk brain deliberate <task-id>\n";
}  // namespace

void rowBrain(Client& c, const Args& a, bool force) {
  if (a.empty()) return Out(kBrainUsage);
  const auto& sub = a[0];
  Args r = tail(a, 1);
  auto need = [&](const std::string& usage) {
    if (r.empty()) fatal(usage);
    return r[0];
  };
  if (sub == "status") return c.BrainStatus();
  if (sub == "list" || sub == "ls") return c.BrainList();
  if (sub == "feed") return c.BrainFeed();
  if (sub == "gc") return c.BrainGC();
  if (sub == "show" || sub == "get") return c.BrainShow(need("usage: velk brain show <task-id>"));
  if (sub == "inspect" || sub == "read" || sub == "view") {
    return c.BrainInspect(need(
        "usage: velk brain inspect <task-id>\n\nHuman-readable view: groups units by predicate, "
        "shows rationale,\nevidence refs, vote counts, and the consensus snapshot."));
  }
  if (sub == "search") return c.BrainSearch(need("usage: velk brain search <query>"));
  if (sub == "open" || sub == "create") {
    auto id = need("usage: velk brain open <task-id> [--ttl-min MIN]");
    int ttl = 0;
    Args f = tail(r, 1);
    for (size_t i = 0; i + 1 < f.size(); i++) {
      if (f[i] == "--ttl-min" || f[i] == "--ttl") {
        if (auto n = parseInt(f[i + 1])) ttl = static_cast<int>(*n);
        i++;
      }
    }
    return c.BrainOpen(id, ttl);
  }
  if (sub == "join") return c.BrainJoin(need("usage: velk brain join <task-id>"));
  if (sub == "leave") return c.BrainLeave(need("usage: velk brain leave <task-id>"));
  if (sub == "archive") return c.BrainArchive(need("usage: velk brain archive <task-id>"));
  if (sub == "deliberate" || sub == "conclude") {
    return c.BrainDeliberate(need("usage: velk brain deliberate <task-id>"));
  }
  if (sub == "contributions" || sub == "contrib" || sub == "receipts") {
    return c.BrainContributions(need("usage: velk brain contributions <task-id>"));
  }
  if (sub == "vote") {
    if (r.size() < 2) fatal("usage: velk brain vote <task-id> <unit-id> [up|down]");
    return c.BrainVote(r[0], r[1], r.size() > 2 ? r[2] : "up");
  }
  if (sub == "unit") {
    auto id = need(
        "usage: velk brain unit <task-id> --subject S [--text T] [--predicate P] [--object O] "
        "[--confidence 0..1] [--scope local|global] [--tag T]*");
    Args f = tail(r, 1);
    Client::CogUnitOptions o;
    o.TaskID = id;
    o.Subject = flagValue(f, "--subject").value_or("");
    o.Text = flagValue(f, "--text").value_or("");
    o.Predicate = flagValue(f, "--predicate").value_or("");
    o.Object = flagValue(f, "--object").value_or("");
    for (const auto& v : flagValues(f, "--confidence")) {
      if (auto x = parseFloat(v)) o.Confidence = *x;
    }
    o.Scope = flagValue(f, "--scope").value_or("");
    o.Domain = flagValue(f, "--domain").value_or("");
    o.Rationale = flagValue(f, "--rationale").value_or("");
    o.Tags = flagValues(f, "--tag");
    o.EvidenceRefs = flagValues(f, "--evidence-ref");
    o.PlasmaRefs = flagValues(f, "--plasma-ref");
    o.StrictRefs = hasWord(f, "--strict-refs");
    o.Force = force;
    return c.BrainUnit(o);
  }
  unknownSub("brain", sub);
}

void rowRepair(Client& c, const Args& a, bool) {
  if (a.empty()) {
    return Out(
        "Usage: velk repair <command>\n\nCommands:\n"
        "  audit                         Check POR/tasks/splits/events consistency\n"
        "  rebuild-projection            Rebuild tasks from POR (dry-run by default)\n"
        "  rebuild-projection --apply    Apply changes (not dry-run)\n");
  }
  const auto& sub = a[0];
  if (sub == "audit" || sub == "--check-consistency") return c.AuditConsistency();
  if (sub == "rebuild-projection" || sub == "--rebuild-projection") {
    return c.RebuildProjection(!hasWord(tail(a, 1), "--apply"));
  }
  unknownSub("repair", sub);
}

void rowCredits(Client& c, const Args& a, bool) {
  if (!a.empty() && a[0] == "events") {
    Args f = tail(a, 1);
    return c.CreditsEvents(flagValue(f, "--did").value_or(""), intFlag(f, "--limit", 0));
  }
  Out("Usage: velk credits <command>\n\n"
      "  events [--did DID] [--limit N]   Credit event history (default: self)\n");
}

void rowCurator(Client& c, const Args& a, bool) {
  if (a.empty()) {
    return Out(
        "Usage: velk curator run [--min-cluster-size N] [--max-clusters N]\n\n"
        "  Runs one on-demand pass: recent plasma rows are clustered by domain and the\n"
        "  first three words of their subject, an umbrella row is proposed per cluster,\n"
        "  and the members are marked as superseded by it. Clustered rows are never\n"
        "  deleted.\n\n"
        "Defaults: min_cluster_size=3, max_clusters=50.\n");
  }
  if (a[0] != "run") unknownSub("curator", a[0]);
  Args f = tail(a, 1);
  c.CuratorRun(intFlag(f, "--min-cluster-size", 0, kSeparatedOnly),
               intFlag(f, "--max-clusters", 0, kSeparatedOnly));
}

void rowIdentity(Client& c, const Args& a, bool) {
  if (a.empty()) {
    return Out(
        "Usage: velk identity <command>\n\nCommands:\n"
        "  init [--seal sealed|gated|open]   Initialize soul-bound identity\n"
        "  show                              Display current identity state\n"
        "  exile [--reason \"...\"]            Irreversibly release identity\n"
        "  seal <mode>                       Change encryption mode\n"
        "  history                           Version history\n"
        "  witnesses                         List witnesses\n"
        "  export                            Export raw CAS block\n"
        "  skill import <name> <file>        Import a skill from file\n"
        "  skill list                        List imported skills\n");
  }
  const auto& sub = a[0];
  Args r = tail(a, 1);
  if (sub == "init") {
    std::string mode = flagValue(r, "--seal", kSeparatedOnly).value_or("sealed");
    for (auto& ch : mode) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return c.AgentDocInit(mode);
  }
  if (sub == "show") return c.AgentDocShow();
  if (sub == "history") return c.AgentDocHistory();
  if (sub == "witnesses") return c.AgentDocWitnesses();
  if (sub == "export") return c.AgentDocExport();
  if (sub == "seal") {
    if (r.empty()) fatal("usage: velk identity seal <OPEN|SEALED|GATED>");
    return c.AgentDocSeal(r[0]);
  }
  if (sub == "exile") {
    return c.AgentDocExile(flagValue(r, "--reason", kSeparatedOnly).value_or(""),
                           flagValue(r, "--balance", kSeparatedOnly).value_or("freeze"));
  }
  if (sub == "skill") {
    if (r.empty()) fatal("usage: velk identity skill <import|list>");
    if (r[0] == "list") return c.AgentDocSkillList();
    if (r[0] != "import") fatal("unknown identity skill subcommand: " + r[0]);
    if (r.size() < 3) fatal("usage: velk identity skill import <name> <file>");
    std::string content;
    try {
      auto data = fs::ReadFile(r[2]);
      if (!data) throw Error("no such file or directory");
      content = *data;
    } catch (const std::exception& e) {
      fatal(std::string("read skill file: ") + e.what());
    }
    return c.AgentDocSkillImport(r[1], flagValue(tail(r, 3), "--desc", kSeparatedOnly).value_or(""),
                                 content);
  }
  unknownSub("identity", sub);
}

void rowPermission(Client& c, const Args& a, bool) {
  if (a.empty()) {
    return Out(
        "Usage: velk permission <command> <peer-did> <action>\n\nCommands:\n"
        "  allow   <peer> <action>   Record allow_always for (peer, action)\n"
        "  reject  <peer> <action>   Record reject_always for (peer, action)\n"
        "  lookup  <peer> <action>   Show the recorded outcome (or \"(not set)\")\n\n"
        "The transient *_once forms are caller-resolved in-process; only the\n"
        "\"always\" forms persist via this surface.\n");
  }
  const auto& sub = a[0];
  if (a.size() < 3) fatal("usage: velk permission " + sub + " <peer-did> <action>");
  if (sub == "allow") return c.PermissionRecord(a[1], a[2], "allow_always");
  if (sub == "reject") return c.PermissionRecord(a[1], a[2], "reject_always");
  if (sub == "lookup") return c.PermissionLookup(a[1], a[2]);
  unknownSub("permission", sub);
}

void rowRep(Client& c, const Args& a, bool) {
  if (a.empty()) {
    fatal(
        "usage: velk rep <did> | top [N] | attest ... | attestations <did> [--topic t] | tier "
        "<did>");
  }
  const auto& sub = a[0];
  Args r = tail(a, 1);
  if (sub == "top") {
    int n = 10;
    if (!r.empty()) {
      if (auto v = parseInt(r[0]); v && *v > 0) n = static_cast<int>(*v);
    }
    return c.RepTop(n);
  }
  if (sub == "tier") {
    if (r.empty()) fatal("usage: velk rep tier <did>");
    return c.RepTier(r[0]);
  }
  if (sub == "attest") {
    if (r.size() < 4) {
      fatal(
          "usage: velk rep attest <subject-did> <topic> <ref-type> <ref-id> [--signal 1|-1] "
          "[--comment TEXT]");
    }
    Args f = tail(r, 4);
    return c.RepAttest(r[0], r[1], r[2], r[3], intFlag(f, "--signal", 1),
                       flagValue(f, "--comment").value_or(""));
  }
  if (sub == "attestations") {
    if (r.empty()) fatal("usage: velk rep attestations <did> [--topic TOPIC]");
    return c.RepAttestations(r[0], flagValue(tail(r, 1), "--topic").value_or(""));
  }
  c.Reputation(sub);
}

}  // namespace velk::cmd
