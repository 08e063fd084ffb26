#include "internal/cli/swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/cli/portcheck.h"

namespace velk::cli {
namespace {

constexpr std::string_view kStagedPrefix = ".velk-update-";

Error sysError(const std::string& context) { return Error(context + ": " + std::strerror(errno)); }

std::string swapBaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct FileID {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

FileID fileID(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

bool sameFile(const FileID& a, const FileID& b) {
  return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// VELK_TEST_UPDATE_HOOK lets the process tests stop a replacement between its steps ("pause":
// each step is announced on standard error and waits for a line on standard input) or make one
// step fail ("fail:<step>"), so that they can kill or fail it at every point.
void swapStep(const std::string& step) {
  const char* hook = std::getenv("VELK_TEST_UPDATE_HOOK");
  if (hook == nullptr || *hook == '\0') return;
  bool pause = false, fail = false;
  std::string_view rest(hook);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    pause = pause || token == "pause";
    fail = fail || (token.starts_with("fail:") && token.substr(5) == step);
  }
  if (pause) {
    std::fprintf(stderr, "update step: %s\n", step.c_str());
    std::fflush(stderr);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) line[0] = '\0';  // end of input: go on
  }
  if (fail) throw Error("injected failure");
}

// Puts back the previous programs of files[0..n): those already replaced get their ".old"
// file back, those moved aside without a link are moved back, and links are dropped.
void restorePrevious(const std::vector<StagedFile*>& files, size_t backed_up, size_t installed,
                     const std::vector<bool>& moved) {
  for (size_t i = 0; i < backed_up; i++) {
    const std::string& target = files[i]->target();
    std::string old = target + ".old";
    if (i < installed || moved[i]) {
      ::rename(old.c_str(), target.c_str());
    } else {
      ::unlink(old.c_str());
    }
  }
}

}  // namespace

InstalledPrograms LocateInstalledPrograms() {
  std::string exe = ExecutablePath();
  if (exe.empty()) throw Error("locate current binary: " + std::string(std::strerror(ENOENT)));
  char buf[PATH_MAX];
  if (::realpath(exe.c_str(), buf) == nullptr) throw sysError("resolve symlink");
  InstalledPrograms p;
  std::string path = buf;
  p.Dir = fs::Dir(path);
  // Run as the daemon program (the command line hands updates to it where it is the one with
  // the network client), the command line is "velk" beside it.
  bool as_daemon = swapBaseName(path) == kDaemonProgramFile;
  p.CLIPath = as_daemon ? fs::Join(p.Dir, "velk") : path;
  std::string daemon = fs::Join(p.Dir, kDaemonProgramFile);
  struct stat st {};
  if (::lstat(daemon.c_str(), &st) == 0 && S_ISREG(st.st_mode)) p.DaemonPath = daemon;
  return p;
}

UpdateLock::UpdateLock(const std::string& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw sysError("open " + dir);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK) throw Error("another update of " + dir + " is running");
    throw Error("lock " + dir + ": " + std::strerror(err));
  }
}

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);
}

StagedFile::StagedFile(const std::string& target) : target_(target) {
  std::string tmpl = fs::Join(fs::Dir(target), std::string(kStagedPrefix) + "XXXXXX");
  fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd_ < 0) throw Error("cannot write beside " + target + ": " + std::strerror(errno));
  path_ = tmpl;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_ && !path_.empty()) ::unlink(path_.c_str());
}

void StagedFile::Write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw sysError("write binary");
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void StagedFile::Finish() {
  if (::fsync(fd_) != 0) throw sysError("write binary");
  // Mode and owner as the daemon start requires of its program: nobody but the owner writes it,
  // and it belongs to whoever owned the program it replaces.
  if (::fchmod(fd_, 0755) != 0) throw sysError("chmod");
  struct stat old {};
  if (::geteuid() == 0 && ::stat(target_.c_str(), &old) == 0 &&
      ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
    throw sysError("chmod");
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw sysError("write binary");
  }
  fd_ = -1;
}

void ReplacePrograms(const std::vector<StagedFile*>& files) {
  size_t backed_up = 0, installed = 0;
  std::vector<bool> moved(files.size(), false);
  try {
    for (auto* f : files) {
      std::string old = f->target() + ".old";
      ::unlink(old.c_str());
      try {
        swapStep("backup " + swapBaseName(f->target()));
        // A second name for the program keeps it in its place until the new one replaces it in
        // one rename; only where links are impossible is it moved aside for that moment.
        if (::link(f->target().c_str(), old.c_str()) != 0) {
          if (::rename(f->target().c_str(), old.c_str()) != 0) throw sysError("link");
          moved[backed_up] = true;
        }
      } catch (const std::exception& e) {
        throw Error::Wrap("backup current binary", e);
      }
      backed_up++;
    }
    syncFolder(fs::Dir(files.back()->target()));
    for (auto* f : files) {
      try {
        swapStep("install " + swapBaseName(f->target()));
        if (::rename(f->path().c_str(), f->target().c_str()) != 0) throw sysError("rename");
      } catch (const std::exception& e) {
        throw Error::Wrap("replace binary", e);
      }
      f->Installed();
      installed++;
    }
  } catch (...) {
    restorePrevious(files, backed_up, installed, moved);
    syncFolder(fs::Dir(files.back()->target()));
    throw;
  }
  syncFolder(fs::Dir(files.back()->target()));
  try {
    swapStep("clean up");
  } catch (const std::exception&) {
    // Every program is in place; what is left is only the backups, which the next start removes.
  }
  // The daemon program's backup goes first: a command line's backup without it means "done".
  for (auto* f : files) ::unlink((f->target() + ".old").c_str());
}

void RemoveStaleStagedFiles(const std::string& dir) noexcept {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (auto* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(kStagedPrefix)) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

void FinishInterruptedUpdate() noexcept {
  std::string exe = ExecutablePath();
  if (exe.empty() || exe.ends_with(" (deleted)")) return;
  std::string dir = fs::Dir(exe);
  std::string cli = swapBaseName(exe) == kDaemonProgramFile ? fs::Join(dir, "velk") : exe;
  std::string daemon = fs::Join(dir, kDaemonProgramFile);
  std::string cli_old = cli + ".old", daemon_old = daemon + ".old";
  if (!fileID(cli_old).exists && !fileID(daemon_old).exists) return;
  try {
    UpdateLock lock(dir);
    FileID c = fileID(cli), co = fileID(cli_old), d = fileID(daemon), dold = fileID(daemon_old);
    // The command line is replaced last: a backup of it that is no longer the file in place
    // means that every program is new, and only the backups are left to remove.
    bool committed = co.exists && c.exists && !sameFile(c, co);
    if (!committed) {
      if (dold.exists && !sameFile(d, dold)) ::rename(daemon_old.c_str(), daemon.c_str());
      if (co.exists && !c.exists) ::rename(cli_old.c_str(), cli.c_str());
    }
    ::unlink(daemon_old.c_str());
    ::unlink(cli_old.c_str());
    RemoveStaleStagedFiles(dir);
    syncFolder(dir);
  } catch (const std::exception&) {
    // An update holds the folder, or it cannot be opened: nothing to do for this command.
  }
}

}  // namespace velk::cli
