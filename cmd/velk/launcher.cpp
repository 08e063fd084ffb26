// The PID file, the background start with its log, and the stop of the daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "cmd/velk/velk.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/client.h"
#include "internal/cli/help.h"
#include "internal/cli/http.h"
#include "internal/cli/pidfile.h"
#include "internal/cli/portcheck.h"
#include "internal/cli/render.h"
#include "internal/cli/spawn.h"
#include "internal/config/config.h"

namespace velk::cmd {
namespace {

using namespace std::chrono_literals;
using cli::Out;
using cli::Outf;

constexpr long long kLogRotateBytes = 52428800;  // 50 MiB

}  // namespace

std::string pidFilePath() { return cli::PIDFilePath(config::DataDir()); }

bool processGone(int pid) { return cli::ProcessGone(pid); }

std::pair<int, bool> isDaemonRunning() {
  auto pid = cli::RunningDaemonPID(config::DataDir());
  return pid ? std::pair{*pid, true} : std::pair{0, false};
}

void writePIDFile() {
  fs::MkdirAll(config::DataDir(), 0700);
  fs::WriteFileAtomic(pidFilePath(), std::to_string(::getpid()), 0600);
}

void removePIDFile() { ::unlink(pidFilePath().c_str()); }

void rotateDaemonLogIfLarge(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < kLogRotateBytes) return;
  ::unlink((path + ".2").c_str());
  ::rename((path + ".1").c_str(), (path + ".2").c_str());
  ::rename(path.c_str(), (path + ".1").c_str());
}

void ensureDaemonRunning(int api_port, bool quiet) {
  if (cli::ProbePort(api_port, 500ms)) return;
  std::string exe = cli::ExecutablePath();
  if (exe.empty()) return;
  std::string dir = config::DataDir();
  std::string log = fs::Join(dir, "daemon.log");
  int fd = -1;
  try {
    fs::MkdirAll(dir, 0700);
    rotateDaemonLogIfLarge(log);
    fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } catch (...) {
    fd = -1;
  }
  cli::SpawnOptions opts;
  opts.StdoutFD = fd;
  opts.StderrFD = fd;
  opts.NewSession = true;
  try {
    cli::Spawn({exe, "daemon"}, opts);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    return;
  }
  if (fd >= 0) ::close(fd);
  if (!quiet) cli::Err(std::string(cli::kMark) + "Starting daemon...");
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(500ms);
    if (cli::ProbePort(api_port, 500ms)) {
      if (!quiet) cli::Err(" ready\n");
      return;
    }
  }
  if (!quiet) cli::Err(" timeout (daemon may still be starting)\n");
}

bool stopDaemon() {
  auto cfg = cli::loadConfig();
  auto [pid, alive] = isDaemonRunning();
  if (alive) {
    if (::kill(pid, SIGTERM) != 0) {
      cli::Errf("[stop] failed to send SIGTERM to pid {}: {}\n", pid, std::strerror(errno));
      return true;
    }
    Outf("[stop] sent SIGTERM to daemon (pid {}), waiting...\n", pid);
    std::fflush(stdout);
    for (int i = 0; i < 90; i++) {
      std::this_thread::sleep_for(500ms);
      if (processGone(pid)) {
        Out("[stop] daemon stopped.\n");
        removePIDFile();
        return true;
      }
      if (i > 0 && i % 10 == 0 && i <= 80) {
        Outf("[stop] still waiting ({}s elapsed)...\n", i / 2);
        std::fflush(stdout);
      }
    }
    Outf("[stop] daemon did not exit in {}s; sending SIGKILL.\n", 45);
    ::kill(pid, SIGKILL);
    removePIDFile();
    return true;
  }
  if (!cli::ProbePort(cfg.APIPort, 500ms)) {
    Out("[stop] daemon is not running.\n");
    return true;
  }
  Out("[stop] PID file missing but daemon is reachable; sending shutdown via API...\n");
  std::fflush(stdout);
  // The token goes only to a daemon that reports this installation's identity.
  auto src = cli::discoverAPIToken();
  auto check = cli::CheckAPIPort(cfg.APIPort);
  cli::HTTPRequest req;
  req.Method = "POST";
  req.Target = "/api/shutdown";
  req.HasBody = true;
  if (!src.Token.empty() && check.IsVelkDaemon && !src.ExpectedDID.empty() &&
      check.RemoteDID == src.ExpectedDID) {
    req.Headers.emplace_back("Authorization", "Bearer " + src.Token);
  }
  try {
    cli::HTTPDo(cfg.APIPort, req, 5000ms);
  } catch (...) {
  }
  for (int i = 0; i < 10; i++) {
    std::this_thread::sleep_for(500ms);
    if (!cli::ProbePort(cfg.APIPort, 300ms)) {
      Out("[stop] daemon stopped.\n");
      removePIDFile();
      return true;
    }
  }
  Out("[stop] daemon did not stop via API; may need manual kill.\n");
  return true;
}

}  // namespace velk::cmd
