// `velk daemon`: the node in the foreground of this process until SIGINT or SIGTERM.
// It loads the settings, the identity and the store, holds the PID file, and hands over to the
// daemon object, which serves the local API until a stop signal or request.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/velk/velk.h"
#include "internal/cli/render.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/base/fs.h"
#include "internal/daemon/daemon.h"
#include "internal/features/features.h"
#include "internal/store/store.h"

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

  std::optional<identity::Identity> id;
  try {
    id = identity::LoadOrGenerate();
  } catch (const std::exception& e) {
    cli::fatalf("identity: {}", e.what());
  }
  // Block the stop signals before anything else can start a thread, and before the boot line
  // tells a watcher that we are up: a stop asked for from then on waits for the daemon, which
  // stops in order instead of dying with the PID file left behind.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  cli::Outf("[boot] identity {}…\n", id->DID.substr(0, 32));
  std::fflush(stdout);

  std::unique_ptr<store::Store> st;
  try {
    st = store::New(fs::Join(config::DataDir(), "velk.db"));
  } catch (const std::exception& e) {
    cli::fatalf("store: {}", e.what());
  }

  try {
    writePIDFile();
  } catch (const std::exception& e) {
    cli::Errf("[daemon] WARN: could not write PID file: {}\n", e.what());
  }

  int rc = daemon::RunDaemon(cfg, *id, st.get(), {.Features = features::All()});
  st.reset();
  removePIDFile();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  cli::FlushStdoutANSI();
  if (rc != 0) cli::Exit(rc);
}

}  // namespace velk::cmd
