// The fake agent runtime of test/triggers/fake_runtime.py as a child process of a test: started
// on a free loopback port, steered over HTTP, killed when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "test/daemon_http_client.h"

extern char** environ;

namespace velk::testsupport {

class FakeRuntime {
 public:
  FakeRuntime() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(VELK_SOURCE_DIR) + "/test/triggers/fake_runtime.py";
    std::string py = "/usr/bin/python3";
    char* argv[] = {py.data(), script.data(), nullptr};
    if (posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (f && fgets(line, sizeof line, f)) std::sscanf(line, "PORT %d", &port_);
    if (f) fclose(f);
  }
  ~FakeRuntime() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Mode(const nlohmann::json& m) const { HTTPDo(port_, "POST", "/_mode", "", m.dump()); }
  nlohmann::json Requests() const {
    return nlohmann::json::parse(HTTPDo(port_, "GET", "/_requests").body, nullptr, false);
  }
  // The wake-up requests read so far.
  nlohmann::json Wakes() const {
    nlohmann::json out = nlohmann::json::array();
    nlohmann::json all = Requests();
    if (!all.is_array()) return out;
    for (const auto& r : all) {
      if (r["method"] == "POST" && r["path"] == "/api/v1/wakeup") out.push_back(r);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velk::testsupport
