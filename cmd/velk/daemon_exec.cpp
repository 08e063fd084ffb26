// `velk daemon`, `velk update` and `velk fetch-data` in builds whose daemon is a program of its
// own beside the executable. That
// program runs with this user's rights, and with any capability given to its file, so it is
// taken only from the executable's own folder (never from a search path) and only when it is
// as well guarded as this program; the file checked is the file started.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/velk/velk.h"
#include "internal/base/fs.h"
#include "internal/cli/portcheck.h"
#include "internal/cli/render.h"

extern char** environ;

namespace velk::cmd {
namespace {

// Empty when a file or folder with these attributes may hold code for this program: owned by
// root or by the owner of the executable, and writable by nobody else (a folder with the
// sticky bit keeps others from replacing what they do not own).
std::string guardProblem(const struct stat& st, uid_t exe_owner, bool folder) {
  if (st.st_uid != 0 && st.st_uid != exe_owner) return "is owned by another user";
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && !(folder && (st.st_mode & S_ISVTX))) return "is writable by other users";
  return "";
}

[[noreturn]] void programFailure(const std::string& path, const std::string& why) {
  cli::Errf("error: daemon program {}: {}\n", path, why);
  cli::Exit(1);
}

// This process's own arguments, handed on unchanged.
std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  auto text = fs::ReadFile("/proc/self/cmdline");
  if (!text) return args;
  size_t start = 0;
  for (size_t i = 0; i < text->size(); i++) {
    if ((*text)[i] != '\0') continue;
    args.emplace_back(text->substr(start, i - start));
    start = i + 1;
  }
  return args;
}

// Replaces this process with the daemon program, handing on this process's own arguments.
[[noreturn]] void execDaemonProgram() {
  std::string exe = cli::ExecutablePath();
  if (exe.empty() || exe.ends_with(" (deleted)")) {
    cli::Err("error: cannot find this program's own file; start it again by its path\n");
    cli::Exit(1);
  }
  std::string dir = fs::Dir(exe);
  std::string path = fs::Join(dir, cli::kDaemonProgramFile);
  struct stat exe_st {
  }, dir_st{}, st{};
  if (::stat(exe.c_str(), &exe_st) != 0 || ::stat(dir.c_str(), &dir_st) != 0) {
    programFailure(path, std::strerror(errno));
  }
  if (auto p = guardProblem(dir_st, exe_st.st_uid, true); !p.empty()) {
    programFailure(path, "its folder " + p);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) programFailure(path, std::strerror(errno));
  if (::fstat(fd, &st) != 0) programFailure(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) programFailure(path, "is not a regular file");
  if (auto p = guardProblem(st, exe_st.st_uid, false); !p.empty()) programFailure(path, p);

  auto args = ownArguments();
  if (args.empty()) programFailure(path, "cannot read this process's arguments");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  cli::FlushStdoutANSI();  // the daemon program filters its own output
  std::fflush(stderr);
  ::fexecve(fd, argv.data(), environ);
  programFailure(path, std::strerror(errno));
}

}  // namespace

void startDaemon(bool /*force: read again from the same arguments*/) { execDaemonProgram(); }

// The network client lives in the daemon program alone (the command line stays a small static
// program), so the commands that download releases run there.
void runUpdateCommand(const std::string& /*word*/, const Words& /*args*/) { execDaemonProgram(); }

}  // namespace velk::cmd
