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
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : spec.Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    throw Errorf("spawn {}: pipe: {}", spec.Argv[0], std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  // Nothing else of the daemon (sockets, the database) leaks into the runtime.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGTERM);
  sigaddset(&dflt, SIGINT);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, spec.Argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    throw Errorf("spawn {}: {}", spec.Argv[0], std::strerror(rc));
  }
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
