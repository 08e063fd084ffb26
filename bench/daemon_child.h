// Daemons for the network benchmarks: each one a `velk daemon` child process with its own
// temporary data folder and config.json (node on loopback, no bootstrap peers but the ones given,
// no LAN discovery), reached over real HTTP on loopback. Run the benchmarks inside
// scripts/netns-run. The process is killed and its folder removed when the object goes.
// Not safe for concurrent use, except Get/Post, which open a connection of their own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/log_watch.h"
#include "bench/temp_dir.h"
#include "test/daemon_http_client.h"

extern char** environ;

namespace velk::bench {

using testsupport::HTTPReply;

class DaemonChild {
 public:
  // env entries ("NAME=value") are added to the child's environment.
  explicit DaemonChild(const std::vector<std::string>& peers = {},
                       const std::vector<std::string>& env = {})
      : port_(testsupport::FreePort()), p2p_port_(testsupport::FreePort()), ip_(nextLoopbackIP()) {
    dir_ = NewTempDir("velk-net-bench");
    nlohmann::json cfg = {{"listen_addrs", {"/ip4/" + ip_ + "/tcp/" + std::to_string(p2p_port_)}},
                          {"bootstrap_peers", peers},
                          {"mdns_enabled", false},
                          {"api_port", port_},
                          // The benchmarks wait on the log's lines: a line counted instead of
                          // written would leave them waiting for the next one.
                          {"limits", {{"log_repeat_burst", 1000000}}}};
    std::ofstream(dir_ + "/config.json") << cfg.dump();
    start(env);
  }
  ~DaemonChild() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stops the daemon, calls while_stopped with its data folder (to write its files as another
  // program would), and starts it again on the same folder, ports and environment.
  void Restart(const std::function<void(const std::string& dir)>& while_stopped) {
    stop();
    while_stopped(dir_);
    start(env_);
  }
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  // The daemon's process (the launcher runs the daemon in its own place).
  pid_t Pid() const { return pid_; }
  HTTPReply Get(const std::string& target) const {
    return testsupport::HTTPDo(port_, "GET", target, token_);
  }
  HTTPReply Post(const std::string& target, const std::string& body = "") const {
    return testsupport::HTTPDo(port_, "POST", target, token_, body);
  }
  nlohmann::json JSON(const std::string& target) const {
    HTTPReply r = Get(target);
    if (r.status != 200) throw std::runtime_error(target + ": " + r.body);
    return nlohmann::json::parse(r.body);
  }
  std::string DID() const { return JSON("/api/status")["did"]; }
  std::string P2PAddr() const {
    return "/ip4/" + ip_ + "/tcp/" + std::to_string(p2p_port_) + "/p2p/" +
           JSON("/api/status")["peer_id"].get<std::string>();
  }
  std::string Log() const {
    std::ifstream f(dir_ + "/daemon.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits on the log's writes, not on a timer.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
    LogWatch w(LogPath());
    return w.Until([&] { return Log().find(text) != std::string::npos; }, timeout);
  }
  std::string LogPath() const { return dir_ + "/daemon.log"; }
  int port() const { return port_; }

 private:
  void start(const std::vector<std::string>& env) {
    env_ = env;
    spawn(env);
    if (!testsupport::WaitForPort(port_, 60000)) {
      throw std::runtime_error("daemon did not start: " + Log());
    }
    std::ifstream tf(dir_ + "/api_token");
    std::string tok;
    tf >> tok;
    token_ = "Bearer " + tok;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void spawn(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      if (!std::string(*e).starts_with("VELMORA_")) env.emplace_back(*e);
    }
    env.push_back("VELMORA_DATA_DIR=" + dir_);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string log = dir_ + "/daemon.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = VELK_BIN, word = "daemon";
    char* argv[] = {bin.data(), word.data(), nullptr};
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + bin);
  }

  std::string dir_;
  // Each daemon listens on an address of its own in 127.0.0.0/8, as machines of their own
  // would: gossip scores many peers behind one address down (IP colocation), so ten daemons
  // all on 127.0.0.1 would stop hearing each other.
  static std::string nextLoopbackIP() {
    static std::atomic<int> next{0};
    const int n = next++ % 250;
    return "127.0.0." + std::to_string(n + 2);
  }

  int port_, p2p_port_;
  std::string ip_;
  pid_t pid_ = -1;
  std::string token_;
  std::vector<std::string> env_;
};

}  // namespace velk::bench
