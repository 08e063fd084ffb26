// The route table of the local API: method-and-path patterns ("GET /api/tasks/{id}") bound to
// handlers, and the matching rules of the API (most specific pattern wins, 405 with "Allow" when
// only the method is wrong, 301 from a prefix pattern's root without its slash, plain 404).
// Also the path hygiene the front door applies before any token check (CheckPath).
//
// Thread-safety: patterns are registered before the server starts; afterwards the table is only
// read and Serve may run from many request tasks at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/daemon/http.h"

namespace velk::daemon {

class Router {
 public:
  // Registers "METHOD /path"; a path ending in "/" is a prefix pattern. Throws velk::Error for a
  // malformed pattern or one that equals or conflicts with an earlier one.
  void Handle(std::string_view pattern, Handler handler);
  // The same for a handler that answers later through its Reply.
  void HandleAsync(std::string_view pattern, AsyncHandler handler);
  // Routes req: sets req.Pattern and req.PathValues and calls the handler, or answers 405, 301
  // or 404 itself. Exceptions of the handler propagate. An asynchronous handler is waited for.
  void Serve(Request& req, Response& res) const;
  // Routes req as Serve does, except that a matched asynchronous handler is not run: it is
  // returned for the caller to run (res untouched). Null otherwise: res holds the answer.
  const AsyncHandler* ServeOrDefer(Request& req, Response& res) const;
  // The pattern that would serve method and path, empty when none (the label of a request).
  std::string Match(std::string_view method, std::string_view path) const;
  // Whether a pattern with exactly this method and path is registered.
  bool Has(std::string_view method, std::string_view path) const;
  size_t Size() const { return routes_.size(); }
  // Every registered pattern ("GET /api/status"), in the order of registration.
  std::vector<std::string> Patterns() const;

 private:
  struct Segment {
    std::string text;  // literal text, or the variable name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;
    std::string path;
    std::vector<Segment> segs{};
    bool prefix = false;
    Handler handler;
    AsyncHandler async{};
  };
  static bool matches(const Route& r, const std::vector<std::string_view>& segs);
  static bool moreSpecific(const Route& a, const Route& b);
  const Route* best(std::string_view method, const std::vector<std::string_view>& segs,
                    std::vector<std::string>* allow) const;
  const Route* literal(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
  // The patterns without variables or prefix, by path without its leading slash: such a
  // pattern is the most specific one for its path, so it is found without a walk of the table.
  // Hashed, and looked up by a view of the request's path: this is on every request.
  struct pathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<size_t>, pathHash, std::equal_to<>> literal_;
};

// What the front door does with a request path before the token check.
struct PathCheck {
  enum Kind { kOK, kRedirect, kRefuse } kind = kOK;
  std::string decoded{};   // the percent-decoded path (kOK)
  std::string location{};  // where to go (kRedirect)
  std::string reason{};    // why not (kRefuse)
};
// Refuses targets that are not origin-form, bad percent escapes, encoded backslashes, NUL bytes
// and encoded slashes that would make a "." or ".." segment; redirects paths with "//", "." or
// ".." segments to their clean form (query kept). An encoded slash or percent sign stays
// encoded ("%2F", "%25") in the decoded path, inside its segment.
PathCheck CheckPath(std::string_view target);
// A segment of a decoded path as a path value: "%2F" and "%25" decoded.
std::string PathValueText(std::string_view segment);

// Go's path cleaning with the trailing slash kept: "/a//b/../c/" -> "/a/c/".
std::string CleanPath(std::string_view p);
// Percent-encodes what may not stand in a URL path.
std::string EscapePath(std::string_view p);

}  // namespace velk::daemon
