#include "internal/triggers/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/spawn.h"
#include "internal/base/strings.h"

extern char** environ;

namespace velk::triggers {

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

milliseconds heartbeatFromEnv() {
  const char* v = std::getenv("VELK_EXEC_HEARTBEAT_MS");
  if (v && *v) {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v, &end, 10);
    if (errno == 0 && end && *end == '\0' && n > 0) return milliseconds(n);
  }
  return std::chrono::seconds(30);
}

// Go's text of a wait status.
std::string waitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    if (sig == SIGTERM) return "signal: terminated";
    const char* d = strsignal(sig);
    return std::string("signal: ") + (d ? d : std::to_string(sig));
  }
  return "wait status " + std::to_string(status);
}

// Go's %q of a text: double quotes, backslash escapes for quotes, backslashes and controls.
std::string goQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e && *e; e++) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int fd = -1;
};

// sh -c cmd in a new process group, output and errors into one pipe, every signal at its
// default. Throws the start error.
Spawned spawnShell(const std::string& cmd, const std::string& workdir,
                   const std::vector<std::string>* env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = -1;
  try {
    pid = Spawn({"sh", "-c", cmd}, SpawnOptions{.StdinFD = -1,
                                                .StdoutFD = fds[1],
                                                .StderrFD = fds[1],
                                                .NewProcessGroup = true,
                                                .SearchPath = true,
                                                .Env = env,
                                                .Dir = workdir,
                                                .DefaultSignals = true,
                                                .AllSignalsDefault = true});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Keeps the first max bytes and whether more came.
struct Capture {
  size_t max;
  std::string text{};
  bool more = false;
  void add(const char* p, size_t n) {
    size_t room = text.size() < max ? max - text.size() : 0;
    text.append(p, std::min(room, n));
    if (n > room) more = true;
  }
};

}  // namespace

std::string GoDuration(milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  int64_t h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  if (h) return sign + fmt::format("{}h{}m{}s", h, m, sec);
  if (m) return sign + fmt::format("{}m{}s", m, sec);
  return sign + sec + "s";
}

ExecConnector::ExecConnector(ExecConfig cfg)
    : timeout_(cfg.Timeout.count() > 0 ? cfg.Timeout : milliseconds(300000)),
      heartbeat_(cfg.HeartbeatInterval.count() > 0 ? cfg.HeartbeatInterval : heartbeatFromEnv()),
      budget_(cfg.Budget),
      workdir_(std::move(cfg.Workdir)),
      env_(std::move(cfg.Env)),
      caps_(cfg.Caps.MaxBodyChars == 0 ? Capabilities{} : cfg.Caps),
      hooks_(std::move(cfg.Hooks)),
      claimant_(std::move(cfg.ClaimantDID)) {
  if (TrimSpace(cfg.Command).empty()) throw Error("agentbackend.NewExec: command is empty");
  try {
    tmpl_ = Template::Parse("exec", cfg.Command, /*missing_zero=*/true);
  } catch (const Error& e) {
    throw Error::Wrap("agentbackend.NewExec: parse command template", e);
  }
  caps_.PreferredFormat = "plain";
}

void ExecConnector::Health(Deadline) {
  WakeupPayload probe{.EventClass = "synthetic.health", .Title = "health-probe"};
  std::string cmd;
  try {
    cmd = tmpl_->Execute(probe, true);
  } catch (const std::exception& e) {
    throw Error(ErrInvalidPayload,
                std::string(ErrInvalidPayload.text) + ": template expand: " + e.what());
  }
  if (TrimSpace(cmd).empty()) {
    throw Error(ErrInvalidPayload,
                std::string(ErrInvalidPayload.text) + ": template expanded to empty string");
  }
}

WakeupResult ExecConnector::Wake(Deadline d, const WakeupPayload& p) {
  const auto start = steady::now();
  std::string cmd;
  try {
    cmd = tmpl_->Execute(p, true);
  } catch (const std::exception& e) {
    throw Error(ErrInvalidPayload,
                std::string(ErrInvalidPayload.text) + ": render command: " + e.what());
  }
  cmd = std::string(TrimSpace(cmd));
  if (cmd.empty()) {
    throw Error(ErrInvalidPayload,
                std::string(ErrInvalidPayload.text) + ": empty command after render");
  }
  // The earlier of the caller's deadline and the connector's own limit ends the command; the
  // error names the one that did.
  Deadline own = start + timeout_;
  const bool caller_first = d < own;
  const Deadline until = caller_first ? d : own;
  milliseconds named = timeout_;
  if (caller_first) {
    named =
        budget_.count() > 0
            ? budget_
            : std::chrono::duration_cast<milliseconds>(std::max(d - start, steady::duration(0)));
  }

  std::optional<int64_t> run;
  if (hooks_.StartRun && !p.TaskID.empty() && !claimant_.empty()) {
    run = hooks_.StartRun(p.TaskID, claimant_);
  }
  std::vector<std::string> env;
  if (!env_.empty()) env = mergedEnv(env_);
  Spawned child;
  try {
    child = spawnShell(cmd, workdir_, env_.empty() ? nullptr : &env);
  } catch (const std::exception& e) {
    if (run && hooks_.EndRun) hooks_.EndRun(*run, "crashed", std::string("start: ") + e.what());
    throw Error(std::string("exec: start: ") + e.what());
  }

  // Heartbeats strictly between the start and the end of the run.
  std::mutex hb_mu;
  std::condition_variable hb_cv;
  bool hb_stop = false;
  std::thread hb;
  if (run && hooks_.HeartbeatRun) {
    hb = std::thread([&, id = *run] {
      std::unique_lock lock(hb_mu);
      while (!hb_cv.wait_for(lock, heartbeat_, [&] { return hb_stop; })) {
        lock.unlock();
        hooks_.HeartbeatRun(id);
        lock.lock();
      }
    });
  }

  const size_t max = caps_.MaxBodyChars > 0 ? static_cast<size_t>(caps_.MaxBodyChars) : 500;
  Capture out{.max = max};
  bool timed_out = false, reaped = false, eof = false, lost = false;
  int status = 0;
  // After the shell ended, what it left running may hold the pipe: read on a short while.
  const auto grace = milliseconds(200);
  steady::time_point reaped_at{};
  char buf[8192];
  while (!eof) {
    auto now = steady::now();
    if (!reaped && !timed_out && now >= until) {
      kill(-child.pid, SIGKILL);
      timed_out = true;
    }
    if (reaped && now - reaped_at >= grace) break;
    milliseconds wait(50);
    if (!reaped && !timed_out) {
      wait =
          std::min(wait, std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1));
    }
    pollfd pfd{.fd = child.fd, .events = POLLIN, .revents = 0};
    int rc = poll(&pfd, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (rc > 0) {
      ssize_t n = read(child.fd, buf, sizeof buf);
      if (n > 0) {
        out.add(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (!reaped) {
      pid_t w = waitpid(child.pid, &status, WNOHANG);
      if (w == child.pid || (w < 0 && errno == ECHILD)) {
        lost = w < 0;  // reaped elsewhere: the outcome is unknown, never a success
        reaped = true;
        reaped_at = steady::now();
      }
    }
  }
  close(child.fd);
  if (!reaped) {
    pid_t w;
    while ((w = waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    lost = w < 0;
  }
  if (hb.joinable()) {
    {
      std::lock_guard lock(hb_mu);
      hb_stop = true;
    }
    hb_cv.notify_all();
    hb.join();
  }

  std::string output = out.text;
  if (out.more) output += "...(truncated)";
  const bool ok = !timed_out && !lost && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string detail = ok ? "" : (lost ? "wait: no child process" : waitText(status));
  std::string run_status = ok ? "completed" : (timed_out ? "timeout" : "crashed");
  if (run && hooks_.EndRun) hooks_.EndRun(*run, run_status, detail);

  WakeupResult r{.Accepted = ok,
                 .BackendMsg = output,
                 .Latency = steady::now() - start,
                 .RuntimeID = "pid-" + std::to_string(child.pid)};
  if (ok) return r;
  if (timed_out) throw Error("exec: timeout after " + GoDuration(named) + ": " + detail);
  throw Error("exec: " + detail + "; output=" + goQuote(output));
}

}  // namespace velk::triggers
