// The lean runner: runs one command with its standard output and standard error captured as one
// stream, bounded in size and time, and reduces the capture with the lean engine.
// runInternal blocks the calling thread until the command ends; it shares nothing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/lean/lean.h"

namespace velk::lean {

inline constexpr size_t kCaptureCap = 64 << 20;
inline constexpr std::chrono::seconds kRunTimeLimit{300};

struct RunResult {
  std::string Cmd;
  int ExitCode = -1;  // -1 when the command did not exit with a status
  int Signal = 0;     // the signal that ended it, 0 when none
  std::chrono::milliseconds Duration{0};
  lean::Result Result;
  std::string RawBytes;    // the capture, at most kCaptureCap bytes
  int64_t Uncaptured = 0;  // bytes the command wrote past the cap: read, counted, not kept
};

// The line the reduced output ends with when the capture cap was reached.
std::string UncapturedNote(int64_t bytes);

// Runs argv (argv[0] looked up on the search path) with no standard input and the inherited
// environment. When limit passes, the command's whole process group is killed and the run ends
// with what was captured. Throws velk::Error "empty command", "stdout pipe: ...",
// "start <argv0>: ..." or "wait <argv0>: ...". Output beyond kCaptureCap is read and thrown
// away, so the command never blocks on a full pipe; its size is counted in Uncaptured and the
// reduced output ends with UncapturedNote.
RunResult runInternal(const std::vector<std::string>& argv, Mode mode,
                      const std::vector<Rule>& rules,
                      std::chrono::milliseconds limit = kRunTimeLimit);

}  // namespace velk::lean
