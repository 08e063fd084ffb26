#include "internal/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/error.h"

extern char** environ;

namespace velk {

int Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) throw Error("spawn: empty argument vector");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.Env) {
    for (const auto& e : *opts.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto map = [&](int from, int to) {
    if (from < 0) {
      posix_spawn_file_actions_addopen(&fa, to, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, from, to);
    }
  };
  map(opts.StdinFD, 0);
  map(opts.StdoutFD, 1);
  map(opts.StderrFD, 2);
  // Nothing else of this process leaks into the child (sockets, the database, others' pipes).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.Dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  if (opts.NewSession) flags |= POSIX_SPAWN_SETSID;
  if (opts.NewProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (opts.DefaultSignals) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dflt;
    if (opts.AllSignalsDefault) {
      sigfillset(&dflt);
    } else {
      sigemptyset(&dflt);
      sigaddset(&dflt, SIGTERM);
      sigaddset(&dflt, SIGINT);
      sigaddset(&dflt, SIGPIPE);
    }
    posix_spawnattr_setsigdefault(&attr, &dflt);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  auto start = opts.SearchPath ? ::posix_spawnp : ::posix_spawn;
  int rc = start(&pid, argv[0].c_str(), &fa, &attr, args.data(), opts.Env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Errorf("spawn {}: {}", argv[0], std::strerror(rc));
  return pid;
}

}  // namespace velk
