// The seam between the command-line program and the daemon program beside it. Builds with
// the split keep the daemon's code and its libraries out of `velk`, so a command such as
// `velk status` never maps, relocates or initialises them; `velk daemon` replaces its own
// process image with the daemon program, so the PID, arguments and environment stay the same.
#pragma once

namespace velk::cmd {

// The daemon program's file name, next to the executable.
inline constexpr const char* kDaemonProgramFile = "velk-daemon";

}  // namespace velk::cmd
