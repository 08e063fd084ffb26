#include "internal/overlay/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/error.h"

namespace velk::overlay {
namespace {

using Clock = std::chrono::steady_clock;

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; name them as IPv4.
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

// A socket with a deadline, waited on with poll so that Close (shutdown) wakes a waiter.
class socketStream : public LinkStream {
 public:
  explicit socketStream(int fd) : fd_(fd), remote_(peerName(fd)) {}
  ~socketStream() override { ::close(fd_); }

  size_t Read(void* buf, size_t n) override {
    for (;;) {
      if (closed_) throw Error("use of closed network connection");
      Wait(POLLIN);
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) {
        if (r == 0 && closed_) throw Error("use of closed network connection");
        return static_cast<size_t>(r);
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      throw Error(fmt::format("read: {}", std::strerror(errno)));
    }
  }
  void Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      if (closed_) throw Error("use of closed network connection");
      Wait(POLLOUT);
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw Error(fmt::format("write: {}", std::strerror(errno)));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  void SetDeadline(std::optional<std::chrono::milliseconds> d) override {
    std::lock_guard lock(mu_);
    deadline_ = d ? std::optional<Clock::time_point>(Clock::now() + *d) : std::nullopt;
  }
  std::string RemoteAddr() const override { return remote_; }

  // Waits until the socket is ready or the deadline passes.
  void Wait(short events) {
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (deadline_) {
          auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
          if (left.count() <= 0) throw Error("i/o timeout");
          timeout = static_cast<int>(left.count());
        }
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) return;
      if (r == 0) continue;  // the loop checks the deadline again
      if (errno != EINTR) throw Error(fmt::format("poll: {}", std::strerror(errno)));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;
};

std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// TLS over a socket. OpenSSL objects are not safe for a reader and a writer at once, so one
// lock serialises them; the socket is non-blocking and waited on outside the lock.
class tlsStream : public LinkStream {
 public:
  tlsStream(int fd, const std::string& sni) : sock_(fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    static SSL_CTX* ctx = [] {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      return c;
    }();
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, sni.c_str());
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    sock_.SetDeadline(std::chrono::milliseconds(10000));
    for (;;) {
      int r;
      {
        std::lock_guard lock(mu_);
        r = SSL_connect(ssl_);
        if (r == 1) break;
        r = SSL_get_error(ssl_, r);
      }
      if (r == SSL_ERROR_WANT_READ) {
        sock_.Wait(POLLIN);
      } else if (r == SSL_ERROR_WANT_WRITE) {
        sock_.Wait(POLLOUT);
      } else {
        std::string e = sslError();
        SSL_free(ssl_);
        ssl_ = nullptr;
        throw Error("tls handshake: " + e);
      }
    }
    sock_.SetDeadline(std::nullopt);
  }
  ~tlsStream() override {
    if (ssl_) SSL_free(ssl_);
  }
  size_t Read(void* buf, size_t n) override {
    for (;;) {
      if (closed_) throw Error("use of closed network connection");
      int r, err;
      {
        std::lock_guard lock(mu_);
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (r > 0) return static_cast<size_t>(r);
        err = SSL_get_error(ssl_, r);
      }
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ) {
        sock_.Wait(POLLIN);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        sock_.Wait(POLLOUT);
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return 0;
      } else {
        throw Error("tls read: " + sslError());
      }
    }
  }
  void Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      if (closed_) throw Error("use of closed network connection");
      int r, err;
      {
        std::lock_guard lock(mu_);
        r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (r > 0) {
          p += r;
          n -= static_cast<size_t>(r);
          continue;
        }
        err = SSL_get_error(ssl_, r);
      }
      if (err == SSL_ERROR_WANT_READ) {
        sock_.Wait(POLLIN);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        sock_.Wait(POLLOUT);
      } else {
        throw Error("tls write: " + sslError());
      }
    }
  }
  void Close() override {
    closed_ = true;
    sock_.Close();
  }
  void SetDeadline(std::optional<std::chrono::milliseconds> d) override { sock_.SetDeadline(d); }
  std::string RemoteAddr() const override { return sock_.RemoteAddr(); }

 private:
  socketStream sock_;
  SSL* ssl_ = nullptr;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<LinkStream> NewSocketStream(int fd) { return std::make_unique<socketStream>(fd); }

std::unique_ptr<LinkStream> NewTLSClientStream(int fd, const std::string& server_name) {
  return std::make_unique<tlsStream>(fd, server_name);
}

}  // namespace velk::overlay
