#include "internal/lean/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/error.h"
#include "internal/cli/spawn.h"

namespace velk::lean {
namespace {

using Clock = std::chrono::steady_clock;

struct FD {
  int fd = -1;
  ~FD() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads the pipe to its end (or to the deadline, after which the group is killed and reading
// goes on until the last writer is gone).
void capture(int fd, int pgid, Clock::time_point deadline, std::string& out, int64_t& uncaptured) {
  char buf[32 << 10];
  bool killed = false;
  for (;;) {
    int wait_ms = -1;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      ::kill(-pgid, SIGKILL);  // the time limit: the command and what it started
      killed = true;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t room = kCaptureCap - out.size();
    size_t kept = std::min(room, static_cast<size_t>(n));
    out.append(buf, kept);
    uncaptured += static_cast<int64_t>(static_cast<size_t>(n) - kept);
  }
}

}  // namespace

RunResult runInternal(const std::vector<std::string>& argv, Mode mode,
                      const std::vector<Rule>& rules, std::chrono::milliseconds limit) {
  if (argv.empty()) throw Error("empty command");
  RunResult rr;
  for (size_t i = 0; i < argv.size(); i++) rr.Cmd += (i ? " " : "") + argv[i];

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Errorf("stdout pipe: {}", std::strerror(errno));
  FD rd{fds[0]}, wr{fds[1]};

  auto start = Clock::now();
  int pid = 0;
  try {
    pid = cli::Spawn(argv, {.StdinFD = -1,
                            .StdoutFD = wr.fd,
                            .StderrFD = wr.fd,
                            .NewProcessGroup = true,
                            .SearchPath = true});
  } catch (const std::exception& e) {
    throw Errorf("start {}: {}", argv[0], e.what());
  }
  wr.reset();  // the child holds the only write end now: end of stream means it is done
  // Pages are touched only as output arrives; the reservation spares the copies of growing.
  rr.RawBytes.reserve(kCaptureCap);
  capture(rd.fd, pid, start + limit, rr.RawBytes, rr.Uncaptured);

  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  rr.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (got < 0) {
    int err = errno;
    rr.Result = {.Filtered = rr.RawBytes,
                 .RawBytes = static_cast<int64_t>(rr.RawBytes.size()),
                 .OutBytes = static_cast<int64_t>(rr.RawBytes.size()),
                 .Rule = "wait-error",
                 .Mode = Mode::kOff};
    throw Errorf("wait {}: {}", argv[0], std::strerror(err));
  }
  if (WIFEXITED(status)) {
    rr.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    rr.Signal = WTERMSIG(status);
  }
  rr.Result = ApplyMode(rules, argv, rr.RawBytes, mode);
  if (rr.Uncaptured > 0) {
    rr.Result.Filtered += UncapturedNote(rr.Uncaptured);
    rr.Result.OutBytes = static_cast<int64_t>(rr.Result.Filtered.size());
  }
  return rr;
}

std::string UncapturedNote(int64_t bytes) {
  return fmt::format("\n… [capture cap of {} MiB reached; {} byte(s) not captured] …\n",
                     kCaptureCap >> 20, bytes);
}

}  // namespace velk::lean
