#include "test/support/http_server.h"
#include "internal/base/strings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace velk::testsupport {
namespace {

constexpr size_t kMaxHead = 1 << 20;

void RunOpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  auto r = RunProcess(args);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[1] + ": " + r.err);
}

std::string Find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::string Reason(int status) {
  static const std::map<int, std::string> reasons = {{100, "Continue"},
                                                     {200, "OK"},
                                                     {201, "Created"},
                                                     {204, "No Content"},
                                                     {301, "Moved Permanently"},
                                                     {302, "Found"},
                                                     {303, "See Other"},
                                                     {304, "Not Modified"},
                                                     {307, "Temporary Redirect"},
                                                     {308, "Permanent Redirect"},
                                                     {400, "Bad Request"},
                                                     {401, "Unauthorized"},
                                                     {403, "Forbidden"},
                                                     {404, "Not Found"},
                                                     {500, "Internal Server Error"},
                                                     {502, "Bad Gateway"},
                                                     {503, "Service Unavailable"}};
  auto it = reasons.find(status);
  return it == reasons.end() ? "Status" : it->second;
}

// One accepted connection, plain or TLS; reads and writes block.
struct Conn {
  int fd;
  SSL* ssl;
  ssize_t Read(char* p, size_t n) {
    if (ssl) return SSL_read(ssl, p, static_cast<int>(n));
    return ::recv(fd, p, n, 0);
  }
  bool Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                      : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until buf holds at least n bytes.
  bool Fill(std::string& buf, size_t n) {
    char tmp[16384];
    while (buf.size() < n) {
      ssize_t got = Read(tmp, sizeof tmp);
      if (got <= 0) return false;
      buf.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }
};

// One request from c, with bytes past it left in buf; nullopt at the end of the connection or
// on a request this server cannot read.
std::optional<LoggedRequest> ReadRequest(Conn& c, std::string& buf) {
  size_t end;
  char tmp[16384];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return std::nullopt;
    ssize_t got = c.Read(tmp, sizeof tmp);
    if (got <= 0) return std::nullopt;
    buf.append(tmp, static_cast<size_t>(got));
  }
  std::string head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);
  LoggedRequest req;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.Method = first.substr(0, sp1);
  req.Target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t at = line_end + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string line = head.substr(at, next - at);
    at = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = line.find_first_not_of(" \t", colon + 1);
    req.Headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
  }
  if (EqualFoldASCII(req.Header("Expect"), "100-continue") &&
      !c.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return std::nullopt;
  }
  if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
    size_t n = 0;
    auto [end_cl, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec != std::errc() || end_cl != cl.data() + cl.size() || n > (64u << 20))
      return std::nullopt;
    if (!c.Fill(buf, n)) return std::nullopt;
    req.Body = buf.substr(0, n);
    buf.erase(0, n);
  }
  return req;
}

std::string Answer(const Reply& r, bool head) {
  int status = r.Status;
  HeaderList headers = r.Headers;
  if (!r.RedirectTo.empty()) {
    if (status < 300 || status > 399) status = 302;
    headers.emplace_back("Location", r.RedirectTo);
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  bool no_body = status < 200 || status == 204 || status == 304;
  if (r.Chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (head) return out;
    for (size_t at = 0; at < r.Body.size(); at += 65536) {
      std::string piece = r.Body.substr(at, 65536);
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  }
  if (!no_body) out += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
  out += "\r\n";
  if (!head && !no_body) out += r.Body;
  return out;
}

// A write to a connection the client has closed must fail with EPIPE, not end the test process.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

TestPKI::TestPKI() {
  ca = dir.Join("ca.pem");
  RunOpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", dir.Join("ca.key"), "-out", ca, "-days", "2", "-subj",
              "/CN=Velk Test CA"});
  std::tie(key, cert) = Issue("localhost", "DNS:localhost,IP:127.0.0.1");
}

std::pair<std::string, std::string> TestPKI::Issue(const std::string& name,
                                                   const std::string& san) {
  std::string key_file = dir.Join(name + ".key"), cert_file = dir.Join(name + ".pem");
  std::string csr = dir.Join(name + ".csr"), ext = dir.Join(name + ".cnf");
  std::ofstream(ext) << "subjectAltName=" << san << "\n";
  RunOpenSSL({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              key_file, "-out", csr, "-subj", "/CN=" + name});
  RunOpenSSL({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", dir.Join("ca.key"),
              "-CAcreateserial", "-out", cert_file, "-days", "2", "-extfile", ext});
  return {key_file, cert_file};
}

std::string LoggedRequest::Header(std::string_view name) const { return Find(Headers, name); }

HTTPServer::HTTPServer(std::map<std::string, Reply> replies, ServerTLS tls)
    : replies_(std::move(replies)), tls_enabled_(!tls.CertFile.empty()) {
  if (tls_enabled_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ctx_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load " + tls.CertFile);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("test server: listen: " + why);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HTTPServer::~HTTPServer() {
  stop_ = true;
  {
    std::lock_guard lock(mu_);
    stopped_.notify_all();
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listen_fd_);
}

std::string HTTPServer::URL(std::string_view path, std::string_view host) const {
  return std::string(tls_enabled_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

void HTTPServer::SetReply(const std::string& target, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[target] = std::move(reply);
}

std::vector<LoggedRequest> HTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

int HTTPServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(log_.size());
}

int HTTPServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool HTTPServer::waitStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return stopped_.wait_for(lock, d, [this] { return stop_.load(); });
}

void HTTPServer::acceptLoop() {
  BlockSigpipe();
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!stop_ && (errno == EINTR || errno == ECONNABORTED)) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stop_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    connections_++;
    std::erase_if(workers_, [](Worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          *done = true;
                        }),
                        done});
  }
}

void HTTPServer::serve(int fd) {
  BlockSigpipe();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  bool ok = true;
  if (tls_enabled_) {
    ssl.reset(SSL_new(static_cast<SSL_CTX*>(ctx_.get())));
    ok = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
    ERR_clear_error();  // a client that refused our certificate is an expected outcome
  }
  Conn c{fd, ssl.get()};
  std::string buf;
  while (ok && !stop_) {
    auto req = ReadRequest(c, buf);
    if (!req) break;
    Reply r{404, {}, "not found"};
    {
      std::lock_guard lock(mu_);
      auto it = replies_.find(req->Target);
      if (it == replies_.end()) it = replies_.find(req->Target.substr(0, req->Target.find('?')));
      if (it != replies_.end()) r = it->second;
    }
    bool close = EqualFoldASCII(req->Header("Connection"), "close") || !r.Raw.empty();
    bool head = req->Method == "HEAD";
    {
      std::lock_guard lock(mu_);
      log_.push_back(std::move(*req));
    }
    if (r.Stall) {
      waitStopped(std::chrono::hours(1));
      break;
    }
    if (r.Hangup) break;
    if (r.Delay.count() > 0 && waitStopped(r.Delay)) break;
    if (!c.Write(r.Raw.empty() ? Answer(r, head) : r.Raw) || close) break;
  }
  if (ssl && ok) SSL_shutdown(ssl.get());
  ERR_clear_error();
  {
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
  }
  ::close(fd);
}

}  // namespace velk::testsupport
