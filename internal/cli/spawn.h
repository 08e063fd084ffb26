// Starting other processes: one helper over posix_spawn that takes an argument vector (never
// a shell string), used for the background daemon and for any later child process.
// Safe for concurrent use.
#pragma once

#include <string>
#include <vector>

namespace velk::cli {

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
};

// Starts argv[0] (a path, or a name on the search path with SearchPath) with the given arguments,
// inheriting the environment and working folder but no descriptor other than the three standard
// streams. Returns the child's process id; throws velk::Error when it cannot be started.
int Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts);

}  // namespace velk::cli
