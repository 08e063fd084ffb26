#include "internal/daemon/before_body.h"

#include <string>
#include <vector>

namespace velk::daemon {
namespace {

struct rule {
  std::string Method;
  std::vector<std::string> Segments;
  BeforeBodyCheck Check;
};

std::vector<rule>& rules() {
  static std::vector<rule> all;
  return all;
}

std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = std::min(path.find('/', at), path.size());
    out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

bool matches(const rule& r, std::string_view method, const std::vector<std::string>& segs) {
  if (r.Method != method || r.Segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); i++) {
    const auto& want = r.Segments[i];
    const bool wild = want.size() > 2 && want.front() == '{' && want.back() == '}';
    if (wild ? segs[i].empty() : want != segs[i]) return false;
  }
  return true;
}

}  // namespace

void RegisterBeforeBody(std::string_view pattern, BeforeBodyCheck check) {
  size_t sp = pattern.find(' ');
  rules().push_back(
      {std::string(pattern.substr(0, sp)), segmentsOf(pattern.substr(sp + 1)), std::move(check)});
}

std::optional<Response> CheckBeforeBody(const Request& req) {
  if (rules().empty()) return std::nullopt;
  const auto segs = segmentsOf(req.Path);
  for (const auto& r : rules()) {
    if (matches(r, req.Method, segs)) return r.Check(req);
  }
  return std::nullopt;
}

}  // namespace velk::daemon
