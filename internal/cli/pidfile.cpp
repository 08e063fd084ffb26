#include "internal/cli/pidfile.h"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/portcheck.h"
#include "internal/config/config.h"

namespace velk::cli {
namespace {

std::string procPath(int pid, std::string_view what) {
  return fmt::format("/proc/{}/{}", pid, what);
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string_view baseName(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::vector<std::string_view> nulFields(std::string_view block) {
  std::vector<std::string_view> out;
  while (!block.empty()) {
    auto end = block.find('\0');
    out.push_back(block.substr(0, end));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return out;
}

// One folder by identity, so that symbolic links and spellings of a path compare equal.
bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether one of the process's open files lies under the folder (canonical form).
bool holdsFileIn(int pid, const std::string& folder) {
  const std::string fd_dir = procPath(pid, "fd");
  DIR* fds = ::opendir(fd_dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (struct dirent* f = ::readdir(fds)) {
    if (f->d_name[0] == '.') continue;
    auto target = readLink(fd_dir + "/" + f->d_name);
    if (target && target->size() > folder.size() && target->starts_with(folder) &&
        (*target)[folder.size()] == '/') {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

std::string PIDFilePath(const std::string& data_dir) { return fs::Join(data_dir, "daemon.pid"); }

bool ProcessGone(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie still answers the probe until its parent reaps it, yet it holds nothing.
  try {
    auto stat = fs::ReadFile(procPath(pid, "stat"));
    if (!stat) return true;
    auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') {
      return true;
    }
  } catch (...) {
  }
  return false;
}

bool isVelkDaemonCommandLine(std::string_view cmdline, std::string_view exe_path) {
  auto args = nulFields(cmdline);
  if (args.empty()) return false;
  if (exe_path.ends_with(" (deleted)")) exe_path.remove_suffix(10);  // replaced by an update
  // The daemon program beside velk takes over the process of `velk daemon`, arguments unchanged.
  auto exe = baseName(exe_path);
  if (baseName(args[0]) != "velk" && exe != "velk" && exe != kDaemonProgramFile) return false;
  return std::find(args.begin() + 1, args.end(), "daemon") != args.end();
}

std::optional<std::string> environValue(std::string_view environ, std::string_view name) {
  for (std::string_view entry : nulFields(environ)) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<int> parsePIDText(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long pid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<int>(pid);
}

bool IsDaemonOf(int pid, const std::string& data_dir) {
  if (pid <= 0 || pid == ::getpid() || ProcessGone(pid)) return false;
  std::optional<std::string> cmdline, environ;
  try {
    cmdline = fs::ReadFile(procPath(pid, "cmdline"));
  } catch (...) {
    return false;
  }
  if (!cmdline || !isVelkDaemonCommandLine(*cmdline, readLink(procPath(pid, "exe")).value_or("")))
    return false;
  try {
    environ = fs::ReadFile(procPath(pid, "environ"));
  } catch (...) {
    return true;  // another user's velk daemon: not ours to judge, nor to signal
  }
  if (!environ) return false;
  auto dir = environValue(*environ, "VELMORA_DATA_DIR");
  auto home = environValue(*environ, "HOME");
  std::string theirs =
      config::DataDirFor(dir ? dir->c_str() : nullptr, home ? home->c_str() : nullptr);
  auto cwd = readLink(procPath(pid, "cwd"));
  if (cwd && !theirs.starts_with('/')) theirs = fs::Join(*cwd, theirs);
  if (sameFolder(theirs, data_dir)) return true;
  if (cwd && sameFolder(*cwd, data_dir)) return true;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(data_dir, ec);
  return !ec && holdsFileIn(pid, canonical.string());
}

std::optional<int> RunningDaemonPID(const std::string& data_dir) {
  const std::string path = PIDFilePath(data_dir);
  std::optional<std::string> text;
  try {
    text = fs::ReadFile(path);
  } catch (...) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  auto pid = parsePIDText(*text);
  if (pid && IsDaemonOf(*pid, data_dir)) return pid;
  // Stale. A daemon that wrote its own number meanwhile keeps its file.
  try {
    auto again = fs::ReadFile(path);
    if (again && *again == *text) ::unlink(path.c_str());
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace velk::cli
