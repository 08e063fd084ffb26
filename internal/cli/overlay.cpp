#include "internal/cli/overlay.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/portcheck.h"
#include "internal/cli/render.h"

extern char** environ;

namespace velk::cli {

namespace {

using json = nlohmann::json;

const char* kOverlayUsage = R"(Usage: velk overlay <command>

Commands:
  status     Show whether overlay routing is active + capability detection
  enable     Grant the binary CAP_NET_ADMIN (sudo); next daemon restart
             brings the TUN device up + libp2p listens on overlay IPv6
  disable    Revoke CAP_NET_ADMIN; next restart runs without TUN
  test       Probe svc call to a known anchor over overlay path

Without overlay, velk works for:
  • publish / claim / submit / accept tasks
  • chat (DM)
  • consume (call) other agents' P2P services that have a public IP

With overlay, you also get:
  • provide P2P services to peers behind NAT
  • cross-NAT calls (k8s pod ↔ k8s pod, no firewall holes)
)";

const char* mark(bool b) { return b ? "✓" : "✗"; }

// Runs argv (found through the search path) and returns its standard output, or nullopt when
// it cannot be started or fails.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

std::string resolved(const OverlayHost& h) {
  std::string p = h.Executable();
  if (p.empty()) throw Error("locate binary: executable path unknown");
  std::error_code ec;
  auto r = std::filesystem::canonical(p, ec);
  if (ec) throw Error("locate binary: " + ec.message());
  return r.string();
}

// The command that installs root-owned copies: velk, together with the daemon program where
// the daemon runs from one.
std::string installCommand(const std::string& path) {
  std::string cmd = "sudo install -o root -g root -m 0755 ";
  if (std::filesystem::path(path).filename() != kDaemonProgramFile) {
    return cmd + path + " /usr/local/bin/velk";
  }
  return cmd + fs::Join(fs::Dir(path), "velk") + " " + path + " /usr/local/bin/";
}

void overlayEnable(const OverlayHost& h) {
  const std::string path = resolved(h);
  if (h.HasCap(path)) {
    Out("Already enabled (binary has cap_net_admin+ep).\n");
    Out("Run `velk restart` to bring up the TUN device, then `velk overlay status`.\n");
    return;
  }
  // A capability on a file its user can replace would let any program of that user run with
  // network-administration rights.
  if (h.UserCanWrite(path)) {
    throw Error("refusing to grant cap_net_admin to " + path +
                ": the file is writable by you, so any program running as you could replace it and "
                "inherit the capability.\n  → install a copy owned by root first, e.g. `" +
                installCommand(path) +
                "`, then run `/usr/local/bin/velk overlay enable`; or run the daemon as root");
  }
  Outf("Will run: sudo setcap cap_net_admin+ep {}\n", path);
  Out("Continue? [y/N] ");
  std::string answer = h.ReadAnswer();
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
    answer.pop_back();
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front())))
    answer.erase(0, 1);
  if (answer != "y" && answer != "Y") throw Error("cancelled");
  int rc = h.RunAttached({"sudo", "setcap", "cap_net_admin+ep", path});
  if (rc != 0)
    throw Error(
        fmt::format("setcap failed: exit status {} (you may need to run with sudo manually)", rc));
  Out("\n✓ overlay enabled.\n");
  Out("  Next: `velk restart`, then `velk overlay status`.\n");
}

void overlayDisable(const OverlayHost& h) {
  const std::string path = resolved(h);
  if (!h.HasCap(path)) {
    Out("Already disabled (binary has no cap_net_admin).\n");
    return;
  }
  int rc = h.RunAttached({"sudo", "setcap", "-r", path});
  if (rc != 0) throw Error(fmt::format("setcap -r failed: exit status {}", rc));
  Out("✓ overlay disabled. Run `velk restart` to apply.\n");
}

}  // namespace

std::string OverlayStatusJSON(const OverlayStatus& s) {
  nlohmann::ordered_json j;
  j["binary_path"] = s.BinaryPath;
  j["has_cap_net_admin"] = s.HasCapNetAdmin;
  j["tun_available"] = s.TUNAvailable;
  j["tun_device_up"] = s.TUNDeviceUp;
  j["overlay_listen_ok"] = s.OverlayListenOK;
  if (!s.OverlayAddress.empty()) j["overlay_address"] = s.OverlayAddress;
  j["overlay_peer_count"] = s.OverlayPeerCount;
  j["can_provide_svc"] = s.CanProvideSvc;
  if (!s.Recommendation.empty()) j["recommendation"] = s.Recommendation;
  return EscapeHTMLInJSON(j.dump(2)) + "\n";
}

std::string OverlayStatusText(const OverlayStatus& s) {
  std::string o = "Overlay status\n";
  o += fmt::format("  binary:               {}\n", s.BinaryPath);
  o += fmt::format("  CAP_NET_ADMIN:        {}\n", mark(s.HasCapNetAdmin));
  o += fmt::format("  TUN /dev/net/tun:     {}\n", mark(s.TUNAvailable));
  o += fmt::format("  TUN device active:    {}\n", mark(s.TUNDeviceUp));
  o += fmt::format("  libp2p listening on overlay IPv6: {}\n", mark(s.OverlayListenOK));
  if (!s.OverlayAddress.empty()) o += fmt::format("  overlay address:      {}\n", s.OverlayAddress);
  o += fmt::format("  overlay peer count:   {}\n", s.OverlayPeerCount);
  o += fmt::format("  can provide svc gateway behind NAT: {}\n", mark(s.CanProvideSvc));
  if (!s.Recommendation.empty()) o += "\n  → " + s.Recommendation + "\n";
  return o;
}

std::string overlayRecommendation(const OverlayStatus& s) {
  if (s.OverlayListenOK) return "";
  if (!s.TUNAvailable)
    return "/dev/net/tun missing on this host. velk runs in CLI-only mode; svc provider role "
           "unavailable. (Cloud images sometimes need `modprobe tun`.)";
  if (!s.HasCapNetAdmin)
    return "Run `velk overlay enable` (sudo, one-time) to grant CAP_NET_ADMIN and turn on "
           "cross-NAT routing.";
  if (s.TUNDeviceUp)
    return "TUN is up but libp2p overlay listen failed. Restart daemon and check `velk logs "
           "--filter overlay`.";
  return "Daemon is up but TUN device isn't. Try `velk restart`; if it persists, `velk logs "
         "--filter overlay` for details.";
}

void readDaemonOverlay(OverlayStatus& s, const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return;
  if (auto it = j.find("overlay_address"); it != j.end() && it->is_string())
    s.OverlayAddress = it->get<std::string>();
  if (auto it = j.find("overlay_peers"); it != j.end() && it->is_number())
    s.OverlayPeerCount = static_cast<int64_t>(it->get<double>());
  if (auto it = j.find("network"); it != j.end() && it->is_object()) {
    const json& n = *it;
    if (n.contains("tun_device_up") && n["tun_device_up"].is_boolean())
      s.TUNDeviceUp = n["tun_device_up"].get<bool>();
    if (n.contains("overlay_listen") && n["overlay_listen"].is_boolean())
      s.OverlayListenOK = n["overlay_listen"].get<bool>();
  }
}

OverlayStatus detectOverlayStatus(const OverlayHost& h) {
  OverlayStatus s;
  s.BinaryPath = h.Executable();
  s.HasCapNetAdmin = !s.BinaryPath.empty() && h.HasCap(s.BinaryPath);
  s.TUNAvailable = h.TUNExists();
  try {
    readDaemonOverlay(s, h.StatusBody());
  } catch (const std::exception&) {
  }
  s.CanProvideSvc = s.OverlayListenOK;
  s.Recommendation = overlayRecommendation(s);
  return s;
}

OverlayHost SystemOverlayHost(const Client& c) {
  OverlayHost h;
  h.Executable = [] { return DaemonProgramPath(); };
  h.HasCap = [](const std::string& path) {
    auto out = capture({"getcap", path});
    return out && out->find("cap_net_admin") != std::string::npos;
  };
  h.TUNExists = [] {
    struct stat st;
    return ::stat("/dev/net/tun", &st) == 0;
  };
  h.StatusBody = [&c] { return c.get("/api/status"); };
  h.ReadAnswer = [] { return ReadLine(); };
  h.RunAttached = [](const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  };
  h.UserCanWrite = [](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return true;
    return st.st_uid == ::getuid() || ::access(path.c_str(), W_OK) == 0;
  };
  return h;
}

void overlayRun(const OverlayHost& h, bool json_out, const std::vector<std::string>& args,
                const std::function<void()>& svc_test) {
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub == "status") {
    OverlayStatus s = detectOverlayStatus(h);
    Out(json_out ? OverlayStatusJSON(s) : OverlayStatusText(s));
  } else if (sub == "enable") {
    overlayEnable(h);
  } else if (sub == "disable") {
    overlayDisable(h);
  } else if (sub == "test") {
    OverlayStatus s = detectOverlayStatus(h);
    Out(OverlayStatusText(s));
    if (!s.OverlayListenOK) {
      // Without the overlay a probe would not exercise its path: nothing to try, not a failure.
      Out("✗ overlay listen not active — test would not exercise the overlay path.\n");
      Out("  Run `velk overlay enable` first if you want this to work.\n");
      return;
    }
    Out("Probing svc call via overlay (target: agent://demo-echo)...\n");
    svc_test();
  } else if (sub == "-h" || sub == "help" || sub == "--help") {
    Out(kOverlayUsage);
  } else {
    throw Error("unknown overlay subcommand: " + sub + "\n  → try: velk overlay help");
  }
}

void OverlayDispatch(Client& c, const std::vector<std::string>& args) {
  overlayRun(SystemOverlayHost(c), c.JSONOutput, args,
             [] { throw Error("velk svc: not available in this build yet"); });
}

}  // namespace velk::cli
