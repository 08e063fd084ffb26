// An adapter that runs an agent runtime as a local program and reads what it prints: every
// non-empty line of its joined standard output and error is one event, either a JSON object
// {"kind", "payload", "tool_use_id", "emitted_at"} or, for any other line, a "message" whose text
// is the line. Exit status 0 ends the run "completed_self_reported", 2 "iter_exhausted", 130 or
// a stop (a cancelled run, an abort) "aborted", anything else "failed". A stopped runtime gets
// the termination signal and, when it is still there after the grace time, the kill signal, both
// to its whole process group.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/orchestrator/orchestrator.h"

namespace velk::orchestrator {

// The event a line of a runtime's output stands for (empty kind for a blank line). Never throws:
// output is outside input.
ParsedEvent ParseEventLine(std::string_view line);

class CommandAdapter : public AgentAdapter {
 public:
  // argv builds the program and arguments of a run (it may write files the run needs).
  using Argv = std::function<std::vector<std::string>(const ExecutionContext&)>;
  CommandAdapter(std::string id, Argv argv,
                 std::chrono::milliseconds grace = std::chrono::seconds(10));

  void Abort(int64_t run_id, const std::string& reason) override;
  AdapterCapabilities Capabilities() override;
  ExecutionResult Execute(std::stop_token stop, EventChannel& events,
                          const ExecutionContext& ec) override;
  std::string ID() const override { return id_; }

 protected:
  // The event one line of output stands for; ParseEventLine unless an adapter reads its own.
  virtual ParsedEvent parseOutputLine(std::string_view line) { return ParseEventLine(line); }
  // Members an adapter adds to a finished run's metadata, from the command line it ran.
  virtual void extendMetadata(nlohmann::json& meta, const std::vector<std::string>& argv) {}

 private:
  const std::string id_;
  const Argv argv_;
  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::set<int64_t> running_, aborted_;
};

}  // namespace velk::orchestrator
