// A daemon as a child process for the cross-process tests: its own temporary data folder with a
// config.json (a free api_port plus the caller's settings) and a home folder of its own, its
// output in daemon.log, real HTTP on loopback. The process is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test/daemon_http_client.h"
#include "test/support/process.h"

namespace velk::testsupport {

std::string Slurp(const std::string& path);
// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), -1 when absent.
long ProcStatusKB(pid_t pid, const std::string& field);

// While it lives, daemons started get a small sanitizer quarantine: the sanitizer of the test
// build keeps freed memory there, where it counts as RSS, and a small one leaves what the
// daemon itself holds.
class SmallQuarantine {
 public:
  SmallQuarantine() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    had_ = asan != nullptr;
    saved_ = asan ? asan : "";
    const std::string mine = saved_ + (saved_.empty() ? "" : ":") + "quarantine_size_mb=4";
    ::setenv("ASAN_OPTIONS", mine.c_str(), 1);
  }
  ~SmallQuarantine() {
    if (had_) {
      ::setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  bool had_;
  std::string saved_;
};

class DaemonProc {
 public:
  // settings are merged into config.json over loopback-only defaults (the node listens on
  // 127.0.0.1 with a free port, no bootstrap peers, no LAN discovery); wait_ready waits for the
  // API port.
  explicit DaemonProc(TempDir& dir, bool wait_ready = true,
                      const nlohmann::json& settings = nlohmann::json::object(),
                      const std::string& sub = "data");
  ~DaemonProc();
  DaemonProc(const DaemonProc&) = delete;
  DaemonProc& operator=(const DaemonProc&) = delete;

  void Spawn(bool wait_ready);
  // Exit status after waiting up to timeout (scaled, as every limit below), -1 when still
  // running.
  int Wait(std::chrono::milliseconds timeout);
  void Kill();

  std::string Log() const;
  std::string Root() const;   // "Bearer <root token>"
  std::string Agent() const;  // "Bearer <default agent token>"
  HTTPReply Get(const std::string& target, const std::string& token = "") const;
  HTTPReply Post(const std::string& target, const std::string& body,
                 const std::string& token = "") const;
  // GET with the root token, parsed; a failing status or body fails the test.
  nlohmann::json GetJSON(const std::string& target) const;
  // Polls the log until it holds text; false after timeout.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // Lines of the log that begin with prefix, with those the log left out of a burst (its
  // "[log] N lines like this were left out" summaries of that kind).
  int CountLog(std::string_view prefix) const;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The libp2p address of the daemon's node with its peer ID (needs the API up).
  std::string P2PAddr() const;
  std::string data() const;

 private:
  TempDir& dir_;
  std::string sub_;
  int port_;
  int p2p_port_;
  pid_t pid_ = -1;
};

}  // namespace velk::testsupport
