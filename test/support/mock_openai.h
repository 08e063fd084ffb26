// Test support: a mock of an OpenAI-compatible model server (and of the other routes that local
// agent runtimes answer) on 127.0.0.1, on a chosen port or a free one. Each path answers with a
// fixed JSON reply, a status, an empty 200, or a stream that sends one byte and then hangs until
// the client goes away or the mock ends. Every request read is logged.
//
// Blocking POSIX sockets, one thread per connection (keep-alive included); the destructor
// closes every connection, hanging ones too, and joins all threads. Safe for concurrent use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velk::testsupport {

class MockOpenAI {
 public:
  enum class Mode { kJSON, kOneByteThenHang, kEmpty200 };
  struct Answer {
    Mode mode = Mode::kJSON;
    int status = 200;
    std::string body = "{}";
  };
  struct Logged {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      }
      return "";
    }
  };

  // port 0: a free one. Throws std::runtime_error when it cannot listen.
  explicit MockOpenAI(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) {
      close(fd_);
      throw std::runtime_error("mock: cannot listen on port " + std::to_string(port));
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~MockOpenAI() {
    stop_.store(true);
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  MockOpenAI(const MockOpenAI&) = delete;
  MockOpenAI& operator=(const MockOpenAI&) = delete;

  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Logged> Requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int Hanging() const { return hanging_.load(); }

 private:
  void acceptLoop() {
    while (!stop_.load()) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_.load()) return;
        continue;
      }
      std::lock_guard lock(mu_);
      open_.insert(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool sendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int c) {
    std::string buf;
    char tmp[8192];
    while (!stop_.load()) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      Logged req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      req.method = first.substr(0, first.find(' '));
      req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      size_t length = 0;
      size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
      while (at < head.size()) {
        size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(at, e - at);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string k = h.substr(0, colon), v = h.substr(colon + 1);
          while (!v.empty() && v[0] == ' ') v.erase(0, 1);
          if (strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stoul(v);
          req.headers.emplace_back(k, v);
        }
        at = e + 2;
      }
      while (buf.size() < length) {
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      std::string path = req.target.substr(0, req.target.find('?'));
      Answer a{.status = 404, .body = "not found"};
      {
        std::lock_guard lock(mu_);
        log_.push_back(req);
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      }
      if (a.mode == Mode::kOneByteThenHang) {
        if (!sendAll(c,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n1\r\nd\r\n")) {
          return finish(c);
        }
        hanging_++;
        // Until the client leaves or the mock ends.
        while (!stop_.load()) {
          pollfd p{.fd = c, .events = POLLIN, .revents = 0};
          if (poll(&p, 1, 100) > 0 && recv(c, tmp, sizeof tmp, 0) <= 0) break;
        }
        hanging_--;
        return finish(c);
      }
      std::string body = a.mode == Mode::kEmpty200 ? "" : a.body;
      int status = a.mode == Mode::kEmpty200 ? 200 : a.status;
      if (!sendAll(c, "HTTP/1.1 " + std::to_string(status) +
                          " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body)) {
        return finish(c);
      }
    }
    finish(c);
  }

  void finish(int c) {
    std::lock_guard lock(mu_);
    open_.erase(c);
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hanging_{0};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Logged> log_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velk::testsupport
