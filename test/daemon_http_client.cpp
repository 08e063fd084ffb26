#include "test/daemon_http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one response from fd into r, keeping bytes past it in buf.
bool readReply(int fd, std::string& buf, HTTPReply& r, bool head) {
  auto fill = [&] {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head_text = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  if (status_line.size() < 12) return false;
  r.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  size_t len = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end())
    len = std::stoul(it->second);
  if (head) len = 0;
  while (buf.size() < len) {
    if (!fill()) return false;
  }
  r.body = buf.substr(0, len);
  buf.erase(0, len);
  return true;
}

}  // namespace

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{.tv_sec = ScaledSeconds(30), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

HTTPReply HTTPDo(int port, const std::string& method, const std::string& target,
                 const std::string& token, const std::string& body) {
  HTTPReply r;
  int fd = ConnectLoopback(port);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: " + token + "\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string buf;
  if (!SendAll(fd, req) || !readReply(fd, buf, r, method == "HEAD"))
    r.status = r.status ? r.status : 0;
  ::close(fd);
  return r;
}

HTTPConn::HTTPConn(int port) : fd_(ConnectLoopback(port)) {}
HTTPConn::~HTTPConn() {
  if (fd_ >= 0) ::close(fd_);
}

HTTPReply HTTPConn::Do(const std::string& raw) {
  HTTPReply r;
  if (fd_ < 0 || !SendAll(fd_, raw) || !readReply(fd_, buf_, r, false)) r.status = 0;
  return r;
}

namespace {

bool bindable(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Ports come from below the kernel's ephemeral range, so no outgoing connection can take one
// between this pick and the daemon's bind, and each is held by a lock file for the life of
// this process, so tests running side by side never pick the same one.
int FreePort() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const std::string dir = "/tmp/velk-test-ports";
  ::mkdir(dir.c_str(), 0777);
  constexpr int kLow = 15000, kHigh = 32000;
  for (int attempt = 0; attempt < 2000; attempt++) {
    const int port = kLow + static_cast<int>(rng() % (kHigh - kLow));
    const std::string path = dir + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (!bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port)) {
      ::close(fd);
      continue;
    }
    return port;  // fd stays open: the lock goes when this process ends
  }
  throw std::runtime_error("no free test port between 15000 and 32000");
}

bool WaitForPort(int port, int timeout_ms) {
  return WaitUntil(
      [&] {
        int fd = ConnectLoopback(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
}

}  // namespace velk::testsupport
