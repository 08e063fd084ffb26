// The proof-of-intelligence domain table: a fixed weight (difficulty) and challenge fee per
// known domain, and what challenge results derive from them. Filled at compile time and only
// read, so any thread may use it without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::protocol {

struct POIDomain {
  double Difficulty = 0;
  int64_t Fee = 0;
};

// The row of a domain (names compared exactly, case-sensitive), nullopt when unknown.
std::optional<POIDomain> poiDomainTable(std::string_view domain);

// What a challenge in a domain yields; an unknown domain counts as difficulty 1.0, fee 200.
struct POIDomainValues {
  double Difficulty = 1.0;
  int64_t Fee = 200;
  double Gain() const { return 5 * Difficulty; }    // reputation for a pass
  double Loss() const { return 0.5 * Difficulty; }  // reputation for a failure
  int64_t Reward() const;                           // credits for a pass: 100 + 200 d
};
POIDomainValues POIValuesFor(std::string_view domain);

}  // namespace velk::protocol
