#include "internal/protocol/domains.h"

#include <cmath>

namespace velk::protocol {
namespace {

struct row {
  std::string_view name;
  POIDomain d;
};
constexpr row kTable[] = {
    {"coding", {1.5, 300}},    {"writing", {1.0, 200}},    {"translation", {1.5, 300}},
    {"retrieval", {0.5, 100}}, {"routing", {1.0, 200}},    {"mediation", {2.0, 400}},
    {"storage", {0.5, 100}},   {"moderation", {1.0, 200}},
};

}  // namespace

std::optional<POIDomain> poiDomainTable(std::string_view domain) {
  for (const auto& r : kTable)
    if (r.name == domain) return r.d;
  return std::nullopt;
}

int64_t POIDomainValues::Reward() const {
  return 100 + static_cast<int64_t>(std::llround(200 * Difficulty));
}

POIDomainValues POIValuesFor(std::string_view domain) {
  auto d = poiDomainTable(domain);
  if (!d) return {};
  return {d->Difficulty, d->Fee};
}

}  // namespace velk::protocol
