// Package mcp: the Model Context Protocol tool server of `velk mcp`. It reads JSON-RPC 2.0
// requests, one per line, answers one line each, and serves its tools by calling the daemon's
// local HTTP API with the agent's scoped token. It keeps no state of the node.
//
// A Server serves one input stream on one thread: requests are handled strictly in order, so
// answers leave in the order of the requests. Nothing but protocol lines is written to the
// output; problems of the server itself go to standard error.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/http.h"

namespace velk::mcp {

class Server;

struct Tool {
  std::string Name;
  std::string Description;
  nlohmann::json InputSchema;
  // Takes the call's arguments (an empty object when absent or not an object); returns the
  // text of the result or throws velk::Error, whose message the caller sees with isError.
  std::function<std::string(Server&, const nlohmann::json& args)> Handler;
};

// Longest request line; a longer one is answered with a parse error and skipped.
inline constexpr size_t kMaxLine = 1 << 20;
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

class Server {
 public:
  // One HTTP exchange with the daemon; replaceable for tests.
  using Transport = std::function<cli::HTTPResponse(const cli::HTTPRequest&)>;

  // The daemon at 127.0.0.1:port with the token, through the real HTTP client (30 s per call)
  // unless a transport is given.
  Server(int port, std::string token, Transport transport = {});

  // Serves the descriptor in_fd until its end, answering on out_fd. Throws velk::Error only on
  // a read failure; write failures are ignored.
  void Run(int in_fd, int out_fd);
  // One request line: the answer line (with its line feed), or empty when none is due.
  std::string HandleLine(std::string_view line);

  // The daemon's body for a status below 400; throws "daemon unreachable: ..." or
  // "HTTP <status>: <body>".
  std::string apiGet(const std::string& path);
  std::string apiPost(const std::string& path, const nlohmann::json& body);
  // The status of one exchange, whatever it is; throws "daemon unreachable: ...".
  int apiStatus(const std::string& method, const std::string& path);

  const std::vector<Tool>& Tools() const { return tools_; }
  const std::string& BaseURL() const { return baseURL_; }

 private:
  std::string dispatch(const nlohmann::json& req, const std::string& id);
  std::string handleToolsCall(const nlohmann::json* params, const std::string& id);
  std::string call(cli::HTTPRequest req);

  std::string baseURL_;
  std::string apiToken_;
  Transport transport_;
  std::vector<Tool> tools_;
};

// The token the tool server acts with: the file named by VELK_MCP_TOKEN_FILE, else
// VELMORA_API_TOKEN, else the data folder's agent_token (a scoped token). The node's root token
// is never picked up on its own. Empty when none is found.
std::string loadMCPAPIToken();

// Request lines of a descriptor: a line feed ends a line (a carriage return before it is
// dropped), the last line may lack one. A line of kMaxLine bytes or more is not kept: it is
// reported as too long and skipped to its end, so memory stays bounded whatever comes in.
class LineReader {
 public:
  enum Status { kLine, kTooLong, kEnd };
  explicit LineReader(int fd, size_t max = kMaxLine) : fd_(fd), max_(max) {}
  // Throws velk::Error on a read failure.
  Status Next(std::string& line);

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// `velk mcp`: serves standard input and output against the daemon on port until the input
// ends. A read failure prints "mcp: <error>" on standard error and exits with status 1.
void Serve(int port);

// The tool table, in listing order.
std::vector<Tool> registerTools();

// The answer lines, exposed for tests: id is the JSON text of the request's id, or empty when
// the request had none.
std::string writeResult(const std::string& id, const std::string& result);
std::string writeError(const std::string& id, int code, const std::string& message);

}  // namespace velk::mcp
