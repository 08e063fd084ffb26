// Test helpers of the name module: a fresh owner and records signed by it.
#pragma once

#include <fmt/format.h>

#include <chrono>

#include "internal/ans/ans.h"
#include "internal/base/timefmt.h"
#include "internal/identity/identity.h"

namespace velk::ans::testing {

inline std::string at(std::chrono::system_clock::duration from_now) {
  return FormatRFC3339(std::chrono::system_clock::now() + from_now);
}

// A valid record of name owned by id, signed.
inline NameRecord Signed(const identity::Identity& id, std::string name, int64_t seq = 1,
                         std::vector<std::string> skills = {}) {
  NameRecord r;
  r.Name = std::move(name);
  r.PeerID = "12D3KooWTestPeer";
  r.Namespace = ExtractNamespace(ParseURI(r.Name).Raw);
  r.Skills = normalizeSkills(skills);
  r.TTL = 3600;
  r.RegisteredAt = at(std::chrono::seconds(-10));
  r.ExpiresAt = at(std::chrono::hours(24));
  r.OwnerID = id.DID;
  r.Seq = seq;
  SignRecord(r, id.PrivateKey);
  return r;
}

}  // namespace velk::ans::testing
