// The NAT lab for tests: natlab.sh's router and home namespaces, with a way to run code (and the
// sockets it makes) inside one of them. Needs root inside the
// test's private network namespace, nft and (for the gateway modes) miniupnpd; Lab::Skip says
// why a lab cannot be had. Make the Lab before any thread or process that should see the
// internet side.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "test/lab_addrs.h"

namespace velktest {

inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Moves the calling thread into the named namespace (of `ip netns`).
inline void EnterNetns(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open netns " + ns);
  int r = setns(fd, CLONE_NEWNET);
  close(fd);
  if (r != 0) throw std::runtime_error("setns " + ns);
}

// Runs f on a thread of its own inside ns and returns its result.
template <class F>
auto InNetns(const std::string& ns, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto fut = task.get_future();
  std::thread t([&] {
    EnterNetns(ns);
    task();
  });
  t.join();
  return fut.get();
}

class Lab {
 public:
  enum Mode { kUPnP, kNATPMP, kNoGateway };
  // Empty when a lab can be built here, else the reason.
  static std::string Skip() {
    if (std::getenv("VELK_IN_NETNS") == nullptr) return "not in a private network namespace";
    if (geteuid() != 0) return "needs root";
    if (RunProgram({"sh", "-c", "command -v nft >/dev/null"}) != 0) return "nft missing";
    if (RunProgram(
            {"sh", "-c", "command -v miniupnpd >/dev/null || test -x /usr/sbin/miniupnpd"}) != 0)
      return "miniupnpd missing";
    return "";
  }
  // homes: 1, or 2 for a second home network behind a router of its own (see natlab.sh).
  Lab(Mode mode, std::string dir, int homes = 1)
      : tag_("nl" + std::to_string(getpid() % 100000)), dir_(std::move(dir)) {
    // The internet side is a namespace of this test's own (the calling thread's, inherited by
    // the threads and processes it starts later), so that labs of tests running side by side
    // never share an address.
    if (unshare(CLONE_NEWNET) != 0 || RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return;
    const char* m = mode == kUPnP ? "upnp" : mode == kNATPMP ? "natpmp" : "none";
    ok_ = RunProgram({"sh", Script(), "up", tag_, dir_, m, std::to_string(homes)}) == 0;
  }
  ~Lab() { RunProgram({"sh", Script(), "down", tag_, dir_}); }
  bool ok() const { return ok_; }
  std::string Router() const { return tag_ + "-r"; }
  std::string Home() const { return tag_ + "-c"; }
  std::string Home2() const { return tag_ + "-c2"; }     // of a two-home lab
  static constexpr const char* kPublicIP = "11.7.0.1";   // the router's outside address
  static constexpr const char* kOutsideIP = "11.7.0.2";  // ours, on the internet side
  static constexpr const char* kPublicIP2 = "11.8.0.1";  // the second router's
  // The router's port-forwarding rules (those miniupnpd made).
  std::string Forwards() const {
    return Capture("ip netns exec " + Router() +
                   " nft list chain inet velklab prerouting_miniupnpd 2>&1");
  }
  std::string GatewayLog() const { return Capture("cat " + dir_ + "/miniupnpd.log"); }

 private:
  static std::string Script() { return std::string(VELK_SOURCE_DIR) + "/test/natlab/natlab.sh"; }
  std::string tag_, dir_;
  bool ok_ = false;
};

}  // namespace velktest
