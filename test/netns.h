// Test support for daemons in network namespaces of their own: a named namespace that a test
// thread joins while it starts or asks a daemon there, one plain HTTP request to an address of
// the current namespace (the overlay API, reached over the TUN device), and polling (WaitUntil
// of test/support/time_scale.h).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/strings.h"
#include "test/daemon_http_client.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline bool CanTUN() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::geteuid() == 0;
}

// A named network namespace, joined by the calling thread while In runs.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = Sh("ip netns add " + name_) == 0;
    fd_ = ok_ ? ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC) : -1;
  }
  ~Netns() {
    if (fd_ >= 0) ::close(fd_);
    if (ok_) Sh("ip netns del " + name_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  template <class F>
  auto In(F f) {
    int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ::setns(fd_, CLONE_NEWNET);
    struct Back {
      int fd;
      ~Back() {
        ::setns(fd, CLONE_NEWNET);
        ::close(fd);
      }
    } back{home};
    return f();
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

// One request to [addr]:port from the current namespace; status 0 when it could not be sent.
inline HTTPReply OverlayHTTP(const std::string& addr, int port, const std::string& method,
                             const std::string& path, const std::string& auth = "") {
  HTTPReply r;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: [" + addr +
                    "]:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  req += "Content-Length: 0\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, n);
  ::close(fd);
  if (raw.size() < 12) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    if (auto c = line.find(':'); c != std::string::npos)
      r.headers[ToLower(line.substr(0, c))] = std::string(TrimSpace(line.substr(c + 1)));
    pos = next;
  }
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return r;
}

}  // namespace velk::testsupport
