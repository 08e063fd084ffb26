// The daemon's own light HTTP request and response types, the JSON reply operation and the
// error body of the API. Feature handlers see only these, never the HTTP library, so that they
// stay plain C++ that compiles fast:
//
//   void Daemon::handleThing(const Request& req, Response& res) {
//     auto body = req.JSON();                       // HTTPError 400 "bad json: ..." on bad JSON
//     if (!body.contains("name")) return res.Error(400, "name is required");
//     res.JSON(200, {{"ok", true}});
//   }
//
// A handler may also throw: HTTPError answers with its status and body; any other exception is
// mapped once, at the front door, from its sentinel to a status (StatusForError), else 500.
//
// Request and Response belong to the one request task that serves them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velk::daemon {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The API's JSON error body; empty members are left out.
struct APIError {
  std::string Message;
  std::string Suggestion{};
  std::string Example{};
  std::string DocURL{};
  ordered_json ToJSON() const;
};

// Header name/value pairs as received (names compared without regard to case).
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body the server wrote to a file in the data folder instead of memory: the body of
// a route whose cap passes the API-wide 1 MiB. The file is removed when the last request that
// shares it is gone.
struct BodyFile {
  std::string Path;
  uint64_t Size = 0;
  explicit BodyFile(std::string path) : Path(std::move(path)) {}
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();
};

struct Request {
  std::string Method{};    // upper case as sent
  std::string Target{};    // the request target as received, query included
  std::string Path{};      // the URL path after percent-decoding
  std::string RawQuery{};  // after "?", undecoded
  Headers Header{};
  std::string Body{};
  // Set instead of Body when the body was written to disk (routes with a cap above 1 MiB).
  std::shared_ptr<const BodyFile> BodyOnDisk{};
  std::string RemoteAddr{};
  bool BodyTooLarge = false;  // the server stopped reading a body over the cap
  // Values of the matched pattern's "{name}" segments; filled by the route table.
  std::map<std::string, std::string, std::less<>> PathValues{};
  // The matched route pattern ("GET /api/tasks/{id}"), empty when none matched.
  std::string Pattern{};

  // The first value of a header, empty when absent.
  std::string Get(std::string_view name) const;
  std::string PathValue(std::string_view name) const;
  // The decoded value of a query parameter, nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The body parsed as JSON; throws HTTPError 400 "bad json: <parser message>".
  json JSON() const;
  // The body whole, read from its file when it was written to disk; throws velk::Error when
  // that file cannot be read. For routes that need the body in memory anyway.
  std::string BodyText() const;
};

struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;
  bool CloseConnection = false;  // close the connection after this answer

  void Set(std::string name, std::string value);
  // The one JSON reply: "application/json", the status, the value and a line feed, with <, >
  // and & inside strings written as \u003c, \u003e and \u0026.
  void JSON(int status, const json& value);
  void JSON(int status, const ordered_json& value);
  // The same reply from a text already written as the value's compact dump() with invalid
  // UTF-8 replaced (what JSON writes before its escapes), for answers built without a value.
  void JSONText(int status, std::string text);
  void Error(int status, const APIError& e);
  void Error(int status, std::string message) {
    Error(status, APIError{.Message = std::move(message)});
  }
  void Text(int status, std::string text, std::string content_type = "text/plain; charset=utf-8");
};

// A boolean member of a request body: def when absent or null; throws HTTPError 400
// "<name> must be a boolean" for any other type.
bool BoolMember(const json& body, const char* name, bool def = false);

// The JSON text as writeJSON sends it (escapes included, trailing line feed).
std::string EncodeJSON(const json& value);
std::string EncodeJSON(const ordered_json& value);

// An answer a handler throws instead of returning.
class HTTPError : public std::runtime_error {
 public:
  HTTPError(int status, APIError body)
      : std::runtime_error(body.Message), status_(status), body_(std::move(body)) {}
  HTTPError(int status, std::string message) : HTTPError(status, APIError{.Message = message}) {}
  int Status() const { return status_; }
  const APIError& Body() const { return body_; }

 private:
  int status_;
  APIError body_;
};

// The one mapping from sentinel errors to statuses: the status registered for the first
// sentinel the error (or a cause) carries, else 500. Features register their sentinels while
// their routes are registered, before the server starts; not safe against concurrent lookups.
void RegisterErrorStatus(const Sentinel& s, int status);
int StatusForError(const std::exception& e);

// A body cap of its own for the routes of one pattern ("POST /api/tasks/{id}/bundle"), with the
// message of its 413 answer; other requests keep the API-wide cap. Registered like the error
// statuses, before the server starts.
struct BodyLimitRule {
  size_t Limit = 0;
  std::string Message;
};
void RegisterBodyLimit(std::string_view pattern, size_t limit, std::string message);
// The rule whose pattern matches method and path ("{name}" matches one segment), or null.
const BodyLimitRule* BodyLimitFor(std::string_view method, std::string_view path);

// Routes of one pattern that only the root token may call (a scoped or agent token that reaches
// the path answers 403). Registered like the body caps, before the server starts.
void RegisterRootOnly(std::string_view pattern);
bool RootOnly(std::string_view method, std::string_view path);

using Handler = std::function<void(const Request&, Response&)>;
// The answer of a request given later, from any thread; called exactly once.
using Reply = std::function<void(Response)>;
using AsyncHandler = std::function<void(const Request&, Reply)>;

// One index row of GET /api/.
struct IndexField {
  std::string Name, Type;
  bool Required = false;
  std::string Description{}, Enum{}, Default{};
};
struct IndexRow {
  std::string Method, Path, Description;
  std::vector<IndexField> Fields{};
};

}  // namespace velk::daemon
