// Package orchestrator: drives a kanban card through a local agent runtime. An AgentAdapter is
// the contract every runtime meets (a run is given an ExecutionContext, streams ParsedEvents
// while it works and ends with an ExecutionResult); the Registry maps adapter ids to adapters;
// the Workshop gathers a card's surroundings for its worker; the Runner records the run, starts
// the runtime with the card's identity in its environment, turns its stream into heartbeats,
// output marks and checkpoints, and at the end submits the card or marks it exhausted. It
// reaches the kanban only through KanbanOps.
//
// Everything here is safe for concurrent use unless a type says otherwise. Failures throw
// velk::Error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/kanban/spec.h"

namespace velk::store::sql {
class DB;
}
namespace velk::kanban {
class Manager;
}

namespace velk::orchestrator {

// What one run is given.
struct ExecutionContext {
  std::string TaskID;
  int64_t RunID = 0;
  std::optional<kanban::TaskSpec> Spec;
  std::string Workdir;    // empty: the adapter's own choice
  std::string SessionID;  // the runner always leaves it empty
  std::string ParentTaskID;
  std::map<std::string, std::string> Env;  // added to the runtime's environment
};

// One thing the runtime did: "message" {text}, "thinking" {text}, "tool_call" {tool, args},
// "tool_result" {output}, "error" {msg}, "cost" {tokens_in, tokens_out}, "artifact" {path,
// description}, "max_turns_reached" {turns_used}.
struct ParsedEvent {
  std::string Kind;
  std::string ToolUseID;
  std::string Payload;  // a JSON object's text, or empty
  int64_t EmittedAt = 0;
};
void to_json(nlohmann::json& j, const ParsedEvent& e);

// The end of a run.
struct ExecutionResult {
  std::string Status;  // "completed_self_reported", "failed", "aborted", "timed_out",
                       // "iter_exhausted"; anything else is recorded as "unknown"
  int ExitCode = 0;
  std::string Summary;   // one line; the run's summary
  std::string Metadata;  // a JSON object's text, or empty
  std::string SessionID;
  int64_t DurationMs = 0;
  int64_t TokensIn = 0, TokensOut = 0;
  // Set when the run failed (Execute's error); not part of the JSON form.
  std::optional<std::string> Err;
};
void to_json(nlohmann::json& j, const ExecutionResult& r);

struct AdapterCapabilities {
  std::string AdapterID, Version;
  bool SupportsSubAgent = false, SupportsResume = false;
  int MaxConcurrentRuns = 0;
  std::vector<std::string> ToolsExposed;
};
void to_json(nlohmann::json& j, const AdapterCapabilities& c);

// The events of one run on their way from the adapter to the runner: holds at most 32; Send
// waits while it is full. Closed by the adapter when its run ends, on every path.
class EventChannel {
 public:
  explicit EventChannel(size_t capacity = 32) : cap_(capacity) {}
  // Waits for room; false (the event dropped) once the channel is closed.
  bool Send(ParsedEvent ev);
  // Idempotent.
  void Close();
  // The next event, waiting for one; nullopt once closed and drained.
  std::optional<ParsedEvent> Receive();

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable can_send_, can_receive_;
  std::deque<ParsedEvent> q_;
  bool closed_ = false;
};

class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;
  // Stops the run with that id if this adapter runs it; an unknown id is no error.
  virtual void Abort(int64_t run_id, const std::string& reason) = 0;
  // Throws when the runtime cannot be used (its program missing).
  virtual AdapterCapabilities Capabilities() = 0;
  // Runs the agent to completion. Sends events in order (waiting while the channel is full) and
  // closes the channel before it returns, on every path. A requested stop ends the run: the
  // runtime is stopped and Execute returns. Always returns a result; a failure is its Err (with
  // status "failed" when the runtime never started). Adds ec.Env to the runtime's environment
  // and starts it in ec.Workdir when that is not empty.
  virtual ExecutionResult Execute(std::stop_token stop, EventChannel& events,
                                  const ExecutionContext& ec) = 0;
  virtual std::string ID() const = 0;
};

class Registry {
 public:
  // "nil adapter", "adapter ID is empty", "adapter %q already registered" (the first stays).
  void Register(std::shared_ptr<AgentAdapter> a);
  // "adapter %q not registered"; the lookup is exact.
  std::shared_ptr<AgentAdapter> Get(std::string_view id) const;
  // Sorted by byte value.
  std::vector<std::string> IDs() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<AgentAdapter>, std::less<>> adapters_;
};

// ---- the worker's context ----

struct WorkshopTask {
  std::string ID, Title, Description, BoardID, ColumnKey, State, Publisher, Claimant, ParentTaskID,
      RunPauseReason;
  int64_t FailureCount = 0;
};
struct WorkshopRun {
  int64_t ID = 0;
  std::string Claimant, Status, Outcome, Summary, Error;
  int64_t StartedAt = 0, EndedAt = 0;
  std::string SessionID;
};
struct WorkshopComment {
  std::string Author, Body;
  int64_t CreatedAt = 0;
};
struct WorkshopMention {
  int64_t CommentID = 0;  // comments are loaded without their ids
  std::string MentionerDID, Snippet;
  int64_t CreatedAt = 0;
};
struct WorkshopContext {
  WorkshopTask Self;
  std::optional<kanban::TaskSpec> Spec;
  std::optional<WorkshopTask> Parent;
  std::vector<WorkshopRun> PriorRuns;     // newest first, at most 5
  std::vector<WorkshopComment> Comments;  // newest first, at most 20
  std::vector<WorkshopMention> Mentions;  // in the order of Comments
};
struct ChildCardSummary {
  std::string ID, Title, ColumnKey, State, ClaimantDID;
  int64_t DepsCountRemaining = 0;
  std::string RunPauseReason;
  int64_t FailureCount = 0;
};
struct OrchestratorContext {
  WorkshopContext Base;
  std::vector<ChildCardSummary> ChildCards;
};
void to_json(nlohmann::json& j, const WorkshopTask& t);
void to_json(nlohmann::json& j, const WorkshopRun& r);
void to_json(nlohmann::json& j, const WorkshopComment& c);
void to_json(nlohmann::json& j, const WorkshopMention& m);
void to_json(nlohmann::json& j, const WorkshopContext& c);
void to_json(nlohmann::json& j, const ChildCardSummary& c);
void to_json(nlohmann::json& j, const OrchestratorContext& c);

// "workshop: task not found", compared with velk::Is.
inline const Sentinel ErrWorkshopTaskNotFound{"workshop: task not found"};

// Reads a card's surroundings; keeps no state. db is borrowed.
class Workshop {
 public:
  explicit Workshop(store::sql::DB& db) : db_(db) {}
  // mention_target: the DID whose mentions are wanted (empty: none).
  WorkshopContext BuildContext(std::string_view task_id, std::string_view mention_target) const;
  // With the children the card spawned, oldest link first.
  OrchestratorContext BuildOrchestratorContext(std::string_view task_id,
                                               std::string_view mention_target) const;

 private:
  store::sql::DB& db_;
};

// ---- the runner ----

struct SubmitCardArg {
  std::string TaskID, Claimant, Result;
  std::vector<std::string> ClaimedSpawned;
  nlohmann::json Metadata = nlohmann::json::object();
};
struct CheckpointArg {
  std::string TaskID, Claimant, Summary;
  nlohmann::json Metadata = nlohmann::json::object();
};

// The runner's way into the kanban; each operation throws on failure.
class KanbanOps {
 public:
  virtual ~KanbanOps() = default;
  virtual void HeartbeatRun(int64_t run_id) = 0;
  virtual void MarkIterExhausted(const std::string& task_id, int64_t run_id) = 0;
  virtual void SubmitCard(const SubmitCardArg& arg) = 0;
  // The checkpoint's sequence number and content id.
  virtual std::pair<int64_t, std::string> SubmitCheckpoint(const CheckpointArg& arg) = 0;
};

// KanbanOps over the kanban Manager (which must outlive it).
std::unique_ptr<KanbanOps> NewManagerOps(kanban::Manager& m);

struct RunTaskReq {
  std::string TaskID, Claimant, AdapterID, Workdir;
  std::map<std::string, std::string> EnvOverride;
};

struct RunTaskResult {
  int64_t RunID = 0;
  std::string Status;  // the adapter's status as it returned it
  std::string Summary;
  bool Aborted = false;
  int Events = 0;
  int64_t Duration = 0;  // milliseconds, the adapter's
  // The run's failure (Execute's error), when it had one; not part of the JSON form.
  std::optional<std::string> Err;
};
// Keys are the field names ("RunID", "Status", ...).
void to_json(nlohmann::json& j, const RunTaskResult& r);

// The run status stored for an adapter's status.
std::string_view StoredRunStatus(std::string_view adapter_status);

struct RunnerOptions {
  std::chrono::milliseconds HeartbeatEvery{std::chrono::seconds(60)};
  std::function<int64_t()> Now;  // Unix seconds; the system clock when empty
};

class Runner {
 public:
  // Everything is borrowed and must outlive the Runner.
  Runner(Registry& registry, Workshop& workshop, store::sql::DB& db, KanbanOps& ops,
         RunnerOptions opts = {});

  // Runs one card held by the claimant in "in_progress" through the adapter, blocking until the
  // runtime has ended and every streamed event has been handled. Throws before the run started
  // (nothing is left behind then); afterwards the run always ends recorded, and a failure of the
  // run is the result's Err. A stop request on stop ends the runtime.
  RunTaskResult RunTask(std::stop_token stop, const RunTaskReq& req);

  // Stops the runtimes of these runs of the card (rows already set "aborted" elsewhere); runs
  // this runner does not drive are ignored. Install as the kanban Manager's RunAborter.
  void AbortRuns(const std::string& task_id, const std::vector<int64_t>& run_ids,
                 const std::string& reason);

 private:
  struct active;
  int64_t now() const;

  Registry& registry_;
  Workshop& workshop_;
  store::sql::DB& db_;
  KanbanOps& ops_;
  RunnerOptions opts_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<active>> active_;
};

}  // namespace velk::orchestrator
