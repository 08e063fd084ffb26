#include "test/daemon_proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "test/support/time_scale.h"

extern char** environ;

namespace velk::testsupport {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

DaemonProc::DaemonProc(TempDir& dir, bool wait_ready, const json& settings, const std::string& sub)
    : dir_(dir), sub_(sub), port_(FreePort()), p2p_port_(FreePort()) {
  fs::MkdirAll(data(), 0700);
  // Loopback only, no bootstrap node and no LAN discovery unless the test asks for them.
  json cfg = {{"listen_addrs", {"/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port_)}},
              {"bootstrap_peers", json::array()},
              {"mdns_enabled", false}};
  cfg.update(settings);
  cfg["api_port"] = port_;
  fs::WriteFile(fs::Join(data(), "config.json"), cfg.dump(), 0600);
  Spawn(wait_ready);
}

long ProcStatusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

DaemonProc::~DaemonProc() { Kill(); }

void DaemonProc::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string DaemonProc::data() const { return dir_.Join(sub_); }

void DaemonProc::Spawn(bool wait_ready) {
  std::string log = dir_.Join(sub_ + ".log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A home of its own: a daemon without an identity takes the one it finds under
  // $HOME/.velk, so a stray file in the real home would give parallel daemons one identity.
  const std::string home = dir_.Join(sub_ + "-home");
  fs::MkdirAll(home, 0700);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    if (!kv.starts_with("VELMORA_") && !kv.starts_with("HOME=")) env.push_back(std::move(kv));
  }
  env.push_back("VELMORA_DATA_DIR=" + data());
  env.push_back("HOME=" + home);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = VELK_DAEMON_TESTMAIN;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (wait_ready) {
    EXPECT_TRUE(WaitForPort(port_, 30000)) << Log();
  }
}

int DaemonProc::Wait(std::chrono::milliseconds timeout) {
  int st = 0;
  if (!WaitUntil([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout, 20ms)) return -1;
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string DaemonProc::Log() const { return Slurp(dir_.Join(sub_ + ".log")); }

std::string DaemonProc::Root() const {
  return "Bearer " + std::string(TrimSpace(Slurp(fs::Join(data(), "api_token"))));
}

std::string DaemonProc::Agent() const {
  return "Bearer " + std::string(TrimSpace(Slurp(fs::Join(data(), "agent_token"))));
}

HTTPReply DaemonProc::Get(const std::string& target, const std::string& token) const {
  return HTTPDo(port_, "GET", target, token);
}

HTTPReply DaemonProc::Post(const std::string& target, const std::string& body,
                           const std::string& token) const {
  return HTTPDo(port_, "POST", target, token.empty() ? Root() : token, body);
}

std::string DaemonProc::P2PAddr() const {
  std::string peer = GetJSON("/api/status")["peer_id"];
  return "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port_) + "/p2p/" + peer;
}

json DaemonProc::GetJSON(const std::string& target) const {
  HTTPReply r = Get(target, Root());
  EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  json j = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << target << ": " << r.body;
  return j;
}

int DaemonProc::CountLog(std::string_view prefix) const {
  static constexpr std::string_view kLeftOut = "[log] ";
  const std::string log = Log();
  int n = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (line.starts_with(prefix)) {
      ++n;
    } else if (line.starts_with(kLeftOut)) {
      // "[log] 12 lines like this were left out in 10 s: <kind>"
      const size_t kind = line.find(": ");
      if (kind != std::string_view::npos && line.substr(kind + 2).starts_with(prefix)) {
        n += std::atoi(std::string(line.substr(kLeftOut.size())).c_str());
      }
    }
    at = end + 1;
  }
  return n;
}

bool DaemonProc::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout, 50ms);
}

}  // namespace velk::testsupport
