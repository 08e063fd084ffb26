// Quorum reads: a block asked from the network several times at once, the answers voting by
// their exact bytes; a strict majority is accepted only when it decodes to an envelope with the
// requested CID and (with a key resolver) a valid signature. The local copy is compared with it
// and healed when it differs or is unreadable.
//
// Healing never loses the last good copy: the accepted bytes are first written under a rescue
// key of their own (the raw CID of the bytes), then the stored bytes under the CID are
// replaced, and the rescue copy is removed only once the replacement reads back.
//
// Thread-safety: QuorumRead may run on many threads at once; it blocks its caller until every
// fetch has reported (each fetch ends at its time limit at the latest).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/cas/envelope.h"
#include "internal/cas/store.h"

namespace velk::cas {

// Fetches a block from the network (the block exchange implements it). Each call reports
// exactly once through done, from any thread: the bytes, or nullopt for any failure. attempt
// numbers the fetches of one read, so that an exchange can ask a different peer for each.
class BlockFetcher {
 public:
  virtual ~BlockFetcher() = default;
  virtual void FetchAsync(const mf::Cid& cid, int attempt, std::chrono::milliseconds limit,
                          std::function<void(std::optional<std::string>)> done) = 0;
};

struct QuorumResult {
  std::optional<Envelope> Block;
  int Votes = 0;
  int Total = 0;
  bool Trusted = false;
  std::optional<mf::Cid> LocalCID;
  std::optional<mf::Cid> QuorumCID;
  std::string Err;  // empty on success; the result so far stays filled in
};

inline constexpr std::chrono::milliseconds kQuorumFetchLimit{15000};

// k fetches (3 when k <= 0), each limited to `limit`.
QuorumResult QuorumRead(Store& blocks, BlockFetcher& fetcher, const mf::Cid& cid, int k,
                        std::chrono::milliseconds limit = kQuorumFetchLimit);

}  // namespace velk::cas
