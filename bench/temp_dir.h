// Temporary folders of the benchmarks. Each is removed when its TempDir goes, and also when the
// benchmark ends any other way (abort, an uncaught exception, a signal, SIGKILL): the first
// folder starts a small shell in a session of its own that reads the folder names from a socket
// and removes them once the socket closes, which the kernel does however this process ends.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

extern char** environ;

namespace velk::bench {

namespace detail {

// The socket to the remover, or -1 when it could not be started (folders are then removed
// only by their destructors).
inline int RemoverSocket() {
  static const int fd = [] {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: a Ctrl-C to the benchmark's process group does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* script =
        "set --; while IFS= read -r d; do set -- \"$@\" \"$d\"; done; "
        "[ $# -eq 0 ] || rm -rf -- \"$@\"";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                    nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(sv[0]);
    if (rc != 0) {
      ::close(sv[1]);
      return -1;
    }
    return sv[1];
  }();
  return fd;
}

}  // namespace detail

// A new folder "<system temporary folder>/<prefix>-XXXXXX", removed when the benchmark process
// ends in any way (see above) unless removed before.
inline std::string NewTempDir(std::string_view prefix) {
  std::string t =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp " + t + " failed");
  if (const int fd = detail::RemoverSocket(); fd >= 0) {
    const std::string line = t + "\n";
    // A remover that is gone must not take the benchmark with it: no SIGPIPE.
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }
  return t;
}

// A temporary folder removed with the object (and at any end of the process).
struct TempDir {
  explicit TempDir(std::string_view prefix = "velk-bench") : path(NewTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Join(const std::string& name) const { return path + "/" + name; }

  const std::string path;
};

}  // namespace velk::bench
