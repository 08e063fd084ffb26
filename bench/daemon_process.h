// A `velk daemon` process for benchmarks that measure from outside: its own temporary data
// folder, a free loopback API port, its node on loopback only with no bootstrap dials and no
// LAN discovery. The process is stopped and the folder removed on destruction.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/temp_dir.h"

extern char** environ;

namespace velk::bench {

inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool PortAnswers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Spawns argv[0] with the rest as arguments; standard input and error on /dev/null, standard
// output to out_path (or /dev/null). Returns the pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, const char* out_path = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline int Wait(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// User plus system CPU time of a whole process (all its threads) so far, in seconds.
inline double ProcessCPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class DaemonProcess {
 public:
  // prefix runs before the executable (for example {"taskset", "-c", "0"}); bootstrap names
  // the peers the node dials at start (multiaddrs with /p2p/).
  explicit DaemonProcess(const std::string& velk_bin, std::vector<std::string> prefix = {},
                         const std::vector<std::string>& bootstrap = {}) {
    dir_ = NewTempDir("velk-daemon-proc-bench");
    port_ = FreePort();
    p2p_port_ = FreePort();
    std::string peers;
    for (const auto& b : bootstrap) peers += (peers.empty() ? "\"" : ", \"") + b + "\"";
    std::ofstream(dir_ / "config.json") << "{\"api_port\": " << port_ << ", \"bootstrap_peers\": ["
                                        << peers << "], \"listen_addrs\": [\"/ip4/127.0.0.1/tcp/"
                                        << p2p_port_ << "\"], \"mdns_enabled\": false}";
    setenv("VELMORA_DATA_DIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    unsetenv("VELMORA_API_TOKEN");
    prefix.push_back(velk_bin);
    prefix.push_back("daemon");
    pid_ = Spawn(prefix);
    using namespace std::chrono_literals;
    for (int i = 0; i < 300 && !PortAnswers(port_); i++) std::this_thread::sleep_for(50ms);
  }
  ~DaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Wait(pid_);
    }
    std::filesystem::remove_all(dir_);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  int P2PPort() const { return p2p_port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  // The root API token the daemon wrote into its folder.
  std::string Token() const {
    std::ifstream f(dir_ / "api_token");
    std::string t;
    std::getline(f, t);
    return t;
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0, p2p_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velk::bench
