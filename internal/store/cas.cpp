#include "internal/store/cas.h"

#include "internal/base/error.h"
#include "internal/store/store.h"
#include "internal/store/unsynced.h"

namespace velk::store {
namespace {

constexpr std::string_view kMetaColumns =
    "cid, block_type, author, size, timestamp, pinned, replicas, verified, fetched_from";

BlockMeta ScanMeta(const sql::Row& r) {
  return BlockMeta{r.Text(0),     r.Int(1), r.Text(2),     r.Int(3), r.Int(4),
                   r.Int(5) == 1, r.Int(6), r.Int(7) == 1, r.Text(8)};
}

}  // namespace

void BlockIndex::IndexBlock(std::string_view cid, int64_t block_type, std::string_view author,
                            int64_t size, int64_t timestamp, std::string_view fetched_from) {
  try {
    // The block itself is put in the blockstore without a sync, so its row here has no need
    // to outlast it.
    sql::UnsyncedTx tx(store_.DB());
    tx.Exec(
        "INSERT OR REPLACE INTO cas_blocks (cid, block_type, author, size, timestamp, "
        "fetched_from) VALUES (?, ?, ?, ?, ?, ?)",
        cid, block_type, author, size, timestamp, fetched_from);
    tx.Commit();
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "index block {}: ", cid.substr(0, 16));
  }
}

void BlockIndex::SetBlockVerified(std::string_view cid) {
  store_.DB().Exec("UPDATE cas_blocks SET verified = 1 WHERE cid = ?", cid);
}

void BlockIndex::SetBlockPinned(std::string_view cid, bool pinned) {
  store_.DB().Exec("UPDATE cas_blocks SET pinned = ? WHERE cid = ?", pinned ? 1 : 0, cid);
}

void BlockIndex::SetBlockReplicas(std::string_view cid, int64_t n) {
  store_.DB().Exec("UPDATE cas_blocks SET replicas = ? WHERE cid = ?", n, cid);
}

void BlockIndex::DeleteBlockIndex(std::string_view cid) {
  store_.DB().Exec("DELETE FROM cas_blocks WHERE cid = ?", cid);
}

std::optional<BlockMeta> BlockIndex::GetBlockMeta(std::string_view cid) {
  std::optional<sql::Row> row;
  try {
    row = store_.DB().QueryRow(
        "SELECT " + std::string(kMetaColumns) + " FROM cas_blocks WHERE cid = ?", cid);
  } catch (const std::exception& e) {
    throw Error::Wrap("get block meta", e);
  }
  if (!row) return std::nullopt;
  return ScanMeta(*row);
}

std::vector<BlockMeta> BlockIndex::ListBlocks(int64_t block_type, int64_t limit, int64_t offset) {
  const std::string select = "SELECT " + std::string(kMetaColumns) + " FROM cas_blocks";
  std::optional<sql::Rows> rows;
  try {
    if (block_type <= 0) {
      rows.emplace(
          store_.DB().Query(select + " ORDER BY timestamp DESC LIMIT ? OFFSET ?", limit, offset));
    } else {
      rows.emplace(store_.DB().Query(
          select + " WHERE block_type = ? ORDER BY timestamp DESC LIMIT ? OFFSET ?", block_type,
          limit, offset));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("list blocks", e);
  }
  std::vector<BlockMeta> out;
  for (const sql::Row& r : *rows) out.push_back(ScanMeta(r));
  return out;
}

BlockStats BlockIndex::GetBlockStats() {
  try {
    auto row = store_.DB().QueryRow(
        "SELECT COUNT(*), COALESCE(SUM(size), 0), COALESCE(SUM(pinned), 0), "
        "COALESCE(SUM(verified), 0) FROM cas_blocks");
    if (!row) return {};
    return BlockStats{row->Int(0), row->Int(1), row->Int(2), row->Int(3)};
  } catch (const std::exception& e) {
    throw Error::Wrap("block stats", e);
  }
}

int64_t BlockIndex::RebuildBlockIndex(const std::function<void(const RowSink&)>& walk) {
  std::optional<sql::Tx> tx;
  try {
    tx.emplace(store_.DB().Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("begin rebuild", e);
  }
  try {
    tx->Exec("DELETE FROM cas_blocks");
  } catch (const std::exception& e) {
    throw Error::Wrap("clear blocks", e);  // the Tx rolls back as it goes out of scope
  }
  int64_t count = 0;
  try {
    walk([&](const RebuiltRow& r) {
      try {
        tx->Exec(
            "INSERT OR REPLACE INTO cas_blocks (cid, block_type, author, size, timestamp, "
            "verified) VALUES (?, ?, ?, ?, ?, 1)",
            r.CID, r.BlockType, r.Author, r.Size, r.Timestamp);
      } catch (const std::exception&) {
        return false;  // e.g. a size the table's check refuses
      }
      ++count;
      return true;
    });
  } catch (const std::exception& e) {
    throw Error::Wrap("list cas keys", e);
  }
  try {
    tx->Commit();
  } catch (const std::exception& e) {
    throw Error::Wrap("commit rebuild", e);
  }
  return count;
}

}  // namespace velk::store
