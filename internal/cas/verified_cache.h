// The decoded envelopes of recently read blocks that passed the read checks (CID and, with a
// resolver, signature), so that a hot read needs neither a second hash of the block nor a second
// signature check. Bounded in bytes and in entries, least recently used first out. The block
// store erases a block here when it deletes it and clears everything when it closes; the owner
// clears it when the read checks change (a new key resolver).
//
// A read that missed fills the cache only if nothing was erased since it started
// (Generation() before the read, passed to Insert): a delete that ran between the disk read and
// the insert can never leave its block servable here.
//
// Thread-safety: safe for concurrent use; every call holds one short lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/cas/envelope.h"
#include "lib/multiformats/cid.h"

namespace velk::cas {

class VerifiedCache {
 public:
  // Room for the 64 most recent blocks of 1 MiB with their decoding.
  static constexpr size_t kDefaultMaxBytes = 80u << 20;
  static constexpr size_t kDefaultMaxEntries = 4096;

  explicit VerifiedCache(size_t max_bytes = kDefaultMaxBytes,
                         size_t max_entries = kDefaultMaxEntries)
      : max_bytes_(max_bytes), max_entries_(max_entries) {}

  // Read before the disk read whose result may be inserted.
  uint64_t Generation() const;
  // The envelope verified under exactly this CID, or null.
  std::shared_ptr<const Envelope> Find(const mf::Cid& cid);
  // Keeps the envelope, costing bytes, unless something was erased or cleared since generation
  // or it alone exceeds the byte bound; evicts the least recently used to stay within bounds.
  void Insert(const mf::Cid& cid, std::shared_ptr<const Envelope> e, size_t bytes,
              uint64_t generation);
  // Forgets whatever is kept under the CID's multihash (any codec).
  void Erase(const mf::Cid& cid);
  void Clear();

  size_t Bytes() const;
  size_t Entries() const;

 private:
  struct Entry {
    std::string key;  // the multihash, as the datastore keys blocks
    mf::Cid cid;
    std::shared_ptr<const Envelope> envelope;
    size_t bytes;
  };
  void evictLocked();

  const size_t max_bytes_, max_entries_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
  size_t bytes_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace velk::cas
