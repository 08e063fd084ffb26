// The child processes of agent runtimes: started from an argument vector (never a shell string)
// with variables added to the environment and a working folder, in a process group of their
// own so that the runtime and whatever it started can be stopped together, their standard
// output and error joined into one pipe that is read line by line with a bound on a line.
//
// A ChildProcess belongs to one thread at a time, except Signal, which any thread may call.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::orchestrator {

struct ProcessSpec {
  std::vector<std::string> Argv;              // Argv[0] a path, or a name on the search path
  std::map<std::string, std::string> EnvAdd;  // replaces variables of the same name
  std::string Dir;                            // empty: this process's working folder
};

class ChildProcess {
 public:
  // Throws velk::Error when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const ProcessSpec& spec);
  // Kills the group and reaps the child when it still runs.
  ~ChildProcess();

  enum class Read { kLine, kTimeout, kEnd };
  // The next line of output without its line feed, waiting at most wait. A line longer than
  // max_line bytes is cut there (*cut set); the rest of it up to its line feed is dropped, so
  // that no line costs more memory than that. kEnd once the output is closed and read.
  Read ReadLine(std::string& line, bool* cut, std::chrono::milliseconds wait,
                size_t max_line = size_t{1} << 20);

  // Sends sig to the whole group; a group that is gone is no error.
  void Signal(int sig) const;
  // The wait status once the child has exited (reaped on the first call that sees it).
  std::optional<int> TryWait();
  int Pid() const { return pid_; }

 private:
  ChildProcess(int pid, int fd) : pid_(pid), fd_(fd) {}
  int pid_;
  int fd_;
  std::string buf_;
  bool eof_ = false, dropping_ = false;
  std::optional<int> status_;
};

// The exit status of a wait status: the program's own, or 128 plus the signal that ended it.
int ExitCodeOf(int wait_status);

}  // namespace velk::orchestrator
