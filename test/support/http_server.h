// Test support: a small HTTP/1.1 server on 127.0.0.1, plain or over TLS, that answers each path
// with a fixed reply (status, headers, body; optionally late, never, as a redirect, chunked, as
// raw bytes or as a hang-up) and logs every request it read, so that tests of outbound HTTP clients
// have a real counterpart on loopback. TestPKI makes the certificates for it with the openssl
// command.
//
// Plain OpenSSL over blocking POSIX sockets: one thread accepts, one thread serves each
// connection (keep-alive included). The destructor closes every connection, stalled ones too,
// and joins all threads. Every public method is safe for concurrent use. Failures to start throw
// std::runtime_error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test/support/process.h"

namespace velk::testsupport {

// A test CA and a server certificate for localhost and 127.0.0.1 signed by it, in a temporary
// folder that goes with the object.
struct TestPKI {
  TempDir dir{"velk-test-pki"};
  std::string ca, key, cert;  // PEM files
  TestPKI();
  // Another certificate of the same CA, for the subjectAltName given ("DNS:other.invalid").
  std::pair<std::string, std::string> Issue(const std::string& name, const std::string& san);
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int Status = 200;
  HeaderList Headers{};
  std::string Body{};
  std::string RedirectTo{};            // sends Location with this, and 302 unless Status is a 3xx
  std::chrono::milliseconds Delay{0};  // waits this long before answering
  bool Stall = false;                  // reads the request, then never answers
  bool Hangup = false;                 // reads the request, then closes without a word
  bool Chunked = false;                // the body chunked instead of with a Content-Length
  std::string Raw{};  // when set, the whole answer byte for byte, then the connection closes
};

struct LoggedRequest {
  std::string Method{}, Target{};
  HeaderList Headers{};
  std::string Body{};
  // The first value of the header, the name compared without case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct ServerTLS {
  std::string CertFile, KeyFile;  // both empty: plain HTTP
};

class HTTPServer {
 public:
  // Answers a target from replies by its whole text, else by its path without the query, else
  // with 404 "not found".
  explicit HTTPServer(std::map<std::string, Reply> replies, ServerTLS tls = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Adds or replaces the reply to target, for requests read from now on.
  void SetReply(const std::string& target, Reply reply);

  int Port() const { return port_; }
  // "https://localhost:<port><path>" (http:// for a plain server).
  std::string URL(std::string_view path, std::string_view host = "localhost") const;
  std::vector<LoggedRequest> Requests() const;
  int RequestCount() const;
  int ConnectionCount() const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool waitStopped(std::chrono::milliseconds d);

  std::map<std::string, Reply> replies_;
  bool tls_enabled_ = false;
  std::shared_ptr<void> ctx_;  // SSL_CTX, freed with the server
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::vector<LoggedRequest> log_;
  std::set<int> open_fds_;
  int connections_ = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // joined when done, so that many connections leave no threads
  std::thread acceptor_;
};

}  // namespace velk::testsupport
