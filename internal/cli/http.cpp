// HTTPDo over a plain non-blocking socket: every wait is a poll() against the call's one
// deadline, so connect, send and read share it without threads or an event loop. It reads only
// the local daemon's answers, yet treats them as untrusted bytes: every length is bounded and
// checked before use, and anything it cannot read is a velk::Error, never a crash.
#include "internal/cli/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velk::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Answers of the local API are small, but a raw block export may be large.
constexpr std::uint64_t kBodyLimit = 512ull << 20;
constexpr size_t kHeaderLimit = 64 << 10;  // status line and fields together
constexpr size_t kChunkLineLimit = 4096;   // a chunk's size line with its extensions
constexpr size_t kReadSize = 64 << 10;

const char* const kTimeout = "timeout awaiting response";

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready for events; false when the deadline passed first. An error or hang-up
// counts as ready: the call that follows reports it.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) throw Error(std::strerror(errno));
  }
}

// A connected non-blocking socket to 127.0.0.1:port; throws the connect error's text.
Socket Connect(int port, Clock::time_point deadline) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) throw Error(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw Error(std::strerror(errno));
    if (!WaitReady(s.fd(), POLLOUT, deadline)) throw Error(kTimeout);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) throw Error(std::strerror(err));
  }
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool BadFieldText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The request's head in the order the command line has always sent it: Host, User-Agent and
// Connection first, then the caller's headers, each replacing any earlier one of its name, then
// Content-Length.
std::string RequestHead(int port, const HTTPRequest& req) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Host", "127.0.0.1:" + std::to_string(port)},
      {"User-Agent", "velk-cli"},
      {"Connection", "close"}};
  auto set = [&](const std::string& name, const std::string& value) {
    std::erase_if(fields, [&](const auto& f) { return EqualFold(f.first, name); });
    fields.emplace_back(name, value);
  };
  for (const auto& [k, v] : req.Headers) {
    if (k.empty() || BadFieldText(k) || BadFieldText(v) || k.find(':') != std::string::npos) {
      throw Error("invalid header field");
    }
    set(k, v);
  }
  if (req.HasBody && (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" ||
                      req.Method == "OPTIONS")) {
    set("Content-Length", std::to_string(req.Body.size()));
  }
  if (req.Method.empty() || BadFieldText(req.Method) || BadFieldText(req.Target)) {
    throw Error("invalid request line");
  }
  std::string head = req.Method + " " + req.Target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
  return head + "\r\n";
}

void SendAll(int fd, std::string_view head, std::string_view body, Clock::time_point deadline) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error(std::strerror(errno));
      if (!WaitReady(fd, POLLOUT, deadline)) throw Error(kTimeout);
      continue;
    }
    auto sent = static_cast<size_t>(n);
    while (first < 2 && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      first++;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
}

// The answer's bytes as they arrive, with a read position; every read waits under the deadline.
class Input {
 public:
  Input(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Reads more bytes onto the buffer; false at the end of the stream. Consumed bytes are dropped
  // first, so positions relative to the read position stay valid.
  bool More() {
    if (at_ > 0 && (at_ == buf_.size() || at_ >= kReadSize)) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    size_t old = buf_.size();
    for (;;) {
      buf_.resize(old + kReadSize);
      ssize_t n = ::recv(fd_, buf_.data() + old, kReadSize, 0);
      buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        received_ = true;
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error(std::strerror(errno));
      if (!WaitReady(fd_, POLLIN, deadline_)) throw Error(kTimeout);
    }
  }

  // The bytes up to (not including) the next delimiter, which is consumed; more than limit bytes
  // without one fail with too_long.
  std::string_view Until(std::string_view delim, size_t limit, const char* too_long) {
    size_t from = 0;  // where to search next, from the read position
    for (;;) {
      size_t found = buf_.find(delim, at_ + from);
      if (found != std::string::npos && found - at_ <= limit) {
        std::string_view out(buf_.data() + at_, found - at_);
        at_ = found + delim.size();
        return out;
      }
      size_t pending = buf_.size() - at_;
      if (found != std::string::npos || pending > limit + delim.size() - 1) throw Error(too_long);
      from = pending >= delim.size() ? pending - delim.size() + 1 : 0;
      if (!More()) throw Error(received_ ? "partial message" : "end of stream");
    }
  }

  // Moves exactly n bytes onto out.
  void Take(std::uint64_t n, std::string& out) {
    while (n > 0) {
      if (at_ == buf_.size() && !More()) throw Error("partial message");
      size_t k = static_cast<size_t>(std::min<std::uint64_t>(n, buf_.size() - at_));
      out.append(buf_, at_, k);
      at_ += k;
      n -= k;
    }
  }

  // Moves everything up to the end of the stream onto out, at most limit bytes in all.
  void TakeAll(std::string& out, std::uint64_t limit) {
    do {
      if (out.size() + (buf_.size() - at_) > limit) throw Error("body limit exceeded");
      out.append(buf_, at_);
      at_ = buf_.size();
    } while (More());
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
  size_t at_ = 0;
  bool received_ = false;
};

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A decimal of at most 18 digits (no sign, no spaces), else nullopt.
std::optional<std::uint64_t> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Head {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// The status line and fields of one answer.
Head ReadHead(Input& in) {
  std::string_view line = in.Until("\r\n", kHeaderLimit, "header limit exceeded");
  if (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) throw Error("bad version");
  auto code = line.size() < 12 ? std::nullopt : Decimal(line.substr(9, 3));
  if (!code || *code < 100 || (line.size() > 12 && line[12] != ' ')) throw Error("bad status");
  Head h;
  h.status = static_cast<int>(*code);
  size_t total = line.size();
  for (;;) {
    std::string_view field = in.Until("\r\n", kHeaderLimit, "header limit exceeded");
    total += field.size() + 2;
    if (total > kHeaderLimit) throw Error("header limit exceeded");
    if (field.empty()) return h;
    size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) throw Error("bad field");
    std::string_view name = field.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) throw Error("bad field");
    }
    std::string_view value = TrimOWS(field.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) throw Error("bad value");
    }
    if (EqualFold(name, "Content-Length")) {
      auto n = Decimal(value);
      if (!n || (h.content_length && *h.content_length != *n)) throw Error("bad Content-Length");
      h.content_length = n;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      size_t comma = value.rfind(',');
      std::string_view last =
          TrimOWS(comma == std::string_view::npos ? value : value.substr(comma + 1));
      if (!EqualFold(last, "chunked")) throw Error("bad transfer encoding");
      h.chunked = true;
    }
  }
}

void ReadChunked(Input& in, std::string& body) {
  for (;;) {
    std::string_view line = in.Until("\r\n", kChunkLineLimit, "bad chunk");
    std::string_view size = TrimOWS(line.substr(0, line.find(';')));
    if (size.empty() || size.size() > 15) throw Error("bad chunk");
    std::uint64_t n = 0;
    for (char c : size) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) throw Error("bad chunk");
      n = n * 16 + static_cast<std::uint64_t>(d);
    }
    if (n == 0) break;
    if (n > kBodyLimit - body.size()) throw Error("body limit exceeded");
    in.Take(n, body);
    if (!in.Until("\r\n", 0, "bad chunk").empty()) throw Error("bad chunk");
  }
  // Trailer fields, read and dropped, up to the empty line.
  size_t total = 0;
  for (;;) {
    std::string_view trailer = in.Until("\r\n", kHeaderLimit, "header limit exceeded");
    total += trailer.size() + 2;
    if (total > kHeaderLimit) throw Error("header limit exceeded");
    if (trailer.empty()) return;
  }
}

HTTPResponse ReadResponse(Input& in, bool head_request) {
  Head h = ReadHead(in);
  while (h.status < 200) h = ReadHead(in);  // interim answers (100 Continue) carry no body
  HTTPResponse res;
  res.Status = h.status;
  if (head_request || h.status == 204 || h.status == 304) return res;
  if (h.chunked) {
    ReadChunked(in, res.Body);
  } else if (h.content_length) {
    if (*h.content_length > kBodyLimit) throw Error("body limit exceeded");
    in.Take(*h.content_length, res.Body);
  } else {
    in.TakeAll(res.Body, kBodyLimit);
  }
  return res;
}

}  // namespace

HTTPResponse HTTPDo(int port, const HTTPRequest& req, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;  // one deadline for connect, write and read together
  std::string head = RequestHead(port, req);
  Socket s = Connect(port, deadline);
  SendAll(s.fd(), head, req.HasBody ? std::string_view(req.Body) : std::string_view(), deadline);
  Input in(s.fd(), deadline);
  HTTPResponse res = ReadResponse(in, req.Method == "HEAD");
  ::shutdown(s.fd(), SHUT_RDWR);
  return res;
}

bool ProbePort(int port, std::chrono::milliseconds timeout) noexcept {
  try {
    Connect(port, Clock::now() + timeout);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velk::cli
