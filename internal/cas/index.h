// The block index: a table of the shared database that lists the stored blocks with their
// kind, author, size and time and three flags, so that blocks can be listed, counted and
// picked by kind without walking the block store. This header is the content store's view of
// it; the database implements it (internal/store/cas.h), tests may fake it.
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

namespace velk::cas {

// One row of the index.
struct BlockMeta {
  std::string CID;
  int64_t BlockType = 0;
  std::string Author;
  int64_t Size = 0;  // the payload's length (writer rows) or the stored block's (rebuilt rows)
  int64_t Timestamp = 0;
  bool Pinned = false;
  int64_t Replicas = 0;
  bool Verified = false;
  std::string FetchedFrom;  // "local", "remote", or empty for rebuilt rows
};

struct BlockStats {
  int64_t TotalBlocks = 0;
  int64_t TotalSizeBytes = 0;
  int64_t PinnedBlocks = 0;
  int64_t VerifiedCount = 0;
};

// A row that a rebuild inserts (verified, from the stored block).
struct RebuiltRow {
  std::string CID;
  BlockType Type = 0;
  std::string Author;
  int64_t Size = 0;
  int64_t Timestamp = 0;
};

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

}  // namespace velk::cas
