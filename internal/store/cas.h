// Block index family: the table cas_blocks, which lists the content store's blocks with their
// kind, author, size and time and three flags (pinned, replicas, verified), so that blocks can
// be listed, counted and picked by kind without walking the block store.
//
// BlockIndex runs its SQL through Store::DB(), serialised by SQLite's own locking and busy
// timeout; a rebuild is one transaction. Safe for concurrent use; it borrows the Store, which
// must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::store {

class Store;

// One row of cas_blocks, as the API serves it.
struct BlockMeta {
  std::string CID;
  int64_t BlockType = 0;
  std::string Author;
  int64_t Size = 0;       // the payload's length (writer rows) or the stored block's (rebuilt rows)
  int64_t Timestamp = 0;  // Unix nanoseconds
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

// A row that a rebuild inserts: verified, sized by the stored block.
struct RebuiltRow {
  std::string CID;
  int64_t BlockType = 0;
  std::string Author;
  int64_t Size = 0;
  int64_t Timestamp = 0;
};

class BlockIndex {
 public:
  explicit BlockIndex(Store& store) : store_(store) {}

  // INSERT OR REPLACE of cid, block_type, author, size, timestamp, fetched_from: a row that
  // existed is replaced whole, so its flags return to 0. Throws "index block %s: %w" with the
  // first 16 characters of the CID (a size outside 1..4194304 fails the table's check).
  void IndexBlock(std::string_view cid, int64_t block_type, std::string_view author, int64_t size,
                  int64_t timestamp, std::string_view fetched_from);
  // Single-row updates; a CID without a row is no error. Throw the database's error as it is.
  void SetBlockVerified(std::string_view cid);
  void SetBlockPinned(std::string_view cid, bool pinned);
  void SetBlockReplicas(std::string_view cid, int64_t n);
  void DeleteBlockIndex(std::string_view cid);
  // nullopt when there is no row; throws "get block meta: %w".
  std::optional<BlockMeta> GetBlockMeta(std::string_view cid);
  // Rows of one kind (every kind when block_type <= 0), newest first; a negative limit means
  // no limit. Throws "list blocks: %w".
  std::vector<BlockMeta> ListBlocks(int64_t block_type, int64_t limit, int64_t offset);
  // Throws "block stats: %w".
  BlockStats GetBlockStats();

  // Receives one rebuilt row; returns whether its insert succeeded.
  using RowSink = std::function<bool(const RebuiltRow&)>;
  // Replaces the whole table, in one transaction, by the rows walk hands to the sink; a row
  // whose insert fails is skipped. Returns the number inserted. Throws "begin rebuild: %w",
  // "clear blocks: %w", "list cas keys: %w" (walk threw) or "commit rebuild: %w", and then
  // the table is as it was.
  int64_t RebuildBlockIndex(const std::function<void(const RowSink&)>& walk);

 private:
  Store& store_;
};

}  // namespace velk::store
