// Starting other processes: the one helper over posix_spawn, taking an argument vector (never a
// shell string), for the background daemon, agent runtimes and every other child process.
// Safe for concurrent use.
#pragma once

#include <string>
#include <vector>

namespace velk {

struct SpawnOptions {
  // Descriptors for the child's standard streams; -1 connects the stream to /dev/null.
  int StdinFD = -1;
  int StdoutFD = -1;
  int StderrFD = -1;
  // Start the child in a session of its own, so that signals to the parent's terminal group
  // (Ctrl-C on the command that launched it) do not reach it.
  bool NewSession = false;
  // Start the child in a process group of its own (its id is the child's), so that the whole
  // group can be signalled at once; it keeps the terminal.
  bool NewProcessGroup = false;
  // Look argv[0] up on the search path when it holds no slash.
  bool SearchPath = false;
  // The child's whole environment ("NAME=value" each); null: this process's own.
  const std::vector<std::string>* Env = nullptr;
  // The child's working folder; empty: this process's.
  std::string Dir;
  // Unblock every signal and give termination, interrupt and broken-pipe their default action
  // in the child, whatever this process does with them.
  bool DefaultSignals = false;
  // With DefaultSignals: give every signal its default action, not only those three (a shell
  // command should meet no signal this process ignores).
  bool AllSignalsDefault = false;
};

// Starts argv[0] with the given arguments, passing no descriptor other than the three standard
// streams. Returns the child's process id; throws velk::Error "spawn <argv0>: <reason>" when it
// cannot be started.
int Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts);

}  // namespace velk
