// The block store: the one place where the node's blocks are written and read. Every read
// re-derives the CID from the decoded envelope and, when a key resolver is set, checks the
// author's signature, so altered or stripped data is refused instead of served. The verifying
// blockstore is a second view of the same storage for the block exchange: its reads apply the
// same checks and it writes only correctly signed envelopes under their own CID.
//
// (This Store is the content store's, not the shared database's velk::store::Store.)
//
// Thread-safety: Store and VerifiedBlockstore are safe for concurrent use. The resolver is
// guarded by its own lock, held only to copy it; checks run outside it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cas/blockstore.h"
#include "internal/cas/envelope.h"

namespace velk::cas {

// The author's 32-byte Ed25519 public key, or an exception when it cannot be found.
using KeyResolver = std::function<std::string(std::string_view author_did)>;

inline const Sentinel ErrBlockNotFound{"block not found"};

// The daemon's resolver: the Ed25519 key of a did:key DID, with the DID parser's errors.
KeyResolver DIDKeyResolver();

// "<data folder>/cas/blocks": where the daemon keeps the datastore.
std::string DatastoreFolder(const std::string& data_dir);

// The envelope CID (version 1, dag-cbor) over the multihash of a listed raw-codec CID.
mf::Cid EnvelopeCID(const mf::Cid& listed);

// The read-path signature check: accepted without a resolver; otherwise throws "TAMPER
// DETECTED: block from %s has no signature (stripped or forged)", "unverifiable block: cannot
// resolve key for author %s: %w", "signature verification error: %w" or "TAMPER DETECTED:
// invalid signature for author %s on block".
void VerifySignatureOnRead(const Envelope& e, const KeyResolver& resolver);

class Store {
 public:
  // Opens or creates the datastore in folder; throws with the datastore's error.
  static std::unique_ptr<Store> NewStore(const std::string& folder);

  // Stores the full encoding under the envelope's CID and returns the CID. Throws, in order of
  // the checks: "store closed", "compute cid: %w", "block too large: %d > %d",
  // "blockstore put: %w". A second Put of the same CID succeeds and keeps the first bytes.
  mf::Cid Put(const Envelope& e);
  // The decoded envelope, checked against the CID and (with a resolver) its signature. Throws
  // "blockstore get: %w" (ErrBlockNotFound when absent), "unmarshal: %w", "recompute cid: %w",
  // "CID integrity check failed: stored data tampered (expected %s, got %s)" or
  // "signature check: %w".
  Envelope Get(const mf::Cid& cid);
  // The stored bytes without any check; "blockstore get: %w" as Get.
  Block GetRaw(const mf::Cid& cid);
  bool Has(const mf::Cid& cid);
  void Delete(const mf::Cid& cid);  // not an error when absent
  // The stored keys as raw-codec CIDs.
  std::vector<mf::Cid> AllKeys();
  // The raw blockstore, for collection, rebuild and the operations that work on raw blocks.
  Blockstore& RawBlockstore() { return *bs_; }

  void SetKeyResolver(KeyResolver resolver);
  KeyResolver Resolver() const;
  // The datastore's disk use in bytes.
  uint64_t Size();
  // The first call closes the datastore and reports its error; later calls do nothing.
  void Close();

 private:
  explicit Store(std::unique_ptr<Blockstore> bs) : bs_(std::move(bs)) {}

  std::unique_ptr<Blockstore> bs_;
  std::atomic<bool> closed_{false};
  mutable std::shared_mutex resolver_mu_;
  KeyResolver resolver_;
};

// The blockstore handed to the block exchange. Its resolver is fixed at creation.
class VerifiedBlockstore {
 public:
  VerifiedBlockstore(Blockstore& inner, KeyResolver resolver)
      : inner_(inner), resolver_(std::move(resolver)) {}

  // Passes straight through.
  void ForEachKey(const std::function<bool(const mf::Cid&)>& fn) { inner_.ForEachKey(fn); }
  void DeleteBlock(const mf::Cid& cid) { inner_.Delete(cid); }
  // Throws the inner error unchanged (ErrBlockNotFound when absent), "verified get:
  // unmarshal: %w", "verified get: recompute cid: %w", "verified get: CID integrity failed
  // (tampered data)" or "verified get: %w" around the read-path signature check.
  Block Get(const mf::Cid& cid);
  std::optional<size_t> GetSize(const mf::Cid& cid) { return inner_.GetSize(cid); }
  bool Has(const mf::Cid& cid) { return inner_.Has(cid); }
  // Writes only an envelope whose CID is the block's and (with a resolver) whose signature
  // verifies; the refusals are "verified put: ..." texts.
  void Put(const Block& block);
  // Put for each block in order; stops at the first error, keeping the blocks before it.
  void PutMany(const std::vector<Block>& blocks);

 private:
  Blockstore& inner_;
  KeyResolver resolver_;
};

}  // namespace velk::cas
