// The daemon's PID file ("daemon.pid" in the data folder) and the one rule for trusting it:
// the PID it names is this folder's daemon only while that process is a `velk daemon` working
// on this data folder. After a crash the number may have gone to any other process, which
// must never be reported as the daemon, waited for or signalled.
//
// Reads the Linux process tables (/proc). Safe for concurrent use; the functions keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::cli {

std::string PIDFilePath(const std::string& data_dir);

// True when pid has exited (gone, or a zombie waiting for its parent).
bool ProcessGone(int pid);

// Whether the live process pid is a `velk daemon` on data_dir: a velk executable run with the
// command word "daemon", whose data folder (VELMORA_DATA_DIR of its environment, else what its
// HOME gives, relative paths taken from its working folder) is data_dir, or whose working
// folder or open files lie in data_dir. A velk daemon whose environment cannot be read (another
// user's) counts as one, since it cannot be told apart and cannot be signalled either. False
// for this very process and whenever the process tables cannot tell.
bool IsDaemonOf(int pid, const std::string& data_dir);

// The PID of data_dir's running daemon as its PID file names it, or nullopt. A file that names
// anything else (nothing, no live process, another program, a daemon of another folder) is
// stale: it is removed, unless it changed in the meantime.
std::optional<int> RunningDaemonPID(const std::string& data_dir);

// The parts that read no process, for tests. A /proc cmdline is the arguments, each ended by
// a NUL; an environ block is "NAME=value" entries, each ended by a NUL.
bool isVelkDaemonCommandLine(std::string_view cmdline, std::string_view exe_path);
std::optional<std::string> environValue(std::string_view environ, std::string_view name);
// The PID that the file's text names, or nullopt for anything but a positive decimal number
// (blanks around it allowed).
std::optional<int> parsePIDText(std::string_view text);

}  // namespace velk::cli
