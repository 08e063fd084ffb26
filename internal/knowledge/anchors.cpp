#include "internal/knowledge/anchors.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/knowledge/text.h"
#include "internal/store/tables.h"

namespace velk::knowledge {
namespace {

struct rewrite {
  std::string_view page, prefix;
};
constexpr rewrite kPages[] = {
    {"https://www.wikidata.org/wiki/", "wikidata:"},
    {"http://www.wikidata.org/wiki/", "wikidata:"},
    {"https://wikidata.org/wiki/", "wikidata:"},
    {"https://doi.org/", "doi:"},
    {"http://doi.org/", "doi:"},
    {"https://arxiv.org/abs/", "arxiv:"},
    {"http://arxiv.org/abs/", "arxiv:"},
    {"https://schema.org/", "schema.org/"},
    {"http://schema.org/", "schema.org/"},
};
constexpr std::string_view kShort[] = {"wikidata:", "doi:", "arxiv:", "oasf:", "schema.org/"};

}  // namespace

std::string NormalizeAnchorURI(std::string_view in) {
  std::string u(TrimUnicodeSpace(in));
  if (u.empty()) return u;
  for (const auto& r : kPages) {
    if (u.starts_with(r.page)) {
      u = std::string(r.prefix) + u.substr(r.page.size());
      break;
    }
  }
  for (std::string_view p : kShort) {
    if (u.size() >= p.size() && ToLower(u.substr(0, p.size())) == p) {
      u = std::string(p) + u.substr(p.size());
      break;
    }
  }
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (auto q = u.find('?'); q != std::string::npos) u.resize(q);
  if (auto f = u.find('#'); f != std::string::npos) u.resize(f);
  return u;
}

void ValidateAnchor(const DAGAnchor& a) {
  if (a.AnchorType.empty()) throw Error("anchor: type is required");
  if (a.URI.empty()) throw Error("anchor: URI is required");
  const auto& prefixes = store::AnchorNamespacePrefixes();
  auto it = prefixes.find(a.AnchorType);
  if (it == prefixes.end())
    throw Error(fmt::format("anchor: unknown type {}", Quote(a.AnchorType)));
  if (!it->second.empty() && !a.URI.starts_with(it->second)) {
    throw Error(fmt::format("anchor: URI {} doesn't match type {} (expected prefix {})",
                            Quote(a.URI), Quote(a.AnchorType), Quote(it->second)));
  }
  if (const re2::RE2* re = store::AnchorURIPattern(a.AnchorType)) {
    if (!re2::RE2::FullMatch(a.URI, *re)) {
      throw Error(fmt::format("anchor: URI {} has invalid format for type {}", Quote(a.URI),
                              Quote(a.AnchorType)));
    }
  }
}

}  // namespace velk::knowledge
