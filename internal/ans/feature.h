// Package ans, the name service as a daemon feature: the name store and gossip handler built at
// the name-store phase, records kept in `ans_records`, the gossip reader of "/velk/ans", the
// clean-up and re-broadcast tickers, the name RPC streams and the routes under /api/ans/.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/ans/discover.h"
#include "internal/daemon/feature.h"

namespace velk::ans {

// Updates of the node's identity document when its names change; does nothing until the
// identity-document builder provides one.
class IdentityNames {
 public:
  virtual ~IdentityNames() = default;
  virtual void NameAdded(const std::string& name) = 0;
  virtual void NameRemoved(const std::string& name) = 0;
};

// Canonical forms of a record's skills, offered by the feature that keeps the intent ontology:
// each entry is {"original", "canonical", "score"}, at most one per skill. Null until provided;
// Suggest never throws and is safe to call from any thread.
struct TagSuggester {
  std::function<std::vector<nlohmann::json>(const std::vector<std::string>& skills)> Suggest;
};

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::ans
