// `velk daemon`: the node in the foreground of this process until SIGINT or SIGTERM.
// Until the daemon object exists this run loads the settings and the identity, holds the PID
// file, and waits for the signal.
#include <signal.h>

#include <chrono>
#include <thread>

#include "cmd/velk/velk.h"
#include "internal/cli/render.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"

namespace velk::cmd {
namespace {

using namespace std::chrono_literals;

// Replacing a running daemon: SIGTERM, then wait until it has really gone, so that two
// daemons never work on one store. One that ignores SIGTERM for 45 s is killed.
void replaceRunningDaemon(int pid) {
  if (::kill(pid, SIGTERM) != 0) return;
  for (int i = 0; i < 90 && !processGone(pid); i++) std::this_thread::sleep_for(500ms);
  if (processGone(pid)) return;
  cli::Errf("[daemon] pid {} did not exit in 45s; sending SIGKILL.\n", pid);
  ::kill(pid, SIGKILL);
  while (!processGone(pid)) std::this_thread::sleep_for(100ms);
}

}  // namespace

void startDaemon(bool force) {
  auto [pid, alive] = isDaemonRunning();
  if (alive) {
    if (!force) {
      cli::Errf("[daemon] already running (pid {}). Use --force to restart.\n", pid);
      cli::Exit(1);
    }
    replaceRunningDaemon(pid);
  }

  config::Config cfg;
  try {
    cfg = config::Load();
  } catch (const std::exception& e) {
    cli::fatalf("config: {}", e.what());
  }
  (void)cfg;

  std::string did;
  try {
    did = identity::LoadOrGenerate().DID;
  } catch (const std::exception& e) {
    cli::fatalf("identity: {}", e.what());
  }
  cli::Outf("[boot] identity {}…\n", did.substr(0, 32));
  std::fflush(stdout);

  // Block the stop signals before anything else can start a thread, then wait for one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    writePIDFile();
  } catch (const std::exception& e) {
    cli::Errf("[daemon] WARN: could not write PID file: {}\n", e.what());
  }

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  cli::Out("\n[daemon] shutting down\n");
  std::fflush(stdout);
  removePIDFile();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  cli::FlushStdoutANSI();
}

}  // namespace velk::cmd
