#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/cli/render.h"
#include "internal/config/config.h"
#include "internal/mcp/mcp.h"

namespace velk::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kHTTPTimeout = std::chrono::seconds(30);

// Finds the raw text of a top-level "id" that is a floating-point number, so that it is echoed
// exactly as the client wrote it (1e400, 0.1000000000000000055511 ...).
struct rawIDFinder : nlohmann::json_sax<json> {
  int depth = 0;
  bool at_id = false;
  std::string raw;

  bool value() {
    at_id = false;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& s) override {
    if (at_id) raw = s;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    at_id = false;
    depth++;
    return true;
  }
  bool key(string_t& k) override {
    at_id = depth == 1 && k == "id";
    return true;
  }
  bool end_object() override {
    depth--;
    return true;
  }
  bool start_array(std::size_t) override {
    at_id = false;
    depth++;
    return true;
  }
  bool end_array() override {
    depth--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// The id member as JSON text; empty when the request has none (a notification).
std::string idText(std::string_view line, const json& req) {
  auto it = req.find("id");
  if (it == req.end()) return "";
  if (it->is_number_float()) {
    rawIDFinder f;
    json::sax_parse(line, &f);
    if (!f.raw.empty()) return f.raw;
  }
  return it->dump();
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; nothing to tell it
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string trimSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t a = 0;
  while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  return s.substr(a);
}

}  // namespace

std::string writeResult(const std::string& id, const std::string& result) {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) out += R"("id":)" + id + ",";
  return out + R"("result":)" + result + "}\n";
}

std::string writeError(const std::string& id, int code, const std::string& message) {
  // A request whose id could not be read is answered with a null id, as JSON-RPC asks.
  std::string out = R"({"jsonrpc":"2.0","id":)" + (id.empty() ? std::string("null") : id);
  ordered_json err = {{"code", code}, {"message", message}};
  return out + R"(,"error":)" + err.dump(-1, ' ', false, json::error_handler_t::replace) + "}\n";
}

std::string loadMCPAPIToken() {
  if (const char* f = std::getenv("VELK_MCP_TOKEN_FILE"); f && *f) {
    if (auto t = fs::ReadFile(f)) return trimSpace(*t);
    return "";
  }
  if (const char* env = std::getenv("VELMORA_API_TOKEN"); env && *env) return env;
  if (auto t = fs::ReadFile(fs::Join(config::DataDir(), "agent_token"))) return trimSpace(*t);
  return "";
}

LineReader::Status LineReader::Next(std::string& line) {
  line.clear();
  bool too_long = false;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    size_t end = nl == std::string::npos ? buf_.size() : nl;
    if (!too_long) line.append(buf_, pos_, end - pos_);
    if (line.size() >= max_) {
      too_long = true;
      line.clear();
    }
    if (nl != std::string::npos) {
      pos_ = nl + 1;
      break;
    }
    buf_.clear();
    pos_ = 0;
    if (eof_) {
      if (too_long) return kTooLong;
      if (line.empty()) return kEnd;
      break;
    }
    buf_.resize(64 << 10);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw Errorf("read standard input: {}", std::strerror(errno));
    buf_.resize(static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
  if (too_long) return kTooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return kLine;
}

Server::Server(int port, std::string token, Transport transport)
    : baseURL_("http://127.0.0.1:" + std::to_string(port)),
      apiToken_(std::move(token)),
      transport_(std::move(transport)),
      tools_(registerTools()) {
  if (!transport_) {
    transport_ = [port](const cli::HTTPRequest& r) { return cli::HTTPDo(port, r, kHTTPTimeout); };
  }
}

void Server::Run(int in_fd, int out_fd) {
  LineReader reader(in_fd);
  std::string line;
  for (;;) {
    auto st = reader.Next(line);
    if (st == LineReader::kEnd) return;
    if (st == LineReader::kTooLong) {
      writeAll(out_fd, writeError("", -32700, "Parse error: line too long"));
      continue;
    }
    writeAll(out_fd, HandleLine(line));
  }
}

void Serve(int port) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that went away is an ordinary end
  cli::FlushStdoutANSI();      // protocol lines go out exactly as written
  Server s(port, loadMCPAPIToken());
  try {
    s.Run(STDIN_FILENO, STDOUT_FILENO);
  } catch (const std::exception& e) {
    cli::Err(std::string("mcp: ") + e.what() + "\n");
    cli::Exit(1);
  }
}

std::string Server::HandleLine(std::string_view line) {
  if (line.empty()) return "";
  json req = velk::ParseJSONOrDiscard(line);
  auto text_or_absent = [&](const char* k) {
    auto it = req.find(k);
    return it == req.end() || it->is_string();
  };
  if (req.is_discarded() || !req.is_object() || !text_or_absent("method") ||
      !text_or_absent("jsonrpc")) {
    return writeError("", -32700, "Parse error");
  }
  std::string id = idText(line, req);
  std::string answer = dispatch(req, id);
  // A message without an id is a notification: it is never answered.
  return id.empty() ? "" : answer;
}

std::string Server::dispatch(const json& req, const std::string& id) {
  std::string method = req.value("method", "");
  if (method == "initialize") {
    json r = {{"capabilities", {{"tools", json::object()}}},
              {"protocolVersion", kProtocolVersion},
              {"serverInfo", {{"name", "velk-mcp"}, {"version", "1.1.0"}}}};
    return writeResult(id, r.dump());
  }
  if (method == "ping") return writeResult(id, "{}");
  if (method == "tools/list") {
    ordered_json list = ordered_json::array();
    for (const auto& t : tools_) {
      list.push_back({{"name", t.Name},
                      {"description", t.Description},
                      {"inputSchema", ordered_json::parse(t.InputSchema.dump())}});
    }
    return writeResult(id, ordered_json{{"tools", list}}.dump());
  }
  if (method == "tools/call") {
    auto it = req.find("params");
    return handleToolsCall(it == req.end() ? nullptr : &*it, id);
  }
  if (method == "initialized" || method.starts_with("notifications/")) return "";
  return writeError(id, -32601, "Method not found: " + method);
}

std::string Server::handleToolsCall(const json* params, const std::string& id) {
  std::string name;
  json args = json::object();
  if (!params || !(params->is_object() || params->is_null())) {
    return writeError(id, -32602, "Invalid params");
  }
  if (params->is_object()) {
    auto n = params->find("name");
    if (n != params->end() && !n->is_string() && !n->is_null()) {
      return writeError(id, -32602, "Invalid params");
    }
    if (n != params->end() && n->is_string()) name = n->get<std::string>();
    auto a = params->find("arguments");
    if (a != params->end() && a->is_object()) args = *a;
  }
  const Tool* tool = nullptr;
  for (const auto& t : tools_) {
    if (t.Name == name) {
      tool = &t;
      break;
    }
  }
  if (!tool) return writeError(id, -32602, "Unknown tool: " + name);
  std::string text;
  bool failed = false;
  try {
    text = tool->Handler(*this, args);
  } catch (const std::exception& e) {
    text = e.what();
    failed = true;
  }
  json r = {{"content", json::array({{{"text", text}, {"type", "text"}}})}, {"isError", failed}};
  return writeResult(id, r.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string Server::call(cli::HTTPRequest req) {
  if (!apiToken_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + apiToken_);
  cli::HTTPResponse res;
  try {
    res = transport_(req);
  } catch (const std::exception& e) {
    throw Error::Wrap("daemon unreachable", e);
  }
  if (res.Status >= 400) throw Errorf("HTTP {}: {}", res.Status, res.Body);
  return res.Body;
}

int Server::apiStatus(const std::string& method, const std::string& path) {
  cli::HTTPRequest req{.Method = method, .Target = path};
  if (!apiToken_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + apiToken_);
  try {
    return transport_(req).Status;
  } catch (const std::exception& e) {
    throw Error::Wrap("daemon unreachable", e);
  }
}

std::string Server::apiGet(const std::string& path) {
  return call({.Method = "GET", .Target = path});
}

std::string Server::apiPost(const std::string& path, const json& body) {
  return call({.Method = "POST",
               .Target = path,
               .Headers = {{"Content-Type", "application/json"}},
               .Body = body.dump(-1, ' ', false, json::error_handler_t::replace),
               .HasBody = true});
}

}  // namespace velk::mcp
