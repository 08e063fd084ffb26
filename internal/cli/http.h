// Plain HTTP/1.1 exchanges with the local daemon on the loopback address, and the TCP probe
// that tells whether anything listens on a port. This is the only place that sees the HTTP
// library; everything above it works with these small value types.
// Every function is safe for concurrent use; each call opens and closes its own connection.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace velk::cli {

struct HTTPRequest {
  std::string Method = "GET";
  std::string Target;  // path with its query, e.g. "/api/status"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool HasBody = false;  // false: no body and no Content-Length for GET/DELETE
};

struct HTTPResponse {
  int Status = 0;
  std::string Body;
};

// One exchange with 127.0.0.1:port under one overall deadline (connect, send, read the whole
// answer). Throws velk::Error with the transport's text on any failure ("connection refused",
// "timeout"); a received answer is never an error here, whatever its status.
HTTPResponse HTTPDo(int port, const HTTPRequest& req, std::chrono::milliseconds timeout);

// True when a TCP connection to 127.0.0.1:port is accepted within the time-out; the
// connection is closed at once.
bool ProbePort(int port, std::chrono::milliseconds timeout) noexcept;

}  // namespace velk::cli
