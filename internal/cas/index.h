// The block index: a table of the shared database that lists the stored blocks with their
// kind, author, size and time and three flags, so that blocks can be listed, counted and
// picked by kind without walking the block store. This header is the content store's view of
// it; SQLiteIndex puts it on the shared database (internal/store/cas.h), tests may fake it.
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cas/envelope.h"
#include "internal/store/cas.h"

namespace velk::cas {

using store::BlockMeta;
using store::BlockStats;
using store::RebuiltRow;

class Index {
 public:
  virtual ~Index() = default;

  // INSERT OR REPLACE of the row: flags return to 0. Throws "index block %s: %w".
  virtual void IndexBlock(std::string_view cid_text, const Envelope& e, int64_t size,
                          std::string_view fetched_from) = 0;
  // Single-row updates; a CID without a row is no error.
  virtual void SetBlockVerified(std::string_view cid_text) = 0;
  virtual void SetBlockPinned(std::string_view cid_text, bool pinned) = 0;
  virtual void SetBlockReplicas(std::string_view cid_text, int64_t n) = 0;
  virtual void DeleteBlockIndex(std::string_view cid_text) = 0;
  // nullopt when there is no row; throws "get block meta: %w".
  virtual std::optional<BlockMeta> GetBlockMeta(std::string_view cid_text) = 0;
  // Rows of one kind (all kinds when block_type <= 0), newest first. A negative limit means no
  // limit. Throws "list blocks: %w".
  virtual std::vector<BlockMeta> ListBlocks(int64_t block_type, int64_t limit, int64_t offset) = 0;
  // Throws "block stats: %w".
  virtual BlockStats GetBlockStats() = 0;

  // Receives one rebuilt row; returns whether it was inserted.
  using RowSink = std::function<bool(const RebuiltRow&)>;
  // Replaces the whole table, in one transaction, by the rows that walk hands to its sink.
  // A walk that throws ends the rebuild with "list cas keys: %w" and leaves the table as it
  // was. Returns the number of rows inserted. Throws "begin rebuild: %w", "clear blocks: %w",
  // "commit rebuild: %w".
  virtual int64_t RebuildBlockIndex(const std::function<void(const RowSink&)>& walk) = 0;
};

// The index in the shared database's cas_blocks table.
class SQLiteIndex : public Index {
 public:
  explicit SQLiteIndex(store::Store& db) : index_(db) {}
  void IndexBlock(std::string_view cid_text, const Envelope& e, int64_t size,
                  std::string_view fetched_from) override {
    index_.IndexBlock(cid_text, e.Type, e.Author, size, e.Timestamp, fetched_from);
  }
  void SetBlockVerified(std::string_view c) override { index_.SetBlockVerified(c); }
  void SetBlockPinned(std::string_view c, bool p) override { index_.SetBlockPinned(c, p); }
  void SetBlockReplicas(std::string_view c, int64_t n) override { index_.SetBlockReplicas(c, n); }
  void DeleteBlockIndex(std::string_view c) override { index_.DeleteBlockIndex(c); }
  std::optional<BlockMeta> GetBlockMeta(std::string_view c) override {
    return index_.GetBlockMeta(c);
  }
  std::vector<BlockMeta> ListBlocks(int64_t type, int64_t limit, int64_t offset) override {
    return index_.ListBlocks(type, limit, offset);
  }
  BlockStats GetBlockStats() override { return index_.GetBlockStats(); }
  int64_t RebuildBlockIndex(const std::function<void(const RowSink&)>& walk) override {
    return index_.RebuildBlockIndex(walk);
  }

 private:
  store::BlockIndex index_;
};

}  // namespace velk::cas
