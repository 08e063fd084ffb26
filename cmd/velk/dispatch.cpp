// runCLI: per-command help, the commands that need no daemon, the daemon ensured, the command
// table, and the one error exit.
#include <cstdio>

#include "cmd/velk/args.h"
#include "cmd/velk/table.h"
#include "cmd/velk/velk.h"
#include "internal/cli/bundle.h"
#include "internal/cli/client.h"
#include "internal/cli/envelope.h"
#include "internal/cli/help.h"
#include "internal/cli/portcheck.h"
#include "internal/cli/render.h"

namespace velk::cmd {
namespace {

[[noreturn]] void textErrorExit(const std::string& msg) {
  cli::Err("error: " + msg + "\n");
  cli::Exit(1);
}

[[noreturn]] void unknownCommand(const std::string& word, bool machine) {
  auto sugg = cli::SuggestCommands(word, cli::CommandWords());
  if (machine) {
    std::vector<cli::NextStep> next = {{"velk help", "list available commands"}};
    for (const auto& s : sugg) next.insert(next.begin(), {"velk " + s, "did you mean?"});
    cli::EmitEnvelopeError("unknown-command", "", "unknown command: " + word, next);
    cli::Exit(1);
  }
  std::string text = "error: unknown command: " + word + "\n";
  if (!sugg.empty()) {
    std::string joined;
    for (size_t i = 0; i < sugg.size(); i++) joined += (i ? ", " : "") + sugg[i];
    text += "  Did you mean: " + joined + "?\n";
  }
  text += "  → try: velk help\n";
  cli::Err(text);
  cli::Exit(1);
}

// The token goes only to a daemon that reports the DID of the installation the token
// belongs to; any other holder of the port gets requests without it.
void bindTokenToOwnDaemon(cli::Client& client) {
  auto src = cli::discoverAPIToken();
  client.APIToken = src.Token;
  if (src.Token.empty()) return;
  auto check = cli::CheckAPIPort(client.Port());
  bool own = check.IsVelkDaemon && !src.ExpectedDID.empty() && check.RemoteDID == src.ExpectedDID;
  // A provisioned system token names no installation; it still goes only to a node daemon.
  bool provisioned = check.IsVelkDaemon && !src.FromEnvironment && src.ExpectedDID.empty() &&
                     src.Folder == "/run/velk";
  if (!own && !provisioned) client.APIToken.clear();
  if (check.IsVelkDaemon) client.KeepStatusAnswer(std::move(check.StatusBody));
}

}  // namespace

void printUsage() { cli::Out(cli::UsageText() + "\n"); }

void printSubcommandHelp(const std::string& command) {
  // The task family brings its own usage text; until then the banner.
  if (command == "bundle") return cli::PrintBundleUsage();
  printUsage();
}

bool runCLI(const Words& words, bool machine_mode, bool force) {
  auto cfg = cli::loadConfig();
  auto client = cli::NewClient(cfg.APIPort);
  client.JSONOutput = machine_mode;
  const std::string& cmd = words[0];
  Words args = tail(words, 1);

  if (cmd != "run" && (hasWord(args, "--help") || hasWord(args, "-h"))) {
    printSubcommandHelp(cmd);
    return true;
  }

  try {
    if (cmd == "help") {
      if (args.empty())
        printUsage();
      else
        client.HelpSearch(joinWords(args));
      return true;
    }
    if (cmd == "completion") {
      client.Completion(args.empty() ? "" : args[0]);
      return true;
    }
  } catch (const std::exception& e) {
    textErrorExit(e.what());  // always text, also in machine mode
  }
  if (cmd == "stop") return stopDaemon();
  if (cmd == "daemon") return false;
  if (cmd == "restart") {
    stopDaemon();
    return false;
  }
  if (cmd == "version") {
    cli::Out("1.1.15\n");
    return true;
  }
  if (cmd == "update" || cmd == "upgrade" || cmd == "fetch-data") runUpdateCommand(cmd, args);

  // Bundle words that work on local files only need no daemon.
  if (!cli::IsLocalBundleCommand(cmd, args)) {
    ensureDaemonRunning(cfg.APIPort, machine_mode);
    bindTokenToOwnDaemon(client);
  }

  auto row = findCommand(cmd);
  if (!row) unknownCommand(cmd, machine_mode);
  try {
    row(client, args, force);
  } catch (const std::exception& e) {
    if (machine_mode) {
      auto c = cli::classifyCLIError(e.what());
      cli::EmitEnvelopeError(c.Kind, c.Code, c.Msg, c.Next);
    } else {
      cli::Err("error: " + std::string(e.what()) + "\n");
    }
    cli::Exit(1);
  }
  return true;
}

}  // namespace velk::cmd
