// The exec connector: wakes a local agent by running a shell command filled from the wake-up
// payload (each printed value one single-quoted shell word), and, when run hooks are given and
// the wake-up concerns a task, reports the command as a run of that task: opened before the
// start, heartbeats while it runs, closed once with the outcome.
//
// Each wake-up is one `sh -c` process in a process group of its own; at its time limit the
// whole group is killed. Safe for concurrent use: wake-ups share only fields fixed at
// construction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/triggers/connector.h"
#include "internal/triggers/tmpl.h"

namespace velk::triggers {

// The trigger service's hooks for the runs of exec wake-ups. Each may be absent; each may be
// called from any thread.
struct RunHook {
  // The new run's id, or nullopt when no run was opened.
  std::function<std::optional<int64_t>(const std::string& task_id, const std::string& claimant)>
      StartRun{};
  std::function<void(int64_t run_id)> HeartbeatRun{};
  // status: "completed", "timeout" or "crashed".
  std::function<void(int64_t run_id, const std::string& status, const std::string& detail)>
      EndRun{};
};

struct ExecConfig {
  std::string Command{};                 // the command template
  std::chrono::milliseconds Timeout{0};  // 0 or less: 300 s
  std::string Workdir{};                 // empty: the daemon's own
  std::vector<std::string> Env{};        // NAME=value entries added to the daemon's environment
  Capabilities Caps{.MaxBodyChars = 0};  // MaxBodyChars 0: the defaults
  RunHook Hooks{};
  std::string ClaimantDID{};
  std::chrono::milliseconds HeartbeatInterval{0};  // 0 or less: VELK_EXEC_HEARTBEAT_MS, else 30 s
  // The caller's acknowledgement budget, named by a timeout that it (not Timeout) ended; 0
  // when unknown.
  std::chrono::milliseconds Budget{0};
};

class ExecConnector : public Connector {
 public:
  // Throws "agentbackend.NewExec: command is empty" or
  // "agentbackend.NewExec: parse command template: <parser error>".
  explicit ExecConnector(ExecConfig cfg);

  Capabilities Caps() const override { return caps_; }
  // Renders the command for a fixed payload; never runs it.
  void Health(Deadline d) override;
  std::string Kind() const override { return "exec"; }
  // Throws after the process ended when it did not exit 0 ("exec: timeout after 5m0s: signal:
  // killed", "exec: exit status 3; output=\"...\""), and for a payload the template cannot
  // render (ErrInvalidPayload).
  WakeupResult Wake(Deadline d, const WakeupPayload& p) override;
  bool Local() const override { return true; }

  std::chrono::milliseconds Timeout() const { return timeout_; }
  std::chrono::milliseconds HeartbeatInterval() const { return heartbeat_; }

 private:
  std::shared_ptr<const Template> tmpl_;
  std::chrono::milliseconds timeout_, heartbeat_, budget_;
  std::string workdir_;
  std::vector<std::string> env_;
  Capabilities caps_;
  RunHook hooks_;
  std::string claimant_;
};

// A duration as Go prints one: "5m0s", "30s", "1.5s", "250ms".
std::string GoDuration(std::chrono::milliseconds d);

}  // namespace velk::triggers
