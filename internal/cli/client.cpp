#include "internal/cli/client.h"

#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/http.h"
#include "internal/cli/portcheck.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

constexpr std::chrono::milliseconds kSvcCallTimeout{40000};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The trimmed content of a token file, or empty when it is missing, unreadable or blank.
std::string ReadTokenFile(const std::string& path) {
  try {
    auto data = fs::ReadFile(path);
    if (!data) return "";
    return std::string(TrimSpace(*data));
  } catch (...) {
    return "";
  }
}

// A folder anyone may write to can hold a planted token file: never take a token from one.
bool FolderIsSafe(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (st.st_mode & S_IWOTH) return false;
  return true;
}

// Token of an installation folder: api_token, then agent_token.
std::string FolderToken(const std::string& folder) {
  for (const char* name : {"api_token", "agent_token"}) {
    auto t = ReadTokenFile(fs::Join(folder, name));
    if (!t.empty()) return t;
  }
  return "";
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string PercentEscape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c) ||
        (!query && std::string_view("$&+,:;=@").find(c) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reads a string member the way a typed decoder would: absent is empty, a value of another
// type makes the whole record undecodable.
bool StringMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return PercentEscape(s, true); }
std::string PathEscape(std::string_view s) { return PercentEscape(s, false); }

TokenSource discoverAPIToken() {
  TokenSource src;
  auto env = Getenv("VELMORA_API_TOKEN");
  std::string data_dir = config::DataDir();
  if (!env.empty()) {
    src.Token = env;
    src.FromEnvironment = true;
    src.ExpectedDID = readDIDOf(data_dir);
    return src;
  }
  if (auto t = FolderToken(data_dir); !t.empty()) {
    src.Token = t;
    src.Folder = data_dir;
    src.ExpectedDID = readDIDOf(data_dir);
    return src;
  }
  struct stat st {};
  if (::stat(fs::Join(data_dir, "velk/identity.json").c_str(), &st) == 0) return src;

  auto home = Getenv("HOME");
  if (!home.empty()) {
    auto other = fs::Join(home, ".velk");
    if (other != data_dir && FolderIsSafe(other)) {
      if (auto t = FolderToken(other); !t.empty()) {
        src.Token = t;
        src.Folder = other;
        src.ExpectedDID = readDIDOf(other);
        return src;
      }
    }
  }
  // A provisioned system token; /tmp (world-writable) is never consulted.
  for (const char* path : {"/run/velk/agent_token", "/tmp/velk-agent-token"}) {
    auto folder = fs::Dir(path);
    if (!FolderIsSafe(folder)) continue;
    if (auto t = ReadTokenFile(path); !t.empty()) {
      src.Token = t;
      src.Folder = folder;
      return src;
    }
  }
  return src;
}

std::string loadAPIToken() { return discoverAPIToken().Token; }

config::Config loadConfig() {
  try {
    return config::Load();
  } catch (...) {
    return config::Config{};
  }
}

Client NewClient(int api_port) {
  Client c;
  c.port_ = api_port;
  c.BaseURL = "http://127.0.0.1:" + std::to_string(api_port);
  c.APIToken = loadAPIToken();
  return c;
}

void Client::RefreshToken() { APIToken = loadAPIToken(); }

std::pair<std::string, std::string> translateANSError(std::string_view code,
                                                      std::string_view error_text,
                                                      std::string_view detail,
                                                      std::string_view name) {
  if (code.size() == 8) {
    if (code == "ANS-1010") {
      std::string_view bare = name;
      if (bare.substr(0, 8) == "agent://") bare.remove_prefix(8);
      return {"Name " + Quote(bare) +
                  " is too short: the name segment needs at least 5 characters (or is \"ink\").",
              "velk register --confirm <longer-name>"};
    }
    if (code == "ANS-1011") {
      return {"Name " + Quote(name) + " is already registered by another agent.",
              "velk resolve " + std::string(name) + " — see who owns it"};
    }
    if (code == "ANS-1012")
      return {"Name " + Quote(name) + " is reserved (system / well-known).", ""};
    if (code == "ANS-1013") {
      return {"Name " + Quote(name) + " has an invalid format (use a-z, 0-9, '-' only).",
              "velk register --confirm <valid-name>"};
    }
  }
  std::string msg(error_text.empty() ? code : error_text);
  if (!detail.empty()) msg += ": " + std::string(detail);
  return {msg, ""};
}

APIStatusError formatAPIError(int status, std::string_view body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    std::string message, suggestion, example, doc_url;
    if (StringMember(j, "message", message) && StringMember(j, "suggestion", suggestion) &&
        StringMember(j, "example", example) && StringMember(j, "doc_url", doc_url) &&
        !message.empty()) {
      std::string text = message;
      if (!suggestion.empty()) text += "\n  💡 Suggestion: " + suggestion;
      if (!example.empty()) text += "\n  📋 Example:    " + example;
      if (!doc_url.empty()) text += "\n  📖 Docs:       " + doc_url;
      return APIStatusError(text, status, std::string(body));
    }
    std::string code, detail, error_text, name;
    if (StringMember(j, "code", code) && StringMember(j, "detail", detail) &&
        StringMember(j, "error", error_text) && StringMember(j, "name", name) &&
        (!code.empty() || !error_text.empty())) {
      auto [msg, hint] = translateANSError(code, error_text, detail, name);
      if (!hint.empty()) msg += "\n  → try: " + hint;
      return APIStatusError(msg, status, std::string(body));
    }
  }
  return APIStatusError("HTTP " + std::to_string(status) + ": " + std::string(body), status,
                        std::string(body));
}

namespace {

HTTPResponse Exchange(const Client& c, HTTPRequest req, std::chrono::milliseconds timeout) {
  c.statusAnswer_.reset();
  if (!c.APIToken.empty()) req.Headers.emplace_back("Authorization", "Bearer " + c.APIToken);
  try {
    return HTTPDo(c.Port(), req, timeout);
  } catch (const Error& e) {
    throw Error::Wrap("cannot reach daemon", e);
  }
}

HTTPRequest JSONRequest(std::string_view path, const json& value) {
  HTTPRequest req;
  req.Method = "POST";
  req.Target = std::string(path);
  req.Body = value.dump();  // throws on invalid UTF-8 before anything is sent
  req.HasBody = true;
  req.Headers.emplace_back("Content-Type", "application/json");
  return req;
}

}  // namespace

void Client::KeepStatusAnswer(std::string body) const {
  statusAnswer_ = std::move(body);
  statusAnswerAt_ = std::chrono::steady_clock::now();
}

std::string Client::get(std::string_view path) const {
  if (statusAnswer_ && path == "/api/status" &&
      std::chrono::steady_clock::now() - statusAnswerAt_ < std::chrono::seconds(1)) {
    std::string body = std::move(*statusAnswer_);
    statusAnswer_.reset();
    return body;
  }
  HTTPRequest req;
  req.Target = std::string(path);
  auto res = Exchange(*this, std::move(req), HTTPClient.Timeout);
  if (res.Status >= 400) throw formatAPIError(res.Status, res.Body);
  return res.Body;
}

std::string Client::post(std::string_view path, const json& value) const {
  auto timeout = path.substr(0, 13) == "/api/svc/call" ? kSvcCallTimeout : HTTPClient.Timeout;
  auto res = Exchange(*this, JSONRequest(path, value), timeout);
  if (res.Status >= 400) throw formatAPIError(res.Status, res.Body);
  return res.Body;
}

std::string Client::postPath(std::string_view path, const json& value) const {
  auto res = Exchange(*this, JSONRequest(path, value), HTTPClient.Timeout);
  if (res.Status >= 400) throw formatAPIError(res.Status, res.Body);
  return res.Body;
}

std::string Client::postEmpty(std::string_view path) const {
  HTTPRequest req;
  req.Method = "POST";
  req.Target = std::string(path);
  req.HasBody = true;
  auto res = Exchange(*this, std::move(req), HTTPClient.Timeout);
  if (res.Status >= 400) throw formatAPIError(res.Status, res.Body);
  return res.Body;
}

std::string Client::postBinary(std::string_view path, std::string_view content_type,
                               std::string_view bytes, std::chrono::nanoseconds timeout) const {
  return postBinary(path, content_type, std::string(bytes), timeout);
}

std::string Client::postBinary(std::string_view path, std::string_view content_type,
                               std::string&& bytes, std::chrono::nanoseconds timeout) const {
  HTTPRequest req;
  req.Method = "POST";
  req.Target = std::string(path);
  req.Body = std::move(bytes);
  req.HasBody = true;
  req.Headers.emplace_back("Content-Type", std::string(content_type));
  auto t = HTTPClient.Timeout;
  if (timeout.count() >= 1) {
    t = std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  }
  auto res = Exchange(*this, std::move(req), t);
  if (res.Status >= 400) throw formatAPIError(res.Status, res.Body);
  return res.Body;
}

void Client::del(std::string_view path) const {
  HTTPRequest req;
  req.Method = "DELETE";
  req.Target = std::string(path);
  auto res = Exchange(*this, std::move(req), HTTPClient.Timeout);
  if (res.Status >= 400) throw formatAPIError(res.Status, res.Body);
}

double Client::fetchMyBalance() const {
  try {
    auto j = json::parse(get("/api/credits/balance"), nullptr, false);
    if (!j.is_object()) return 0;
    auto it = j.find("shell_balance");
    if (it == j.end() || !it->is_number()) return 0;
    return it->get<double>();
  } catch (...) {
    return 0;
  }
}

}  // namespace velk::cli
