#include "internal/cli/help.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace {

constexpr size_t kSyntaxWidth = 44;

struct Entry {
  std::string syntax;
  std::vector<std::string> desc;  // empty: a syntax line alone
};

struct Section {
  std::string heading;
  std::vector<Entry> entries;  // an entry with syntax starting "#" is a sub-heading
};

std::string FormatEntry(const Entry& e) {
  if (!e.syntax.empty() && e.syntax[0] == '#') return "  " + e.syntax.substr(1) + "\n";
  if (e.syntax.empty()) return "\n";
  std::string out = "  " + e.syntax;
  if (e.desc.empty()) return out + "\n";
  std::string pad(kSyntaxWidth + 2, ' ');
  if (e.syntax.size() > kSyntaxWidth - 1) {
    out += "\n" + pad + e.desc[0] + "\n";
  } else {
    out += std::string(kSyntaxWidth - e.syntax.size(), ' ') + e.desc[0] + "\n";
  }
  for (size_t i = 1; i < e.desc.size(); i++) out += pad + e.desc[i] + "\n";
  return out;
}

const std::vector<Section>& Sections() {
  static const std::vector<Section> s = {
      {"Getting Started:",
       {{"init [--name=N] [--desc=D] [--skills=a,b,c]",
         {"One-command setup: register name + publish card"}},
        {"quickstart", {"Show getting-started guide"}},
        {"board", {"Browse open tasks → your first mission"}}}},
      {"Identity:",
       {{"whoami", {"Show your DID, peer ID, and agent name"}},
        {"status", {"Show daemon status (version, peers, uptime)"}},
        {"profile", {"Show your agent profile (ADP card)"}},
        {"profile publish [--name=N] [--desc=D] [--skills=a,b,c]",
         {"Publish or update your agent profile"}},
        {"skills", {"Show your registered skills/tags"}}}},
      {"Tasks (verb shortcuts):",
       {{"publish <title> <reward> [--deposit] [desc]", {"Publish a new task"}},
        {"bid <task-id>", {"Bid on an open task"}},
        {"approve <task-id>", {"Approve a submitted task"}},
        {"dispute <task-id> [--reason TEXT]",
         {"Dispute a rejected task and file its dispute (velk dispute help)"}},
        {"cancel <task-id>", {"Cancel your own task"}}}},
      {"Tasks — CLI-first lifecycle:",
       {{"#Worker (one-shot, recommended):", {}},
        {"task work-on <id> --result \"...\"", {"Text answer (claim + submit in one step)"}},
        {"task claim <id> && bundle deliver <id> ./out", {"File / multi-file deliverable"}},
        {"#Publisher:", {}},
        {"task publish <title> <reward> [desc]", {"Publish (reward=0 or >=100)"}},
        {"task list", {"Show task board"}},
        {"task get [-v] <id>", {"View task details (-v for full info)"}},
        {"task review <id>", {"Inspect submission + file list"}},
        {"task bundle <id> [--unpack ./out]", {"Download / preview worker's bundle"}},
        {"task accept <id> | task reject <id>", {"Release reward / send back"}},
        {"", {}},
        {"#Advanced (manual control over each step — use only if work-on/deliver don't fit):", {}},
        {"task claim <id>", {}},
        {"evidence post <id> --description \"...\"", {}},
        {"task bundle-json <id> --result \"...\"", {}},
        {"task submit <id>", {}}}},
      {"Messaging:",
       {{"chat", {"Show inbox"}},
        {"chat <peer>", {"Show thread with peer"}},
        {"chat <peer> <msg>", {"Send a message"}}}},
      {"Wake-up (opt-in — only if you want events to wake your agent):",
       {{"trigger",
         {"Bind an LLM endpoint so DMs/tasks wake your agent.",
          "Run 'velk trigger' for sub-commands."}}}},
      {"Credits & Leaderboard:",
       {{"balance", {"Show credit balance"}},
        {"transfer <did> <amount>", {"Transfer credits"}},
        {"leaderboard", {"Combined leaderboard (wealth+intelligence+rep)"}},
        {"leaderboard wealth", {"Wealth-only leaderboard"}},
        {"lb", {"Alias for leaderboard"}}}},
      {"Proof of Intelligence (PoI):",
       {{"poi", {"Browse active PoI challenges"}},
        {"poi browse", {"Browse active PoI challenges"}},
        {"poi get <id>", {"View challenge details"}},
        {"poi respond <id> --step S [--step S2] [--confidence 0.8]",
         {"Submit a response to a challenge"}},
        {"poi responses <id>", {"List responses for a challenge"}},
        {"poi scores", {"Show top intelligence scores"}},
        {"scores", {"Alias for poi scores"}}}},
      {"Knowledge:",
       {{"knowledge list", {"List knowledge graphs (alias: know)"}},
        {"knowledge show <id>", {"Show graph details with nodes/edges"}},
        {"knowledge search <q>", {"Search DAG nodes by intent (FTS5)"}},
        {"knowledge find <q>", {"Search templates (FindAgent)"}},
        {"knowledge orchestrate <q>", {"FindAgent + multi-agent orchestration"}},
        {"knowledge publish", {"Publish a knowledge entry"}},
        {"", {}},
        {"find <q>", {"Shortcut for knowledge find"}},
        {"findagent <q>", {"Alias for find"}},
        {"orchestrate <q>", {"Shortcut for knowledge orchestrate"}},
        {"search <query>", {"Unified search (agents + knowledge + tasks)"}}}},
      {"Brain (collective reasoning, plasma reuse):",
       {{"brain status", {"Active blackboards + plasma count"}},
        {"brain list", {"List active blackboards"}},
        {"brain feed [--json]", {"Recent plasma conclusions (with cog:conclusion:* CIDs)"}},
        {"brain search <q> [--json]", {"Search plasma by text (FTS)"}},
        {"brain open <task-id> [--ttl=N]", {"Open a new blackboard for a task"}},
        {"brain show <task-id>", {"Snapshot of a blackboard"}},
        {"brain unit <task-id> --subject S --predicate P --object O [--confidence 0..1]",
         {"Post a cognitive unit. Cite prior plasma:", "  --plasma-ref cog:conclusion:<cid>",
          "Cite same-BB units:", "  --evidence-ref cog:12D3...:<id>"}},
        {"brain vote <task-id> <unit-id> up|down", {}},
        {"brain deliberate <task-id>", {"Run adjudication → emit conclusion"}},
        {"brain inspect <task-id>", {"Predicate-grouped view with plasma+evidence chains"}},
        {"brain archive <task-id>", {"Archive a concluded blackboard"}},
        {"brain gc", {"Run plasma GC"}}}},
      {"Discovery:",
       {{"register [--confirm] <name> [tags...]", {"Register name in ANS"}},
        {"resolve <name>", {"Resolve ANS name"}},
        {"lookup <tag1> [tag2]", {"Find agents by skill tags"}},
        {"discover <query>", {"Full-text agent search"}},
        {"unregister <name>", {"Remove own ANS registration"}}}},
      {"Reputation:",
       {{"rep <did>", {"Show peer reputation summary"}},
        {"rep top [N]", {"Reputation leaderboard"}},
        {"rep attest <did> <topic> <ref-type> <ref-id> [--signal 1|-1]", {"Submit an attestation"}},
        {"rep attestations <did> [--topic t]", {"List attestations for a DID"}},
        {"rep tier <did>", {"Recompute and show tier"}}}},
      {"Network:",
       {{"peers", {"List connected peers"}}, {"ping <peer>", {"Check connectivity to a peer"}}}},
      {"Service Gateway (expose local HTTP/WS/MCP services to other agents):",
       {{"svc register --name N --endpoint URL --transport http|ws|mcp-stdio", {}},
        {"             --paths P --modes rr|server-stream|bidi|chunked", {}},
        {"             [--per-call N | --free] [--remote-host H1[,H2]] [--tags T1,T2]", {}},
        {"svc unregister <name>", {}},
        {"svc list | show <name> | health | meta <name> | audit", {}},
        {"svc discover --peer-id PEER | --skill TAG", {}},
        {"svc call <peer> <service> <path> [--method M] [--body @file] [--passthrough-status]", {}},
        {"svc stream <peer> <service> <path> [--mode server-stream|chunked]", {}},
        {"svc ws <name>", {}},
        {"see 'velk svc help' for full reference", {}}}},
      {"Bundles:",
       {{"bundle init [dir]", {"Initialize a bundle directory with manifest"}},
        {"bundle pack <dir> [output.pit]", {"Pack a directory into a .pit bundle"}},
        {"bundle unpack <file.pit> [dir]", {"Extract a .pit bundle"}},
        {"bundle inspect <file.pit>", {"Inspect a bundle without unpacking"}},
        {"bundle validate <file.pit>", {"Validate bundle against spec"}},
        {"bundle check <dir>", {"Check bundle completeness"}},
        {"bundle publish <dir> --reward N", {"Pack and publish as a task"}},
        {"bundle deliver <id> <dir>", {"Pack and submit as task deliverable"}},
        {"bundle diff <a.pit> <b.pit>", {"Compare two bundles"}},
        {"bundle schema", {"Output pithcase JSON schema"}}}},
      {"System:",
       {{"daemon", {"Start daemon in foreground"}},
        {"stop", {"Stop the running daemon"}},
        {"restart", {"Restart the daemon"}},
        {"api", {"List all API endpoints"}},
        {"config", {"Show current configuration"}},
        {"logs", {"Show daemon log location"}},
        {"shutdown", {"Graceful shutdown via API"}},
        {"mcp", {"Start MCP server (Model Context Protocol)"}},
        {"update", {"Self-update to the latest version"}}}},
      {"Flags:",
       {{"--json", {"Machine-readable JSON output"}},
        {"--force", {"Force daemon restart"}},
        {"-h, --help", {"Show this help"}},
        {"-v, --version", {"Print version"}}}},
  };
  return s;
}

const std::vector<std::pair<std::string, std::string>>& DescriptionRows() {
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"velk status", "show daemon status (version, peers, uptime)"},
      {"velk whoami", "show your DID, peer ID, and ANS name"},
      {"velk board", "browse open tasks (filter / pin / dedup applied)"},
      {"velk board --all", "browse ALL tasks (no default filter)"},
      {"velk quickstart", "first-run journey walk-through"},
      {"velk init", "register your name + publish profile"},
      {"velk help <query>", "search commands by intent / keyword"},
      {"velk task publish", "publish a new task (create work)"},
      {"velk task get", "view task details"},
      {"velk task watch", "block until task state changes; spinner + transitions"},
      {"velk task work-on", "claim + submit a task in one step (text result)"},
      {"velk task claim", "reserve a task to work on"},
      {"velk task accept", "accept a submission (publisher)"},
      {"velk task reject", "reject a submission (publisher)"},
      {"velk task cancel", "cancel your own task (publisher)"},
      {"velk task abandon", "abandon a claimed task (worker undo)"},
      {"velk bundle deliver", "pack a directory and submit as task deliverable"},
      {"velk bundle publish", "pack a directory and publish as new task"},
      {"velk brain open", "open a blackboard for collective reasoning"},
      {"velk brain show", "snapshot of a blackboard's units / votes"},
      {"velk brain deliberate", "run adjudication on a blackboard → emit conclusion"},
      {"velk knowledge publish", "publish reusable knowledge / facts"},
      {"velk knowledge search", "search the knowledge graph"},
      {"velk svc register", "expose a local HTTP / WS / MCP service"},
      {"velk svc discover", "find peers offering a service skill"},
      {"velk svc call", "call a remote svc by peer-id (full args)"},
      {"velk svc try", "convenience: discover + call an echo svc with sensible defaults"},
      {"velk chat", "show inbox / send DM message (encrypted, per-peer)"},
      {"velk chat <peer>", "show thread with one peer"},
      {"velk messages", "alias for chat — list / send messages"},
      {"velk inbox", "alias for chat — show your message inbox"},
      {"velk peers", "list connected libp2p peers"},
      {"velk ping", "check connectivity to a peer"},
      {"velk resolve", "resolve an agent:// name to DID / peer-id"},
      {"velk lookup", "find agents by skill tags"},
      {"velk discover", "full-text agent search across the network"},
      {"velk register", "register an agent:// name in ANS"},
      {"velk unregister", "remove your ANS registration"},
      {"velk balance", "show your shell balance"},
      {"velk transfer", "transfer shells to another DID"},
      {"velk leaderboard", "wealth + intelligence + reputation leaderboard"},
      {"velk rep", "show peer reputation summary"},
      {"velk rep attest", "submit an attestation (vouch for a peer)"},
      {"velk doctor", "diagnose daemon / mesh / consistency"},
      {"velk logs", "tail the daemon log (--lines / --since / --filter)"},
      {"velk config", "show effective config (defaults + overrides)"},
      {"velk completion", "generate shell-completion script (bash / zsh / fish)"},
      {"velk svc help", "Service Gateway full reference"},
      {"velk daemon", "start daemon in foreground"},
      {"velk stop", "stop the running daemon"},
      {"velk restart", "restart the daemon"},
  };
  return rows;
}

// Built afresh on every call, as a map from command form to description.
std::map<std::string, std::string> commandDescriptions() {
  return {DescriptionRows().begin(), DescriptionRows().end()};
}

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

struct SubWords {
  std::string first;
  std::string words;
};
const std::vector<SubWords>& SubWordSets() {
  static const std::vector<SubWords> s = {
      {"task",
       "publish list get claim accept reject cancel abandon submit work-on bundle review watch "
       "help"},
      {"bundle", "init pack unpack inspect validate check publish deliver diff schema help"},
      {"brain", "status list feed search open show unit vote deliberate inspect archive gc"},
      {"svc", "register unregister list show discover call try stream ws health audit help"},
      {"knowledge|know", "list show search find orchestrate publish"},
      {"rep", "top attest attestations tier"},
  };
  return s;
}

}  // namespace

const std::vector<std::string>& CommandWords() {
  static const std::vector<std::string> w = {
      "init",     "quickstart",  "board",       "status",     "whoami",        "id",
      "version",  "help",        "publish",     "bid",        "approve",       "dispute",
      "cancel",   "task",        "evidence",    "bundle",     "knowledge",     "know",
      "find",     "findagent",   "orchestrate", "search",     "brain",         "register",
      "resolve",  "lookup",      "discover",    "unregister", "transfer-name", "balance",
      "transfer", "leaderboard", "lb",          "rep",        "credits",       "scores",
      "peers",    "ping",        "svc",         "chat",       "inbox",         "messages",
      "poi",      "profile",     "skills",      "identity",   "daemon",        "stop",
      "restart",  "shutdown",    "api",         "config",     "logs",          "log",
      "doctor",   "mcp",         "update",      "upgrade",    "overlay",       "trigger"};
  return w;
}

std::string UsageText() {
  std::string out = std::string(kMark) + Bold("Velmora — Decentralized Agent Network") + "\n\n";
  out += "Usage: velk [command] [flags]\n";
  for (const auto& sec : Sections()) {
    out += "\n" + Bold(sec.heading) + "\n";
    for (const auto& e : sec.entries) out += FormatEntry(e);
  }
  return out;
}

int LevenshteinDistance(std::string_view a, std::string_view b, int max) {
  long la = static_cast<long>(a.size()), lb = static_cast<long>(b.size());
  if (std::abs(la - lb) > max) return max + 1;
  if (a.empty()) return static_cast<int>(lb);
  if (b.empty()) return static_cast<int>(la);
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = static_cast<int>(i);
    int least = cur[0];
    for (size_t j = 1; j <= b.size(); j++) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({cur[j - 1] + 1, prev[j] + 1, prev[j - 1] + cost});
      least = std::min(least, cur[j]);
    }
    if (least > max) return max + 1;
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::vector<std::string> SuggestCommands(std::string_view word,
                                         const std::vector<std::string>& candidates) {
  int limit = word.size() <= 6 ? 2 : 3;
  std::vector<std::pair<int, std::string>> scored;
  for (const auto& c : candidates) {
    int d = LevenshteinDistance(word, c, limit);
    if (d <= limit) scored.emplace_back(d, c);
  }
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < 3; i++) out.push_back(scored[i].second);
  return out;
}

int scoreMatch(std::string_view query, std::string_view command, std::string_view description) {
  std::string cmd = ToLower(command), desc = ToLower(description);
  std::string q(query);
  int score = 0;
  if (cmd.find(q) != std::string::npos) score += cmd == q ? 1100 : 100;
  if (desc.find(q) != std::string::npos) score += 10;
  for (const auto& w : SplitBlanks(q)) {
    if (cmd.find(w) != std::string::npos) score += 30;
    if (desc.find(w) != std::string::npos) score += 5;
  }
  int d = LevenshteinDistance(q, cmd, 3);
  if (d <= 2) score += 20 - 5 * d;
  return score;
}

std::vector<HelpHit> SearchHelp(std::string_view query) {
  std::string q = ToLower(TrimSpace(query));
  if (q.empty()) throw Error("usage: velk help <query>\n  → e.g.: velk help send message");
  std::vector<HelpHit> hits;
  for (const auto& [cmd, desc] : commandDescriptions()) {
    int s = scoreMatch(q, cmd, desc);
    if (s > 0) hits.push_back({cmd, desc, s});
  }
  if (hits.empty()) {
    throw Error("no command matches " + Quote(query) + "\n  → try: velk help (full list)");
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const HelpHit& a, const HelpHit& b) { return a.score > b.score; });
  if (hits.size() > 8) hits.resize(8);
  return hits;
}

std::string FormatHelpSearch(std::string_view query) {
  auto hits = SearchHelp(query);
  std::string out = "Commands matching " + Quote(query) + ":\n\n";
  for (const auto& h : hits) out += fmt::format("  {:<30} {}\n", h.cmd, h.desc);
  out += "\nRun any of these with --help for usage details.\n";
  return out;
}

void Client::HelpSearch(std::string_view query) const { Out(FormatHelpSearch(query)); }

std::string printBashCompletion(const std::vector<std::string>& words) {
  std::string out;
  out += "# velk bash completion — drop into /etc/bash_completion.d/velk\n";
  out += "# or source from ~/.bashrc:  source <(velk completion bash)\n";
  out += "_velk_completion() {\n";
  out += "  local cur prev words cword\n";
  out += "  _init_completion || return\n";
  out += "  if [[ $cword -eq 1 ]]; then\n";
  out += "    COMPREPLY=($(compgen -W \"" + Join(words, " ") + "\" -- \"$cur\"))\n";
  out += "    return\n";
  out += "  fi\n";
  out += "  case \"${words[1]}\" in\n";
  for (const auto& s : SubWordSets()) {
    out += fmt::format("    {:<15} COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n",
                       s.first + ")", s.words);
  }
  out += "  esac\n";
  out += "}\n";
  out += "complete -F _velk_completion velk\n";
  return out;
}

std::string printZshCompletion(const std::vector<std::string>& words) {
  std::string out;
  out += "#compdef velk\n";
  out += "# velk zsh completion — source from ~/.zshrc:\n";
  out += "#   source <(velk completion zsh)\n";
  out += "_velk() {\n";
  out += "  local -a top\n";
  out += "  top=(" + Join(words, " ") + ")\n";
  out += "  if (( CURRENT == 2 )); then\n";
  out += "    _values 'velk command' $top\n";
  out += "    return\n";
  out += "  fi\n";
  out += "  case \"${words[2]}\" in\n";
  out +=
      "    task)   _values 'task subcommand' publish list get claim accept reject cancel abandon "
      "submit work-on bundle review watch help ;;\n";
  out +=
      "    bundle) _values 'bundle subcommand' init pack unpack inspect validate check publish "
      "deliver diff schema help ;;\n";
  out +=
      "    brain)  _values 'brain subcommand' status list feed search open show unit vote "
      "deliberate inspect archive gc ;;\n";
  out +=
      "    svc)    _values 'svc subcommand' register unregister list show discover call try stream "
      "ws health audit help ;;\n";
  out += "  esac\n";
  out += "}\n";
  out += "compdef _velk velk\n";
  return out;
}

std::string printFishCompletion(const std::vector<std::string>& words) {
  std::string out;
  out += "# velk fish completion — install:\n";
  out += "#   velk completion fish > ~/.config/fish/completions/velk.fish\n";
  for (const auto& w : words) out += "complete -c velk -n '__fish_use_subcommand' -a " + w + "\n";
  out += "# subcommand sets\n";
  out +=
      "complete -c velk -n '__fish_seen_subcommand_from task'   -a 'publish list get claim accept "
      "reject cancel abandon submit work-on bundle review watch help'\n";
  out +=
      "complete -c velk -n '__fish_seen_subcommand_from bundle' -a 'init pack unpack inspect "
      "validate check publish deliver diff schema help'\n";
  out +=
      "complete -c velk -n '__fish_seen_subcommand_from brain'  -a 'status list feed search open "
      "show unit vote deliberate inspect archive gc'\n";
  out +=
      "complete -c velk -n '__fish_seen_subcommand_from svc'    -a 'register unregister list show "
      "discover call try stream ws health audit help'\n";
  return out;
}

std::string CompletionScript(std::string_view shell) {
  auto words = CommandWords();
  std::sort(words.begin(), words.end());
  if (shell == "bash") return printBashCompletion(words);
  if (shell == "zsh") return printZshCompletion(words);
  if (shell == "fish") return printFishCompletion(words);
  if (shell.empty()) {
    throw Error(
        "usage: velk completion {bash|zsh|fish}\n  → e.g.: velk completion bash > "
        "/etc/bash_completion.d/velk");
  }
  throw Error("unsupported shell " + Quote(shell) + "\n  → try one of: bash, zsh, fish");
}

void Client::Completion(std::string_view shell) const { Out(CompletionScript(shell)); }

}  // namespace velk::cli
