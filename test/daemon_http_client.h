// A small blocking HTTP/1.1 client for the daemon tests and benchmarks: requests are sent as
// raw text, so unclean paths reach the server exactly as written.
#pragma once

#include <map>
#include <string>

namespace velk::testsupport {

struct HTTPReply {
  int status = 0;                              // 0 when the exchange failed
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One request on a new connection ("Connection: close" is added).
HTTPReply HTTPDo(int port, const std::string& method, const std::string& target,
                 const std::string& token = "", const std::string& body = "");

// A kept-alive connection for many requests.
class HTTPConn {
 public:
  explicit HTTPConn(int port);
  ~HTTPConn();
  bool ok() const { return fd_ >= 0; }
  HTTPReply Do(const std::string& raw_request);

 private:
  int fd_ = -1;
  std::string buf_;
};

// Sends all of s; false when the connection failed first.
bool SendAll(int fd, const std::string& s);

// A connected socket to 127.0.0.1:port (reads time out after 30 s, scaled), -1 when refused.
int ConnectLoopback(int port);

// A port free for TCP and UDP, reserved against other test processes until this one ends.
int FreePort();
// Waits until something accepts on the port; false after timeout_ms (scaled).
bool WaitForPort(int port, int timeout_ms);

}  // namespace velk::testsupport
