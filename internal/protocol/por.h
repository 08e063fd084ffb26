// The registry front, POR: the protocol object table (objects.h) behind an in-memory cache
// keyed by "<type>:<cid>". A cached value is the typed document stored through the POR during
// this run, or the table's row as read (after a restart, say); callers tell them apart by the
// variant's alternative. The cache is warmed with every row when the POR is built.
//
// A key without a colon lives in the cache only. Load compares the type of a row it reads with
// the key's (evidence and esdp being one family), so "ets:<cid>" never answers a specification.
// Stores compute the CID references a document carries itself (a contract's and a template's
// specification) and record them, so that lineage links a contract to its specification.
//
// Safe for concurrent use: the cache has its own lock, held briefly; table writes run outside
// it. Values handed out are immutable and shared.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/protocol/ccp.h"
#include "internal/protocol/esdp.h"
#include "internal/protocol/ets.h"
#include "internal/protocol/objects.h"
#include "internal/protocol/tsir.h"

namespace velk::protocol {

// Records of other kinds that are stored as their JSON (lifecycle envelopes, negotiation and
// invitation records) use the json alternative.
using Object = std::variant<ProtocolObject, tsir::TaskDoc, ccp::Contract, ets::Template,
                            esdp::EvidencePackage, ordered_json>;
using ObjectPtr = std::shared_ptr<const Object>;

// The JSON that the API serves for a cached value.
ordered_json ObjectJSON(const Object& o);

// Splits a key at its first colon; a key without one is all type and no CID.
std::pair<std::string, std::string> parseKey(std::string_view key);

class POR {
 public:
  // store may be null: the registry is then a cache only. With a store, the cache is warmed
  // now ("[por] warmed cache with %d protocol objects").
  explicit POR(ObjectStore* store);

  // Caches value under key and, with a store and a CID in the key, writes its row. Throws (and
  // logs "[por] persist error for %s: %v") when the table refuses or fails; the cache then
  // keeps what it had, so it never answers an object the table does not hold.
  void Store(const std::string& key, Object value);
  // As Store, with metadata. Without a value, the metadata is attached to the existing row (a
  // CID without a row changes nothing) and the cache is not touched.
  void StoreWithMeta(const std::string& key, std::optional<Object> value,
                     const std::string& task_id, const std::string& semantic_id,
                     const std::string& author, const std::vector<std::string>& refs);
  // The cached value, else the table's row of the key's CID and type (then cached); null when
  // neither has it. Never throws.
  ObjectPtr Load(const std::string& key);
  // Calls fn for cached entries until it returns false.
  void Range(const std::function<bool(const std::string&, const ObjectPtr&)>& fn) const;
  // Removes the key from the cache and its row from the table.
  void Delete(const std::string& key);
  std::vector<ProtocolObject> GetByTask(std::string_view task_id) const;
  std::vector<ProtocolObject> GetByTaskAndType(std::string_view task_id,
                                               std::string_view type) const;
  std::vector<ProtocolObject> GetLineage(std::string_view cid) const;
  ObjectStore* Objects() const { return store_; }
  size_t CacheSize() const;

 private:
  void warmCache();
  void put(const std::string& key, ObjectPtr value);
  void persist(const std::string& key, const Object& value, ProtocolObject row);

  ObjectStore* store_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ObjectPtr> cache_;
};

}  // namespace velk::protocol
