// Where wake-up triggers meet the kanban cards of this node: the claim gate (a binding with a
// claim filter sees only matching cards, and may claim one before its runtime wakes), the run
// hooks of exec wake-ups (a shell command about a card is recorded as a run the watchdog sees,
// and a run that failed, or ended well while the card stayed in progress, becomes a run
// failure), and the session-end route, by which an outside runtime reports that its session
// ended.
//
// The kanban is reached only through KanbanPort, which the daemon's kanban side implements.
// Every class here is safe for concurrent use when the port is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/daemon/http.h"
#include "internal/triggers/exec.h"
#include "internal/triggers/service.h"

namespace velk::triggers {

// A kanban card as these hooks need it.
struct GateCard {
  std::string ID{}, Title{}, Column{}, Claimant{}, BoardID{};
};

// How a claim through an organisation's central node went.
enum class OrgClaim {
  kLocal,     // the board is this node's own: claim it locally
  kOk,        // the central node moved the card
  kFailed,    // the call failed or the answer said no
  kNoAnswer,  // the call returned nothing
};

class KanbanPort {
 public:
  virtual ~KanbanPort() = default;
  // The kanban card of that id; nullopt when there is none (marketplace tasks are no cards).
  virtual std::optional<GateCard> Card(const std::string& id) = 0;
  // Moves the card to "in_progress" with this node as mover; throws on any refusal (another
  // runtime was faster, an illegal transition, an open dependency).
  virtual void MoveToInProgress(const std::string& id, const std::string& reason) = 0;
  // The claim through the central node of the board's organisation, or kLocal when no other
  // node manages the board.
  virtual OrgClaim ClaimThroughOrg(const GateCard& card, const std::string& reason) = 0;

  // Runs: a "running" row for the task and claimant with adapter "k164-exec" and an empty
  // workdir, its four times now; the new id, or throws.
  virtual int64_t OpenRun(const std::string& task_id, const std::string& claimant) = 0;
  virtual void HeartbeatRun(int64_t run_id) = 0;
  // The task of a run that is still running; nullopt otherwise.
  virtual std::optional<std::string> RunningTaskOf(int64_t run_id) = 0;
  // Ends the run with status and error only while it is still running; whether it did.
  virtual bool CloseRun(int64_t run_id, const std::string& status, const std::string& error) = 0;
  // The running run of a claimant that started last: its id and task.
  virtual std::optional<std::pair<int64_t, std::string>> LatestRunningRun(
      const std::string& claimant) = 0;
  // Appends "task.run_failed" with actor "system" and the payload; throws on failure.
  virtual void AppendRunFailed(const std::string& task_id, const nlohmann::json& payload) = 0;
};

// The card classes the gate looks at.
bool IsGatedCardClass(const std::string& cls);

// The claim gate: SetClaimGate(gate.Fn()). Filters compile their "title_regex" once (RE2;
// titles come from peers) and are kept by pattern text.
class ClaimGate {
 public:
  ClaimGate(std::shared_ptr<KanbanPort> port, std::string self_did);
  ~ClaimGate();
  bool Allow(const std::string& binding, const std::optional<ClaimFilter>& filter,
             const WatchEvent& e);
  ClaimGateFn Fn();

 private:
  struct Patterns;
  std::shared_ptr<KanbanPort> port_;
  std::string self_;
  std::unique_ptr<Patterns> patterns_;
};

// The run hooks of exec wake-ups: SetRunHook(hooks.Hook()). silence is the wait before a run that
// ended well while its card stayed in progress counts as a failure (2 s in the daemon).
class RunHooks {
 public:
  RunHooks(std::shared_ptr<KanbanPort> port, std::string self_did,
           std::chrono::milliseconds silence = std::chrono::seconds(2));
  std::optional<int64_t> Start(const std::string& task_id, const std::string& claimant);
  void Heartbeat(int64_t run_id);
  void End(int64_t run_id, const std::string& status, const std::string& error);
  RunHook Hook();

 private:
  bool stillHeld(const std::string& task_id);
  std::shared_ptr<KanbanPort> port_;
  std::string self_;
  std::chrono::milliseconds silence_;
};

// POST /api/trigger/bindings/{name}/session-end.
void handleTriggerBindSessionEnd(Service* s, KanbanPort* port, const daemon::Request& q,
                                 daemon::Response& a);

}  // namespace velk::triggers
