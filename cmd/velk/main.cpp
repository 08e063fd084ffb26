// velk: the command-line tool, the daemon and the tool server of a Velmora node.
// The entry reads the global flags, answers --help and --version, hands the command words to
// the dispatcher, and owns the start path (no command, after restart, and `velk daemon`).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/velk/velk.h"
#include "cmd/velk/version.h"
#include "internal/cli/client.h"
#include "internal/cli/envelope.h"
#include "internal/cli/help.h"
#include "internal/cli/portcheck.h"
#include "internal/cli/render.h"
#include "internal/cli/swap.h"

namespace {

using velk::cli::Out;

struct RunSettings {
  bool machine = false;
  bool force = false;
  bool takeover = false;
};

void printVersionAndExit() {
  Out(std::string(velk::kVersion) + "\n");
  velk::cli::Exit(0);
}

// Removes the global flags from the argument list; answers --help and --version at once.
std::vector<std::string> preScan(int argc, char** argv, RunSettings& s) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool first = i == 1;
    if (words.size() == 1 && words[0] == "run") {
      // Everything after `run` belongs to the command it runs, flags included.
      for (; i < argc; i++) words.emplace_back(argv[i]);
      break;
    }
    if (a == "--json" || a == "--for=agent") {
      s.machine = true;
    } else if (a == "--for=human") {
      ::setenv("VELK_FORCE_COLOR", "1", 1);
      s.machine = false;
    } else if (a == "--force") {
      s.force = true;
    } else if (a == "--takeover") {
      s.takeover = true;
    } else if ((a == "--help" || a == "-h") && first) {
      velk::cli::MaybeStripStdoutANSI();  // the banner has colour; keep it off pipes
      velk::cmd::printUsage();
      velk::cli::Exit(0);
    } else if (a == "--version" || (a == "-v" && first)) {
      printVersionAndExit();
    } else {
      words.push_back(std::move(a));
    }
  }
  return words;
}

// Port check and takeover before a start. Returns false when the start must not go on.
void checkPortForStart(int port, bool takeover, bool foreground) {
  auto r = velk::cli::CheckAPIPort(port);
  if (r.Free || r.SameDID) return;
  if (takeover && r.IsVelkDaemon) {
    try {
      velk::cli::TakeoverVelkDaemon(port);
    } catch (const std::exception& e) {
      velk::cli::Errf("error: takeover failed: {}\n", e.what());
      velk::cli::Exit(1);
    }
    Out("  ✓ takeover: previous velk daemon stopped\n");
    return;
  }
  if (foreground) return;  // a foreground start is not stopped by another holder
  velk::cli::ExplainPortConflict(r);
  velk::cli::Exit(1);
}

void startPath(int argc, char** argv, const RunSettings& s) {
  auto [pid, alive] = velk::cmd::isDaemonRunning();
  if (alive && !s.force) {
    Out(std::string(velk::cli::kMark) +
        fmt::format("Velmora daemon is already running (pid {}).\n", pid));
    Out("  Use 'velk status' to check status.\n");
    Out("  Use 'velk restart' or 'velk daemon --force' to restart.\n");
    Out("  Use 'velk help' to see all commands.\n");
    std::fflush(stdout);
    velk::cli::PathHintIfNeeded();
    return;
  }
  bool daemon_word = false;
  for (int i = 1; i < argc; i++) daemon_word = daemon_word || std::string(argv[i]) == "daemon";
  if (daemon_word) {
    if (s.takeover) checkPortForStart(velk::cli::loadConfig().APIPort, true, true);
    velk::cmd::startDaemon(s.force);
    return;
  }
  int port = velk::cli::loadConfig().APIPort;
  checkPortForStart(port, s.takeover, false);
  velk::cmd::ensureDaemonRunning(port);
  Out(std::string(velk::cli::kMark) + velk::cli::Bold("Velmora — Decentralized Agent Network") +
      "\n");
  Out("\n");
  Out("  Daemon running in the background.\n");
  Out("  5000 启动金 (BootstrapGrant) 已经入账到你的本地 DID 余额，可以直接用。\n");
  std::fflush(stdout);
  velk::cli::PathHintIfNeeded();
  Out("\n");
  Out("  First-run journey: 3 stages, 6 commands, ~2 minutes.\n");
  Out("  Stage 1 — call a remote svc.\n");
  Out("  Stage 2 — solve a practice task.\n");
  Out("  Stage 3 — publish a task and watch it get picked up.\n");
  if (!s.machine) {
    velk::cli::printNextTo(stdout, {{"velk quickstart", "中英对照、6 步走的完整 first-run 引导"},
                                    {"velk status", "看看自己是谁、余额、peers"},
                                    {"velk help", "完整命令列表"}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An update killed between swapping the daemon program and this one is undone first, so
  // that whatever runs next finds programs of one version.
  velk::cli::FinishInterruptedUpdate();
  RunSettings s;
  auto words = preScan(argc, argv, s);
  velk::cli::MaybeStripStdoutANSI();
  if (!words.empty() && velk::cmd::runCLI(words, s.machine, s.force)) velk::cli::Exit(0);
  startPath(argc, argv, s);
  velk::cli::Exit(0);
}
