// Public-looking IPv4 addresses on the loopback device of the test's private network namespace,
// for tests against peers that dial only public addresses. Nothing is added outside such a
// namespace.
#pragma once
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace velktest {

inline int RunProgram(std::vector<std::string> argv_s) {
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adds each address (/32) to lo; false when not in a private namespace or when it failed.
inline bool AddLoopbackAddrs(const std::vector<std::string>& ips) {
  if (std::getenv("VELK_IN_NETNS") == nullptr) return false;
  for (const auto& ip : ips) {
    RunProgram({"ip", "addr", "replace", ip + "/32", "dev", "lo"});
    if (RunProgram({"sh", "-c", "ip -4 addr show dev lo | grep -q 'inet " + ip + "/'"}) != 0)
      return false;
  }
  return true;
}

}  // namespace velktest
