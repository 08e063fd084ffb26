// Child processes of agent runtimes.
#include "internal/orchestrator/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/error.h"
#include "internal/base/spawn.h"

extern char** environ;

namespace velk::orchestrator {

std::unique_ptr<ChildProcess> ChildProcess::Start(const ProcessSpec& spec) {
  if (spec.Argv.empty()) throw Error("spawn: empty argument vector");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto name = kv.substr(0, kv.find('='));
    if (spec.EnvAdd.count(std::string(name))) continue;
    // The daemon's API credentials stay with the daemon: a runtime asks with its own.
    if (name == "VELMORA_API_TOKEN" || name == "VELK_MCP_TOKEN_FILE") continue;
    env.emplace_back(kv);
  }
  for (const auto& [k, v] : spec.EnvAdd) env.push_back(k + "=" + v);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    throw Errorf("spawn {}: pipe: {}", spec.Argv[0], std::strerror(errno));
  int pid = 0;
  try {
    pid = Spawn(spec.Argv, SpawnOptions{.StdinFD = -1,
                                        .StdoutFD = p[1],
                                        .StderrFD = p[1],
                                        .NewProcessGroup = true,
                                        .SearchPath = true,
                                        .Env = &env,
                                        .Dir = spec.Dir,
                                        .DefaultSignals = true});
  } catch (const std::exception&) {
    close(p[0]);
    close(p[1]);
    throw;
  }
  close(p[1]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, p[0]));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    Signal(SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  close(fd_);
}

void ChildProcess::Signal(int sig) const { ::kill(-pid_, sig); }

std::optional<int> ChildProcess::TryWait() {
  if (status_) return status_;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  return status_;
}

ChildProcess::Read ChildProcess::ReadLine(std::string& line, bool* cut,
                                          std::chrono::milliseconds wait, size_t max_line) {
  if (cut) *cut = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A whole line in the buffer, or a cut one.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      if (dropping_) {
        buf_.erase(0, nl + 1);
        dropping_ = false;
        continue;
      }
      line.assign(buf_, 0, std::min(nl, max_line));
      if (cut) *cut = nl > max_line;
      buf_.erase(0, nl + 1);
      return Read::kLine;
    }
    if (dropping_) {
      buf_.clear();
    } else if (buf_.size() >= max_line) {
      line.assign(buf_, 0, max_line);
      buf_.erase(0, max_line);
      dropping_ = true;
      if (cut) *cut = true;
      return Read::kLine;
    }
    if (eof_) {
      if (buf_.empty() || dropping_) return Read::kEnd;
      line = std::move(buf_);
      buf_.clear();
      return Read::kLine;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return Read::kTimeout;
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Read::kTimeout;
    char chunk[65536];
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(got));
  }
}

int ExitCodeOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace velk::orchestrator
