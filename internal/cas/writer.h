// The typed block writer: how the rest of the daemon puts records into the content store. One
// call per record kind builds the payload, wraps it in an envelope of the right type, signs it,
// stores it in the block store, adds its row to the block index and hands the CID to the block
// pusher for announcement.
//
// A block is signed with the key of the DID it is written as, so that every reader can check it
// against that author. The writer holds the node's key and any other keys it is given, and
// refuses to sign as a DID whose key it does not hold (a block under another author signed by
// this node's key would never verify). Foreign blocks (kept copies of other agents' records) and
// events that arrive with their own signature need no key.
//
// Thread-safety: safe for concurrent use; each write is independent.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cas/index.h"
#include "internal/cas/store.h"

namespace velk::cas {

struct WriteKind;  // the error and warning texts of one record kind

// Announces CIDs to the network (the block exchange implements it).
class BlockPusher {
 public:
  virtual ~BlockPusher() = default;
  virtual void Provide(const mf::Cid& cid) = 0;       // now; throws on failure
  virtual void ProvideAsync(const mf::Cid& cid) = 0;  // in the background, never fails
};

class CASWriter {
 public:
  // index may be null (nothing is indexed). The node's DID and 64-byte private key sign the
  // node's own blocks.
  CASWriter(Index* index, Store* blocks, std::string node_did, std::string node_private_key);
  ~CASWriter();

  // Another identity whose blocks this writer may sign.
  void AddKey(std::string did, std::string private_key);
  // Replaces the pusher (nullptr: nothing is announced). The pusher must outlive the writer.
  void SetPusher(BlockPusher* pusher);

  // Each returns the new block's CID. Errors are "<step> <record>: %w" texts ("sign dag: %w",
  // "cas put dag: %w", ...); an index failure only logs a "[cas-writer] WARN: ..." line.
  mf::Cid WriteTypedBlock(std::string_view author, BlockType type, std::string payload);
  // Unsigned, with the given time stamp, indexed as "remote".
  mf::Cid WriteForeignBlock(std::string_view author, BlockType type, std::string payload,
                            int64_t timestamp);
  // payload_json is a JSON text (empty means null). A non-empty signature is stored as it is.
  mf::Cid WriteEvent(std::string_view author, std::string_view event_type,
                     std::string_view payload_json, std::string signature = {});
  // event_json is a credit event's JSON; peer_did is its peer, the block's author.
  mf::Cid WriteCreditEvent(std::string_view peer_did, std::string_view event_json);
  // The same event stored with its 14 erasure shards (none for an encoding under 256 bytes);
  // the envelope and every shard are announced when a pusher is set and shards were stored.
  // Throws "marshal credit event: %w", "sign credit event: %w" or "erasure store: %w".
  struct ErasureWrite {
    mf::Cid CID;
    std::vector<mf::Cid> Shards;
  };
  ErasureWrite WriteCreditEventWithErasure(std::string_view peer_did, std::string_view event_json);
  mf::Cid WriteDAG(std::string_view author, std::string_view graph_json);
  mf::Cid WriteAttestation(std::string_view author, std::string payload);
  mf::Cid WriteTemplate(std::string_view author, std::string payload);
  mf::Cid WriteOntologyPatch(std::string_view author, std::string_view patch_json);
  mf::Cid WriteCheckpoint(std::string_view author, std::string payload,
                          const std::vector<mf::Cid>& links);
  mf::Cid WriteTaskEvent(std::string_view author, std::string_view task_id, std::string_view action,
                         std::string_view payload_json);
  mf::Cid WriteReceipt(std::string_view author, std::string payload);

 private:
  mf::Cid write(const WriteKind& kind, Envelope e, bool sign_it, std::string_view fetched_from);
  void sign(const WriteKind& kind, Envelope& e) const;
  void index(const WriteKind& kind, const mf::Cid& cid, const Envelope& e,
             std::string_view fetched_from);
  BlockPusher* pusher() const;
  std::string keyFor(std::string_view did) const;

  Index* index_;
  Store* blocks_;
  mutable std::mutex mu_;  // guards keys_ and pusher_
  std::map<std::string, std::string, std::less<>> keys_;
  BlockPusher* pusher_ = nullptr;
};

// Announces a root and then each of its shards, in order, in the background.
void DistributeShards(BlockPusher& pusher, const mf::Cid& root, const std::vector<mf::Cid>& shards);

// Compact form of a JSON text (white space outside strings removed); throws for text that is
// not JSON. An empty text gives "null".
std::string CompactJSON(std::string_view json);

}  // namespace velk::cas
