// The command adapter: an agent runtime as a local program.
#include "internal/orchestrator/command_adapter.h"

#include <fmt/format.h>
#include <signal.h>

#include <thread>

#include "internal/base/json.h"
#include "internal/orchestrator/process.h"

namespace velk::orchestrator {
namespace {

using Clock = std::chrono::steady_clock;

// How long the output may stay silent and open after the runtime exited.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
constexpr auto kTick = std::chrono::milliseconds(100);

}  // namespace

ParsedEvent ParseEventLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.empty()) return {};
  nlohmann::json j = ParseJSONOrDiscard(line);
  if (j.is_object()) {
    auto kind = j.find("kind");
    if (kind != j.end() && kind->is_string() && !kind->get_ref<const std::string&>().empty()) {
      ParsedEvent ev{.Kind = kind->get<std::string>()};
      auto p = j.find("payload");
      if (p != j.end() && p->is_object()) {
        ev.Payload = p->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      auto t = j.find("tool_use_id");
      if (t != j.end() && t->is_string()) ev.ToolUseID = t->get<std::string>();
      auto at = j.find("emitted_at");
      if (at != j.end() && at->is_number_integer()) ev.EmittedAt = at->get<int64_t>();
      return ev;
    }
  }
  nlohmann::json text{{"text", std::string(line)}};
  return ParsedEvent{
      .Kind = "message",
      .Payload = text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

CommandAdapter::CommandAdapter(std::string id, Argv argv, std::chrono::milliseconds grace)
    : id_(std::move(id)), argv_(std::move(argv)), grace_(grace) {}

void CommandAdapter::Abort(int64_t run_id, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (running_.count(run_id)) aborted_.insert(run_id);
}

AdapterCapabilities CommandAdapter::Capabilities() {
  return AdapterCapabilities{.AdapterID = id_, .Version = "1", .MaxConcurrentRuns = 0};
}

ExecutionResult CommandAdapter::Execute(std::stop_token stop, EventChannel& events,
                                        const ExecutionContext& ec) {
  struct closer {
    EventChannel& ch;
    ~closer() { ch.Close(); }
  } close_on_exit{events};
  const auto started = Clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  if (stop.stop_requested()) {
    return ExecutionResult{.Status = "aborted",
                           .Summary = id_ + " adapter run: stopped before start"};
  }
  std::vector<std::string> argv;
  std::unique_ptr<ChildProcess> child;
  try {
    argv = argv_(ec);
    child = ChildProcess::Start(ProcessSpec{.Argv = argv, .EnvAdd = ec.Env, .Dir = ec.Workdir});
  } catch (const std::exception& e) {
    return ExecutionResult{.Status = "failed",
                           .ExitCode = -1,
                           .Summary = id_ + " adapter run: could not start",
                           .DurationMs = elapsed(),
                           .Err = std::string(e.what())};
  }
  {
    std::lock_guard lock(mu_);
    running_.insert(ec.RunID);
  }
  auto isAborted = [&] {
    std::lock_guard lock(mu_);
    return aborted_.count(ec.RunID) > 0;
  };

  int emitted = 0;
  bool stopping = false, killed = false;
  Clock::time_point term_at{};
  auto checkStop = [&] {
    if (!stopping && (stop.stop_requested() || isAborted())) {
      stopping = true;
      term_at = Clock::now();
      child->Signal(SIGTERM);
    }
    if (stopping && !killed && Clock::now() - term_at >= grace_) {
      killed = true;
      child->Signal(SIGKILL);
    }
  };
  std::string line;
  bool cut = false, exited = false;
  Clock::duration idle{};
  for (;;) {
    checkStop();
    // Once the runtime has exited, whatever it started goes too, so that the output closes
    // after what is already in it has been read. A process that left the group and still holds
    // the output is given up on once it has been silent for a moment.
    if (!exited && child->TryWait()) {
      exited = true;
      child->Signal(SIGKILL);
    }
    auto r = child->ReadLine(line, &cut, kTick);
    if (r == ChildProcess::Read::kEnd) break;
    if (r == ChildProcess::Read::kTimeout) {
      if (exited && (idle += kTick) >= kDrainAfterExit) break;
      continue;
    }
    idle = {};
    ParsedEvent ev = cut ? ParsedEvent{.Kind = "error",
                                       .Payload = R"({"msg":"output line over 1048576 bytes cut"})"}
                         : parseOutputLine(line);
    if (ev.Kind.empty()) continue;
    if (events.Send(std::move(ev))) ++emitted;
  }
  // The output is closed; wait for the runtime itself, still honouring a stop.
  while (!child->TryWait()) {
    checkStop();
    std::this_thread::sleep_for(kTick);
  }
  // Nothing the runtime started outlives its run.
  child->Signal(SIGKILL);
  const int code = ExitCodeOf(*child->TryWait());
  const bool aborted = stopping || isAborted();
  {
    std::lock_guard lock(mu_);
    running_.erase(ec.RunID);
    aborted_.erase(ec.RunID);
  }
  std::string status = "failed";
  if (aborted || code == 130) {
    status = "aborted";
  } else if (code == 0) {
    status = "completed_self_reported";
  } else if (code == 2) {
    status = "iter_exhausted";
  }
  const int64_t ms = elapsed();
  nlohmann::json meta{{"schema", "velk.taskrun.v1"},
                      {"adapter", id_},
                      {"binary", argv.empty() ? std::string() : argv[0]},
                      {"events_emitted", emitted},
                      {"exit_code", code}};
  extendMetadata(meta, argv);
  return ExecutionResult{.Status = status,
                         .ExitCode = code,
                         .Summary = fmt::format("{} adapter run: {} events, exit={}, duration={}ms",
                                                id_, emitted, code, ms),
                         .Metadata = meta.dump(),
                         .DurationMs = ms};
}

}  // namespace velk::orchestrator
