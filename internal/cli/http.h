// Plain HTTP/1.1 exchanges with the local daemon on the loopback address, and the TCP probe
// that tells whether anything listens on a port. This is the only place of the command line that
// speaks HTTP on the wire (over POSIX sockets: the command line links no HTTP library, so that
// it starts fast); everything above it works with these small value types.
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
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};
  bool HasBody = false;  // false: no body and no Content-Length for GET/DELETE
};

struct HTTPResponse {
  int Status = 0;
  std::string Body;
};

// One exchange with 127.0.0.1:port under one overall deadline (connect, send, read the whole
// answer). The request carries Host "127.0.0.1:<port>", User-Agent "velk-cli" and
// "Connection: close", then req.Headers (each replacing an earlier header of its name), then a
// Content-Length when it has a body. The answer's body may come with a Content-Length, chunked
// or up to the end of the connection, and holds at most 512 MiB.
// Throws velk::Error on any failure: the system's text for a socket error ("Connection
// refused"), "timeout awaiting response", "end of stream" (closed before answering), "partial
// message" (closed mid-answer), "body limit exceeded", "header limit exceeded", or "bad ..." for
// an answer that is not HTTP/1.x. A received answer is never an error here, whatever its status.
HTTPResponse HTTPDo(int port, const HTTPRequest& req, std::chrono::milliseconds timeout);

// True when a TCP connection to 127.0.0.1:port is accepted within the time-out; the
// connection is closed at once.
bool ProbePort(int port, std::chrono::milliseconds timeout) noexcept;

}  // namespace velk::cli
