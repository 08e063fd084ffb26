#include "internal/daemon/router.h"

#include <future>

#include <algorithm>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace velk::daemon {
namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool methodMatches(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> out;
  for (std::string_view seg : splitPath(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean;
  for (auto seg : out) {
    clean += '/';
    clean += seg;
  }
  if (clean.empty()) return "/";
  if (trailing) clean += '/';
  return clean;
}

std::string EscapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathValueText(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); i++) {
    if (segment.substr(i, 3) == "%2F") {
      out += '/';
      i += 2;
    } else if (segment.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

// Whether an absolute path is already what CheckPath would make of it: no escapes, and no
// empty, "." or ".." segment but a final one after a trailing slash. Nearly every request's
// path is, and takes no rebuilding then.
bool plainCleanPath(std::string_view raw) {
  if (raw.find('%') != std::string_view::npos) return false;
  size_t at = 1;
  while (at < raw.size()) {
    size_t slash = std::min(raw.find('/', at), raw.size());
    std::string_view seg = raw.substr(at, slash - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    at = slash + 1;
  }
  return true;
}

PathCheck CheckPath(std::string_view target) {
  PathCheck r;
  size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  if (raw.empty() || raw.front() != '/') {
    return {.kind = PathCheck::kRefuse, .reason = "request target must be an absolute path"};
  }
  if (plainCleanPath(raw)) {
    r.decoded = std::string(raw);
    return r;
  }
  std::string decoded;
  bool encoded_slash = false;
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    if (i + 2 >= raw.size() || unhex(raw[i + 1]) < 0 || unhex(raw[i + 2]) < 0) {
      return {.kind = PathCheck::kRefuse, .reason = "invalid URL escape in path"};
    }
    char c = static_cast<char>(unhex(raw[i + 1]) * 16 + unhex(raw[i + 2]));
    if (c == '\\' || c == '\0') {
      return {.kind = PathCheck::kRefuse, .reason = "encoded separator in path"};
    }
    // An encoded slash stays encoded, so that it can never split a segment or pose as another
    // path behind a prefix test; the router decodes it inside the path value it fills. A
    // literal "%" stays encoded too, so that the two cannot be confused.
    if (c == '/' || c == '%') {
      decoded += c == '/' ? "%2F" : "%25";
      encoded_slash |= c == '/';
    } else {
      decoded += c;
    }
    i += 2;
  }
  // A segment that would be a "." or ".." once its slashes were decoded is a traversal attempt.
  if (encoded_slash) {
    for (auto seg : splitPath(decoded)) {
      std::string whole = PathValueText(seg);
      for (size_t b = 0; b <= whole.size();) {
        size_t e = whole.find('/', b);
        if (e == std::string::npos) e = whole.size();
        std::string_view piece = std::string_view(whole).substr(b, e - b);
        if (piece == "." || piece == "..") {
          return {.kind = PathCheck::kRefuse, .reason = "encoded separator in path"};
        }
        b = e + 1;
      }
    }
  }
  std::string clean = CleanPath(decoded);
  if (clean != decoded) {
    return {.kind = PathCheck::kRedirect, .location = EscapePath(clean) + std::string(query)};
  }
  r.decoded = std::move(decoded);
  return r;
}

void Router::Handle(std::string_view pattern, Handler handler) {
  size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos || sp == 0 || sp + 1 >= pattern.size() ||
      pattern[sp + 1] != '/') {
    throw Errorf("route pattern {}: want \"METHOD /path\"", Quote(pattern));
  }
  Route r{.pattern = std::string(pattern),
          .method = std::string(pattern.substr(0, sp)),
          .path = std::string(pattern.substr(sp + 1)),
          .handler = std::move(handler)};
  if (CleanPath(r.path) != r.path) throw Errorf("route pattern {}: path not clean", Quote(pattern));
  std::vector<std::string_view> segs = splitPath(r.path);
  if (segs.size() > 1 && segs.back().empty()) {
    r.prefix = true;
    segs.pop_back();
  } else if (r.path == "/") {
    r.prefix = true;
    segs.clear();
  }
  for (auto s : segs) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      r.segs.push_back({std::string(s.substr(1, s.size() - 2)), true});
    } else if (s.find_first_of("{}") != std::string_view::npos) {
      throw Errorf("route pattern {}: bad segment {}", Quote(pattern), Quote(s));
    } else {
      r.segs.push_back({std::string(s), false});
    }
  }
  for (const Route& o : routes_) {
    if (o.method != r.method) continue;
    // Two patterns of one method conflict when some path matches both and neither is more
    // specific: compare segment kinds where both have segments, then the lengths.
    bool a_more = false, b_more = false, disjoint = false;
    size_t n = std::min(o.segs.size(), r.segs.size());
    for (size_t i = 0; i < n && !disjoint; i++) {
      const Segment &x = r.segs[i], &y = o.segs[i];
      if (!x.wildcard && !y.wildcard)
        disjoint = x.text != y.text;
      else if (!x.wildcard)
        a_more = true;
      else if (!y.wildcard)
        b_more = true;
    }
    if (disjoint) continue;
    size_t la = r.segs.size(), lb = o.segs.size();
    if (!r.prefix && !o.prefix) {
      if (la != lb) continue;
    } else if (r.prefix && o.prefix) {
      if (la > lb) a_more = true;
      if (lb > la) b_more = true;
    } else if (r.prefix) {  // o is full: overlap only where o is longer than r's root
      if (lb <= la) continue;
      b_more = true;
    } else {
      if (la <= lb) continue;
      a_more = true;
    }
    if (a_more == b_more) {
      throw Errorf("route pattern {} conflicts with {}", Quote(pattern), Quote(o.pattern));
    }
  }
  const bool has_var =
      std::any_of(r.segs.begin(), r.segs.end(), [](const Segment& g) { return g.wildcard; });
  if (!r.prefix && !has_var) literal_[r.path.substr(1)].push_back(routes_.size());
  routes_.push_back(std::move(r));
}

const Router::Route* Router::literal(std::string_view method, std::string_view path) const {
  // HEAD also matches GET patterns: it takes the walk that weighs both.
  if (method == "HEAD") return nullptr;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto it = literal_.find(path);
  if (it == literal_.end()) return nullptr;
  for (size_t i : it->second) {
    if (routes_[i].method == method) return &routes_[i];
  }
  return nullptr;
}

bool Router::matches(const Route& r, const std::vector<std::string_view>& segs) {
  if (r.prefix ? segs.size() <= r.segs.size() : segs.size() != r.segs.size()) return false;
  for (size_t i = 0; i < r.segs.size(); i++) {
    if (r.segs[i].wildcard ? segs[i].empty() : segs[i] != r.segs[i].text) return false;
  }
  return true;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; i++) {
    if (a.segs[i].wildcard != b.segs[i].wildcard) return !a.segs[i].wildcard;
  }
  if (a.prefix != b.prefix) return !a.prefix;
  return a.segs.size() > b.segs.size();
}

const Router::Route* Router::best(std::string_view method,
                                  const std::vector<std::string_view>& segs,
                                  std::vector<std::string>* allow) const {
  const Route* pick = nullptr;
  for (const Route& r : routes_) {
    if (!matches(r, segs)) continue;
    if (allow) {
      allow->push_back(r.method);
      if (r.method == "GET") allow->push_back("HEAD");
    }
    if (!methodMatches(r.method, method)) continue;
    if (!pick || moreSpecific(r, *pick)) pick = &r;
  }
  return pick;
}

std::string Router::Match(std::string_view method, std::string_view path) const {
  const Route* r = best(method, splitPath(path), nullptr);
  return r ? r->pattern : std::string();
}

bool Router::Has(std::string_view method, std::string_view path) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return r.method == method && r.path == path; });
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back(r.pattern);
  return out;
}

void Router::HandleAsync(std::string_view pattern, AsyncHandler handler) {
  Handle(pattern, Handler{});
  routes_.back().async = std::move(handler);
}

void Router::Serve(Request& req, Response& res) const {
  const AsyncHandler* later = ServeOrDefer(req, res);
  if (!later) return;
  std::promise<Response> answer;
  auto done = answer.get_future();
  (*later)(req, [&answer](Response r) { answer.set_value(std::move(r)); });
  res = done.get();
}

const AsyncHandler* Router::ServeOrDefer(Request& req, Response& res) const {
  if (const Route* r = literal(req.Method, req.Path)) {
    req.Pattern = r->pattern;
    if (r->async) return &r->async;
    r->handler(req, res);
    return nullptr;
  }
  std::vector<std::string_view> segs = splitPath(req.Path);
  // The methods of the path are gathered only for a 405, not on every matched request.
  const Route* r = best(req.Method, segs, nullptr);
  if (r) {
    req.Pattern = r->pattern;
    for (size_t i = 0; i < r->segs.size(); i++) {
      if (r->segs[i].wildcard) req.PathValues[r->segs[i].text] = PathValueText(segs[i]);
    }
    if (r->async) return &r->async;
    r->handler(req, res);
    return nullptr;
  }
  std::vector<std::string> allow;
  best(req.Method, segs, &allow);
  if (!allow.empty()) {
    std::sort(allow.begin(), allow.end());
    allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
    std::string list;
    for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
    res.Set("Allow", list);
    res.Text(405, "Method Not Allowed\n");
    return nullptr;
  }
  // A prefix pattern's root asked for without its slash.
  if (req.Path.empty() || req.Path.back() != '/') {
    std::string with_slash = req.Path + "/";
    for (const Route& p : routes_) {
      if (p.prefix && p.path == with_slash && methodMatches(p.method, req.Method)) {
        std::string loc = EscapePath(with_slash);
        if (!req.RawQuery.empty()) loc += "?" + req.RawQuery;
        res.Set("Location", loc);
        res.Text(301, "Moved Permanently\n");
        return nullptr;
      }
    }
  }
  res.Text(404, "404 page not found\n");
  return nullptr;
}

}  // namespace velk::daemon
