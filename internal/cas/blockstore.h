// The raw blockstore under the content store: bytes kept on local disk in an embedded
// log-structured key-value store (RocksDB with Zstandard-compressed data blocks), keyed by the
// multihash of their CID, so any CID with the same multihash finds the same bytes whatever its
// codec. Writing is first-come: a second write under a stored multihash succeeds and changes
// nothing. It checks nothing about the bytes; the block store (store.h) does.
//
// Thread-safety: safe for concurrent use; Close may run while other calls are in flight, which
// then fail with "datastore closed" instead of touching a closed database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cas/verified_cache.h"
#include "lib/multiformats/cid.h"

namespace velk::cas {

inline const Sentinel ErrDatastoreClosed{"datastore closed"};

struct Block {
  mf::Cid Cid;
  std::string Data;
};

class Blockstore {
 public:
  // Opens or creates the datastore in folder (and its parents). Throws with the datastore's
  // own error text when it cannot.
  static std::unique_ptr<Blockstore> Open(const std::string& folder);
  ~Blockstore();
  Blockstore(const Blockstore&) = delete;
  Blockstore& operator=(const Blockstore&) = delete;

  // Stores the bytes under the CID's multihash unless something is stored there already.
  void Put(const Block& block);
  // The stored bytes, or nullopt when nothing is stored under the multihash.
  std::optional<std::string> Get(const mf::Cid& cid);
  bool Has(const mf::Cid& cid);
  std::optional<size_t> GetSize(const mf::Cid& cid);
  // Not an error when nothing was stored.
  void Delete(const mf::Cid& cid);
  // Visits every stored block in key order as (raw-codec CID, bytes) until fn returns false.
  // The bytes are valid only during the call.
  void ForEach(const std::function<bool(const mf::Cid&, std::string_view)>& fn);
  // Visits the keys only, as raw-codec CIDs, without reading the values.
  void ForEachKey(const std::function<bool(const mf::Cid&)>& fn);
  // Rewrites the datastore's files so that deleted blocks give their disk space back.
  void Compact();
  // Bytes of the datastore's files on disk.
  uint64_t DiskUsage();
  // Closes the datastore; later calls fail. Returns the close error, if any, once.
  void Close();
  // What the block store verified on recent reads. Delete erases its block here and Close
  // clears it, so nothing deleted or closed is served from it.
  VerifiedCache& Verified() { return verified_; }

 private:
  struct Impl;
  explicit Blockstore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_mutex life_mu_;  // shared by every operation, exclusive for Close
  VerifiedCache verified_;
};

}  // namespace velk::cas
