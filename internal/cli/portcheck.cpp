#include "internal/cli/portcheck.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/http.h"
#include "internal/cli/render.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string ShortDID(const std::string& did) {
  if (did.size() > 17) return did.substr(0, 16) + "…";
  return did;
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

bool IsDecimal(const char* s) {
  if (!*s) return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

std::string readDIDOf(const std::string& folder) {
  auto path = fs::Join(folder, "velk/identity.json");
  // The identity file holds the key; the DID is derived from it.
  try {
    return identity::Load(path).DID;
  } catch (...) {
  }
  // A file that carries its DID as a member (written by other tools) is read as it is.
  try {
    auto data = fs::ReadFile(path);
    if (!data) return "";
    auto j = json::parse(*data, nullptr, false);
    if (!j.is_object()) return "";
    auto it = j.find("did");
    if (it == j.end() || !it->is_string()) return "";
    return it->get<std::string>();
  } catch (...) {
    return "";
  }
}

std::string readLocalDID() { return readDIDOf(config::DataDir()); }

PortCheckResult CheckAPIPort(int port) {
  PortCheckResult r;
  r.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  r.DataDir = config::DataDir();
  r.LocalDID = readLocalDID();
  if (!ProbePort(port, 500ms)) {
    r.Free = true;
    return r;
  }
  HTTPResponse res;
  try {
    HTTPRequest req;
    req.Target = "/api/status";
    res = HTTPDo(port, req, 2000ms);
  } catch (...) {
    return r;
  }
  if (res.Status != 200) return r;
  auto j = json::parse(res.Body, nullptr, false);
  if (!j.is_object()) return r;
  std::string version, did;
  if (auto it = j.find("version"); it != j.end()) {
    if (!it->is_string()) return r;
    version = it->get<std::string>();
  }
  if (auto it = j.find("did"); it != j.end()) {
    if (!it->is_string() && !it->is_null()) return r;
    if (it->is_string()) did = it->get<std::string>();
  }
  if (version.rfind("1.", 0) != 0) return r;
  r.IsVelkDaemon = true;
  r.StatusBody = std::move(res.Body);
  r.RemoteDID = did;
  r.SameDID = !r.LocalDID.empty() && r.LocalDID == r.RemoteDID;
  return r;
}

std::string ExplainPortConflictText(const PortCheckResult& r) {
  if (r.Free || r.SameDID) return "";
  std::string out = "\n  ⚠ another process is already on this port:\n";
  out += "      endpoint: " + r.Endpoint + "\n";
  if (r.IsVelkDaemon) {
    out += "      kind:     velk daemon, did=" + ShortDID(r.RemoteDID) + "\n";
    out += "      your did: " + ShortDID(r.LocalDID) + "\n";
    out += "\n";
    out += "  The running daemon is NOT yours, so commands that need auth will 401.\n";
    out += "  Pick one of:\n";
    out += "    1. run as the user who started that daemon, or\n";
    out += "       set VELMORA_DATA_DIR to that daemon's data dir before re-running velk\n";
    out += "    2. velk stop                    # if you own that daemon, free the port\n";
    out +=
        "    3. velk daemon --takeover       # forcibly stop the existing velk daemon and start "
        "your own\n";
    out += "    4. set api_port to a free port in " + r.DataDir + "/config.json\n";
  } else {
    out += "      kind:     unknown (does not respond like velk)\n";
    out += "\n";
    out += "  Free the port (stop that process) or change velk's api_port:\n";
    out +=
        "    edit " + r.DataDir + "/config.json and set \"api_port\" to a free port (e.g. 3999)\n";
  }
  out += "\n";
  return out;
}

void ExplainPortConflict(const PortCheckResult& r) {
  auto text = ExplainPortConflictText(r);
  if (!text.empty()) Err(text);
}

int pidByInode(const std::string& inode) {
  std::string target = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) throw Errorf("open /proc: {}", std::strerror(errno));
  int found = 0;
  while (struct dirent* e = ::readdir(proc)) {
    if (!IsDecimal(e->d_name)) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (struct dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char buf[256];
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      if (std::string_view(buf, static_cast<size_t>(n)) == target) {
        found = std::atoi(e->d_name);
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  if (!found) throw Errorf("inode {} not found", inode);
  return found;
}

int findListenerPID(int port) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::optional<std::string> data;
    try {
      data = fs::ReadFile(path);
    } catch (...) {
      continue;
    }
    if (!data) continue;
    std::istringstream in(*data);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      auto f = Fields(line);
      if (f.size() < 10 || f[3] != "0A") continue;
      auto colon = f[1].find(':');
      if (colon == std::string::npos || f[1].find(':', colon + 1) != std::string::npos) continue;
      char* end = nullptr;
      std::string hex = f[1].substr(colon + 1);
      long p = std::strtol(hex.c_str(), &end, 16);
      if (hex.empty() || *end != '\0' || p != port) continue;
      try {
        int pid = pidByInode(f[9]);
        if (pid > 0) return pid;
      } catch (...) {
      }
    }
  }
  throw Errorf("no listener PID found for port {}", port);
}

void TakeoverVelkDaemon(int port) {
  int pid = findListenerPID(port);
  std::string cmdline;
  try {
    auto data = fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!data) throw Error("no such file or directory");
    cmdline = *data;
  } catch (const std::exception& e) {
    throw Errorf("read /proc/{}/cmdline: {}", pid, e.what());
  }
  for (auto& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  if (cmdline.find("velk") == std::string::npos) {
    throw Errorf("port {} listener (pid {}) is not velk (cmd={}); refusing to kill", port, pid,
                 Quote(cmdline));
  }
  if (::kill(pid, SIGTERM) != 0) throw Errorf("sigterm pid {}: {}", pid, std::strerror(errno));
  for (int i = 0; i < 20; i++) {
    if (!ProbePort(port, 200ms)) return;
    std::this_thread::sleep_for(250ms);
  }
  throw Errorf("daemon on port {} did not exit within 5s", port);
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string DaemonProgramPath() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return exe;
  std::string beside = fs::Join(fs::Dir(exe), kDaemonProgramFile);
  struct stat st {};
  return ::lstat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? beside : exe;
}

std::string PathHintText(const std::string& exe, const std::string& path_env,
                         const std::string& home, const std::string& shell) {
  if (exe.empty()) return "";
  std::string dir = fs::Dir(exe);
  std::vector<std::string> known = {"/usr/local/bin", "/usr/bin", "/bin", "/opt/data/bin"};
  std::stringstream ps(path_env);
  std::string entry;
  while (std::getline(ps, entry, ':')) known.push_back(entry);
  for (const auto& k : known) {
    if (k == dir) return "";
  }
  std::string shown = dir;
  if (!home.empty() && shown.rfind(home, 0) == 0) shown = "$HOME" + shown.substr(home.size());
  std::string rc = shell.size() >= 3 && shell.compare(shell.size() - 3, 3, "zsh") == 0
                       ? "~/.zshrc"
                       : "~/.bashrc";
  std::string out = "\n  ⓘ tip: velk is at " + exe + "\n";
  out += "    add it to PATH so you can type just `velk`:\n";
  out += "    echo 'export PATH=" + shown + ":$PATH' >> " + rc + " && source " + rc + "\n";
  return out;
}

void PathHintIfNeeded() {
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  };
  auto text = PathHintText(ExecutablePath(), env("PATH"), env("HOME"), env("SHELL"));
  if (!text.empty()) Err(text);
}

}  // namespace velk::cli
