#include "internal/triggers/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::triggers {
namespace {

using std::chrono::milliseconds;
using testsupport::TempDir;

Deadline in(milliseconds d) { return std::chrono::steady_clock::now() + d; }

std::string wakeError(ExecConnector& c, const WakeupPayload& p, Deadline d) {
  try {
    c.Wake(d, p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Puts one shell first on the search path as "sh" for the life of the object.
class ShellOnPath {
 public:
  explicit ShellOnPath(const std::string& shell) : dir_("velk-exec-sh") {
    EXPECT_EQ(symlink(shell.c_str(), dir_.Join("sh").c_str()), 0);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~ShellOnPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string old_;
};

class ExecQuoting : public ::testing::TestWithParam<std::string> {};

// Hostile titles reach the command as one literal argument each, under dash and bash alike, and
// the shell runs nothing they hold.
TEST_P(ExecQuoting, TitlesArriveByteForByteWithNoSideEffect) {
  if (!exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
  ShellOnPath shell(GetParam());
  TempDir work("velk-exec-work");
  std::ofstream(work.Join("a.txt")) << "x";
  std::ofstream(work.Join("b.txt")) << "x";
  ExecConnector c(ExecConfig{.Command = "printf '%s\\n' {{.Title}}",
                             .Workdir = work.path(),
                             .Caps = Capabilities{.MaxBodyChars = 4000}});
  const std::vector<std::string> titles = {
      "it's a 'quoted' title",
      "one; touch semicolon",
      "$(touch substituted)",
      "`touch backticked`",
      "line one\nline two; touch newline",
      "*.txt",
      "'; touch after-quote; echo '",
      "\\' \" $HOME ${PATH} & | > redirected",
  };
  for (const auto& t : titles) {
    SCOPED_TRACE(t);
    WakeupResult r = c.Wake(in(testsupport::Scaled(milliseconds(10000))),
                            WakeupPayload{.IdempotencyKey = "k", .EventClass = "c", .Title = t});
    EXPECT_TRUE(r.Accepted);
    EXPECT_EQ(r.BackendMsg, t + "\n");
  }
  for (const char* f :
       {"semicolon", "substituted", "backticked", "newline", "after-quote", "redirected"}) {
    EXPECT_FALSE(exists(work.Join(f))) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ExecQuoting, ::testing::Values("/bin/dash", "/bin/bash"),
                         [](const auto& info) { return info.param.substr(5); });

TEST(Exec, ConstructionRefusesAnEmptyOrBadCommand) {
  try {
    ExecConnector c(ExecConfig{.Command = "   \n"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "agentbackend.NewExec: command is empty");
  }
  try {
    ExecConnector c(ExecConfig{.Command = "echo {{.Title"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("agentbackend.NewExec: parse command template: "))
        << e.what();
  }
}

TEST(Exec, DefaultsOfTimeoutAndHeartbeat) {
  struct Case {
    const char* env;
    milliseconds want;
  };
  for (const Case& k : std::vector<Case>{{nullptr, milliseconds(30000)},
                                         {"", milliseconds(30000)},
                                         {"abc", milliseconds(30000)},
                                         {"0", milliseconds(30000)},
                                         {"-5", milliseconds(30000)},
                                         {"1500", milliseconds(1500)}}) {
    if (k.env) {
      setenv("VELK_EXEC_HEARTBEAT_MS", k.env, 1);
    } else {
      unsetenv("VELK_EXEC_HEARTBEAT_MS");
    }
    ExecConnector c(ExecConfig{.Command = "true"});
    EXPECT_EQ(c.HeartbeatInterval(), k.want) << (k.env ? k.env : "unset");
    EXPECT_EQ(c.Timeout(), milliseconds(300000));
  }
  unsetenv("VELK_EXEC_HEARTBEAT_MS");
  EXPECT_EQ(ExecConnector(ExecConfig{.Command = "true"}).Caps().PreferredFormat, "plain");
}

TEST(Exec, OutputIsCutAndFailuresReported) {
  ExecConnector big(ExecConfig{.Command = "head -c 600 /dev/zero | tr '\\0' x"});
  WakeupResult r = big.Wake(in(milliseconds(20000)), WakeupPayload{.EventClass = "c"});
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.BackendMsg, std::string(500, 'x') + "...(truncated)");

  ExecConnector bad(ExecConfig{.Command = "echo \"oh no\"; exit 3"});
  std::string err = wakeError(bad, WakeupPayload{.EventClass = "c"}, in(milliseconds(20000)));
  EXPECT_EQ(err, "exec: exit status 3; output=\"oh no\\n\"");
}

TEST(Exec, RunHooksFollowTheCommand) {
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
      std::lock_guard l(mu);
      calls.push_back(std::move(s));
    }
  };
  auto log = std::make_shared<Log>();
  RunHook hooks{.StartRun =
                    [log](const std::string& task, const std::string& who) {
                      log->add("start " + task + " " + who);
                      return std::optional<int64_t>(7);
                    },
                .HeartbeatRun = [log](int64_t id) { log->add("beat " + std::to_string(id)); },
                .EndRun =
                    [log](int64_t id, const std::string& st, const std::string& d) {
                      log->add("end " + std::to_string(id) + " " + st + " " + d);
                    }};
  auto make = [&](const std::string& cmd, milliseconds timeout) {
    return ExecConnector(ExecConfig{.Command = cmd,
                                    .Timeout = timeout,
                                    .Hooks = hooks,
                                    .ClaimantDID = "did:key:me",
                                    .HeartbeatInterval = milliseconds(40)});
  };
  WakeupPayload task{.EventClass = "card.assigned", .TaskID = "t1"};

  // Heartbeats come strictly between the start and the one end.
  auto ok = make("sleep 0.3", milliseconds(0));
  ok.Wake(in(milliseconds(20000)), task);
  {
    std::lock_guard l(log->mu);
    ASSERT_GE(log->calls.size(), 3u);
    EXPECT_EQ(log->calls.front(), "start t1 did:key:me");
    EXPECT_EQ(log->calls.back(), "end 7 completed ");
    for (size_t i = 1; i + 1 < log->calls.size(); i++) EXPECT_EQ(log->calls[i], "beat 7");
    log->calls.clear();
  }
  auto crash = make("exit 3", milliseconds(0));
  EXPECT_NE(wakeError(crash, task, in(milliseconds(20000))), "");
  {
    std::lock_guard l(log->mu);
    EXPECT_EQ(log->calls.back(), "end 7 crashed exit status 3");
    log->calls.clear();
  }
  // No task: no hook at all.
  wakeError(crash, WakeupPayload{.EventClass = "c"}, in(milliseconds(20000)));
  std::lock_guard l(log->mu);
  EXPECT_TRUE(log->calls.empty());
}

TEST(Exec, NoRunWithoutTaskOrWhenTheStartFails) {
  std::atomic<int> calls{0};
  RunHook hooks{.StartRun =
                    [&](const std::string&, const std::string&) {
                      calls++;
                      return std::optional<int64_t>();
                    },
                .HeartbeatRun = [&](int64_t) { calls += 100; },
                .EndRun = [&](int64_t, const std::string&, const std::string&) { calls += 100; }};
  ExecConnector c(ExecConfig{.Command = "sleep 0.1",
                             .Hooks = hooks,
                             .ClaimantDID = "did:key:me",
                             .HeartbeatInterval = milliseconds(10)});
  c.Wake(in(milliseconds(20000)), WakeupPayload{.EventClass = "c"});
  EXPECT_EQ(calls.load(), 0);
  c.Wake(in(milliseconds(20000)), WakeupPayload{.EventClass = "c", .TaskID = "t"});
  EXPECT_EQ(calls.load(), 1);
  ExecConnector nobody(ExecConfig{.Command = "true", .Hooks = hooks});
  nobody.Wake(in(milliseconds(20000)), WakeupPayload{.EventClass = "c", .TaskID = "t"});
  EXPECT_EQ(calls.load(), 1);
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The limit ends the whole process group, and the error names the limit that ended it.
TEST(Exec, TheLimitKillsTheGroupAndIsNamed) {
  TempDir work("velk-exec-limit");
  std::string ended;
  RunHook hooks{
      .StartRun = [](const std::string&, const std::string&) { return std::optional<int64_t>(1); },
      .EndRun = [&](int64_t, const std::string& st, const std::string&) { ended = st; }};
  // Long enough for the shell to write the pid file on a loaded machine.
  const milliseconds limit = testsupport::Scaled(milliseconds(1500));
  ExecConnector c(ExecConfig{.Command = "sleep 30 & echo $! > child.pid; wait",
                             .Timeout = limit,
                             .Workdir = work.path(),
                             .Hooks = hooks,
                             .ClaimantDID = "did:key:me"});
  std::string err =
      wakeError(c, WakeupPayload{.EventClass = "c", .TaskID = "t"}, in(milliseconds(60000)));
  EXPECT_EQ(err, "exec: timeout after " + GoDuration(limit) + ": signal: killed");
  EXPECT_EQ(ended, "timeout");
  pid_t child = 0;
  std::ifstream(work.Join("child.pid")) >> child;
  ASSERT_GT(child, 0);
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(milliseconds(5000));
  while (!gone(child) && std::chrono::steady_clock::now() < until) usleep(20000);
  EXPECT_TRUE(gone(child));

  // A caller's budget that ends first is the one named.
  ExecConnector slow(ExecConfig{.Command = "sleep 30", .Budget = milliseconds(250)});
  EXPECT_EQ(wakeError(slow, WakeupPayload{.EventClass = "c"}, in(milliseconds(250))),
            "exec: timeout after 250ms: signal: killed");
}

TEST(Exec, EnvironmentWorkdirAndHealth) {
  TempDir work("velk-exec-env");
  setenv("VELK_EXEC_TEST_INHERITED", "old", 1);
  ExecConnector c(ExecConfig{.Command = "printf '%s|%s|' \"$VELK_EXEC_TEST_INHERITED\" "
                                        "\"$VELK_EXEC_TEST_EXTRA\"; pwd",
                             .Workdir = work.path(),
                             .Env = {"VELK_EXEC_TEST_INHERITED=new", "VELK_EXEC_TEST_EXTRA=x"}});
  WakeupResult r = c.Wake(in(milliseconds(20000)), WakeupPayload{.EventClass = "c"});
  char real[4096];
  ASSERT_NE(realpath(work.path().c_str(), real), nullptr);
  EXPECT_EQ(r.BackendMsg, std::string("new|x|") + real + "\n");
  EXPECT_TRUE(r.RuntimeID.starts_with("pid-"));
  unsetenv("VELK_EXEC_TEST_INHERITED");

  // Health renders, never runs.
  ExecConnector touch(ExecConfig{.Command = "touch " + work.Join("ran")});
  touch.Health(in(milliseconds(1000)));
  EXPECT_FALSE(exists(work.Join("ran")));
  ExecConnector unknown(ExecConfig{.Command = "echo {{.Nope}}"});
  EXPECT_THROW(unknown.Health(in(milliseconds(1000))), Error);
  EXPECT_NE(wakeError(unknown, WakeupPayload{.EventClass = "c"}, in(milliseconds(1000)))
                .find("agentbackend: invalid payload: render command: "),
            std::string::npos);
  ExecConnector blank(ExecConfig{.Command = "{{if .Body}}{{.Body}}{{end}} "});
  try {
    blank.Health(in(milliseconds(1000)));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrInvalidPayload));
    EXPECT_STREQ(e.what(), "agentbackend: invalid payload: template expanded to empty string");
  }
  EXPECT_EQ(wakeError(blank, WakeupPayload{.EventClass = "c"}, in(milliseconds(1000))),
            "agentbackend: invalid payload: empty command after render");
}

TEST(Exec, MissingMetaKeysAreEmpty) {
  ExecConnector c(ExecConfig{.Command = "printf '[%s]' {{.Meta.nope}}"});
  EXPECT_EQ(c.Wake(in(milliseconds(20000)), WakeupPayload{.EventClass = "c"}).BackendMsg, "[]");
}

TEST(Exec, GoDurations) {
  EXPECT_EQ(GoDuration(milliseconds(300000)), "5m0s");
  EXPECT_EQ(GoDuration(milliseconds(30000)), "30s");
  EXPECT_EQ(GoDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(GoDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(GoDuration(milliseconds(3723000)), "1h2m3s");
}

}  // namespace
}  // namespace velk::triggers
