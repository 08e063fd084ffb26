// Package ans, the name store: every name record this node has learned, in memory, keyed by the
// record's name exactly as stored. It decides which of two versions wins (Put), answers
// resolution by address mode, tag lookup, text search and similar-name queries, and moves
// records through expired, grace, auction and released (GC). It knows nothing of the network
// or the database.
//
// Thread-safety: safe for concurrent use; one read-write lock, never held while calling out.
// Records are handed out as copies.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/ans/ans.h"

namespace velk::ans {

struct LookupRequest {
  std::vector<std::string> Tags;
  std::string Namespace;
  int Limit = 0;
};
struct LookupResult {
  NameRecord Record;
  std::vector<std::string> MatchedTags;
  double Score = 0;
};
struct SearchRequest {
  std::string Query;
  std::string Namespace;
  int Limit = 0;
};
struct SearchResult {
  NameRecord Record;
  double Score = 0;
};
struct ResolveResponse {
  std::string Mode;
  std::vector<NameRecord> Records;
  std::optional<std::string> Topic;
  std::string Source;
};
struct SimilarName {
  std::string Name, OwnerID;
  int Distance = 0;
};

json ToJSON(const LookupResult& r);
json ToJSON(const SearchResult& r);
json ToJSON(const ResolveResponse& r);
json ToJSON(const SimilarName& s);

// Live: now before expires_at (an unparsable time is never live). Stale: live, ttl above 0 and
// now past registered_at + ttl.
bool isExpired(const NameRecord& r, std::chrono::system_clock::time_point now);
bool isStale(const NameRecord& r, std::chrono::system_clock::time_point now);
int levenshtein(std::string_view a, std::string_view b);

// An owner's signed unregistration of a name: the expired successor of its last record
// (net.h Tombstone), and the time that record would have expired, until which the owner's node
// keeps announcing it.
struct Unregistration {
  NameRecord Record;
  std::string Until;
};

// Records (and unregistrations) the store keeps unless told otherwise: peers cannot make it grow
// past this, whatever number of fresh keys they sign with.
inline constexpr size_t kDefaultMaxRecords = 10000;

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Store(Clock clock = {}, size_t max_records = kDefaultMaxRecords);
  // The bound of the settings; a store already past it evicts as records arrive.
  void SetMax(size_t max_records) { max_ = max_records < 1 ? 1 : max_records; }

  // Records of this owner (the node's own DID) are never evicted to make room.
  void SetOwner(std::string did);

  // Takes r when it wins over the held version; a record of the owner of an unregistration
  // with a lower seq than it is refused (false), and one with a higher seq ends it.
  bool Put(NameRecord r);
  // Keeps an unregistration when it is newer than the one held, and drops a live record of the
  // same owner that it supersedes. The caller has checked its signature. False when it is not
  // newer than what is held.
  bool PutUnregistration(Unregistration u);
  std::optional<Unregistration> UnregistrationOf(const std::string& name) const;
  std::vector<Unregistration> Unregistrations() const;
  // True when an unregistration held here supersedes r (same owner, r's seq below it).
  bool Superseded(const NameRecord& r) const;
  void PutTransfer(NameRecord r);
  bool Delete(const std::string& name);
  std::optional<NameRecord> Get(const std::string& name) const;
  std::optional<NameRecord> GetIncludingExpired(const std::string& name) const;
  // Throws the URI parser's error.
  ResolveResponse Resolve(std::string_view uri) const;
  std::vector<NameRecord> AnycastLookup(std::string_view uri) const;
  std::vector<LookupResult> Lookup(const LookupRequest& req) const;
  std::vector<SearchResult> Search(const SearchRequest& req) const;
  std::vector<SimilarName> SimilarNames(const std::string& name, int max_distance) const;
  std::vector<NameRecord> All() const;
  std::vector<NameRecord> AllIncludingExpired() const;
  int ActiveCount() const;
  // Walks records through their states; unregistrations are forgotten once the record they
  // ended would have expired.
  int GC();

 private:
  std::chrono::system_clock::time_point now() const;
  Clock clock_;
  mutable std::shared_mutex mu_;
  bool supersededLocked(const NameRecord& r) const;
  // Before a new name is added to a full store: drops one record of another owner, an expired
  // one first, else the one registered longest ago, with one log line. False when every record
  // is the owner's own, and then nothing is added.
  bool makeRoomLocked();
  size_t max_;
  std::string owner_;
  std::map<std::string, NameRecord> records_;
  std::map<std::string, Unregistration> gone_;
};

}  // namespace velk::ans
