// The curator: a sweep over the stored knowledge conclusions that folds groups of at least three
// recent live conclusions sharing a domain and the first three words of their subject into one
// umbrella conclusion, and marks the group's members superseded by it. Superseded conclusions
// stay stored but take part in no later sweep. Plain functions over the node's Store; no state of
// their own. Safe for concurrent use (two sweeps at once write the same umbrellas twice).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/brain/plasma.h"

namespace velk::store {
class Store;
}

namespace velk::brain::curator {

inline constexpr int kDefaultMinClusterSize = 3;
inline constexpr int kDefaultMaxClusters = 50;
inline constexpr int kSweepRows = 5000;

struct Cluster {
  std::string PrefixKey;
  std::vector<std::shared_ptr<PlasmaConclusion>> Members;  // created_at ascending
};

struct Report {
  std::chrono::system_clock::time_point StartedAt{}, FinishedAt{};
  int RowsScanned = 0, ClustersFound = 0, UmbrellasCreated = 0, MembersArchived = 0;
  std::vector<std::string> Errors;
};
nlohmann::ordered_json ToJSON(const Report& r);

// The grouping key: lower-cased trimmed domain, "|", the first three lower-cased subject words
// joined by one blank; empty when the domain is blank.
std::string prefixKey(const PlasmaConclusion& c);
// Clusters of at least min_cluster_size (3 when 0 or less) live conclusions, by key ascending.
std::vector<Cluster> Identify(const std::vector<std::shared_ptr<PlasmaConclusion>>& conclusions,
                              int min_cluster_size);
// The umbrella of a cluster, not stored; nullopt for an empty cluster. now_ms stamps it.
std::optional<PlasmaConclusion> ProposeUmbrella(const Cluster& c, int64_t now_ms);

// The newest live conclusions (limit 0 or less: 1000); throws "scan plasma: ...".
std::vector<std::shared_ptr<PlasmaConclusion>> RecentPlasmaForCurator(store::Store& st, int limit);
// Marks the cids superseded by umbrella in one transaction. An empty list succeeds at once;
// throws "MarkPlasmaSuperseded: umbrella cid required", "begin: ...", "mark superseded: ...".
void MarkPlasmaSuperseded(store::Store& st, const std::vector<std::string>& cids,
                          const std::string& umbrella);

// One sweep. min_cluster_size 0 selects 3 and 50. Throws only when the conclusions cannot be
// read ("scan plasma: ..."); failures of single clusters are listed in Errors.
Report Run(store::Store& st, int min_cluster_size, int max_clusters);

}  // namespace velk::brain::curator
