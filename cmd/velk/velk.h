// The program entry's own parts: the top-level dispatcher and command table, the background
// launcher with its PID file and log, the stop, and the foreground daemon run. Everything
// here runs on the main thread of one command-line process.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velk::cmd {

using Words = std::vector<std::string>;

// Runs one command; true when it is done (status 0), false for "daemon" and "restart", whose
// rest is the entry's start path. Failures end the process with status 1.
bool runCLI(const Words& words, bool machine_mode, bool force);

void printUsage();
void printSubcommandHelp(const std::string& command);

// ---- launcher ----
std::string pidFilePath();
// (pid, alive) from the PID file, trusted only while it names this data folder's daemon; a stale
// file is removed.
std::pair<int, bool> isDaemonRunning();
void writePIDFile();  // throws velk::Error
void removePIDFile();
void rotateDaemonLogIfLarge(const std::string& path);
// quiet: no progress line on standard error (machine mode keeps standard error clean).
void ensureDaemonRunning(int api_port, bool quiet = false);
bool stopDaemon();
// True when pid has exited (gone, or a zombie waiting for its parent).
bool processGone(int pid);

// ---- foreground run ----
void startDaemon(bool force);

// ---- self-update and bootstrap data ----
// `update`/`upgrade` and `fetch-data`; ends the process.
[[noreturn]] void runUpdateCommand(const std::string& word, const Words& args);

}  // namespace velk::cmd
