// What the knowledge gossip and sync do with the bytes they carry, kept apart from the network
// code so that it can be tested without peers: the gossip message and its checks, the id list
// and graph batch of a sync exchange, and the allowance of graphs each peer may get stored.
//
// Thread-safety: the functions are safe for concurrent use; PeerAllowance guards itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/graph.h"
#include "internal/knowledge/store.h"

namespace velk::identity {
class Identity;
}

namespace velk::knowledge {

inline constexpr int kHourlyAllowance = 200;
inline constexpr size_t kMaxSyncIDs = 5000;
inline constexpr size_t kMaxSyncGraphs = 20;
inline constexpr size_t kMaxFrame = 4194304;

// A count per key and clock hour (UTC): Take allows kHourlyAllowance a key an hour. At most
// max_keys keys are tracked in one hour; a new key beyond them is refused, so a flood of
// identities cannot grow the table.
class PeerAllowance {
 public:
  explicit PeerAllowance(int per_hour = kHourlyAllowance, size_t max_keys = 4096)
      : per_hour_(per_hour), max_keys_(max_keys) {}
  bool Take(const std::string& key);
  bool Take(const std::string& key, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  int per_hour_;
  size_t max_keys_;
  int64_t hour_ = -1;
  std::map<std::string, int> counts_;
};

// The gossip message of a graph, with the author's proof.
std::string EncodeGossip(const identity::Identity& id, const FullGraph& g,
                         const std::string& proof);

// Handles one message of the topic: every drop is one log line, a stored or skipped graph the
// received line. from is the peer that signed the gossip message (its peer ID text).
void ReceiveGossip(GraphStore& st, PeerAllowance& allowance, const std::string& data,
                   const std::string& from);

// The first frame of a sync exchange.
std::string SyncIDsFrame(const std::vector<std::string>& ids);
// The peer's id list; nullopt for a frame that is not one, or one of more than 5000 ids (then
// count says how many it held).
std::optional<std::set<std::string>> ParseSyncIDs(const std::string& frame, size_t& count);
// The second frame: up to 20 of the local graphs (oldest first) the peer lacks, each valid and
// with its proof, together within the frame limit. sent is how many it holds.
std::string SyncGraphsFrame(const GraphStore& st, const std::vector<std::string>& local,
                            const std::set<std::string>& theirs, int& sent);
// Stores what the peer's second frame holds that passes the checks; returns how many were
// stored or already held.
int ApplySyncGraphs(GraphStore& st, PeerAllowance& allowance, const std::string& frame,
                    const std::string& peer);

// The daemon's first pass over a search text: double quotes, '(', ')', '*', ':' and '^' removed,
// the words AND, OR and NOT and those beginning with NEAR (in any case) dropped, the rest
// joined by single blanks.
std::string SanitizeSearchQuery(std::string_view text);

// The peer ID text of a did:key DID; empty when it names no Ed25519 key.
std::string PeerOfDID(const std::string& did);

}  // namespace velk::knowledge
