#include "internal/cas/gc.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "internal/base/log.h"

namespace velk::cas {
namespace {

struct Candidate {
  mf::Cid key;           // as listed (raw codec)
  std::string cid_text;  // envelope CID, the index's key
  int64_t timestamp = 0;
  bool pinned = false;
  int64_t replicas = 0;
  int64_t indexed_size = 0;  // what the block adds to the indexed total (0 when not indexed)
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t GC(std::stop_token stop, Store& blocks, Index& index, int64_t quota_mb,
           std::chrono::nanoseconds min_age, bool protect_pinned) {
  if (quota_mb <= 0) return 0;
  int64_t used;
  try {
    used = index.GetBlockStats().TotalSizeBytes;
  } catch (const std::exception& e) {
    throw Error::Wrap("gc size", e);
  }
  const int64_t quota = quota_mb * 1048576;
  if (quota >= used) return 0;

  std::vector<Candidate> candidates;
  try {
    std::unordered_map<std::string, BlockMeta> rows;
    for (auto& m : index.ListBlocks(0, -1, 0)) rows.emplace(m.CID, std::move(m));
    blocks.RawBlockstore().ForEach([&](const mf::Cid& key, std::string_view bytes) {
      if (stop.stop_requested()) throw Error(ErrCanceled);
      Envelope e;
      try {
        e = UnmarshalEnvelope(bytes);
      } catch (const std::exception&) {
        return true;  // erasure shards and other non-envelope blocks are never collected
      }
      Candidate c{key, EnvelopeCID(key).ToString(), e.Timestamp};
      if (auto it = rows.find(c.cid_text); it != rows.end()) {
        c.pinned = it->second.Pinned;
        c.replicas = it->second.Replicas;
        c.indexed_size = it->second.Size;
      }
      candidates.push_back(std::move(c));
      return true;
    });
  } catch (const Error& e) {
    if (Is(e, ErrCanceled)) throw;
    throw Error::Wrap("gc list", e);
  } catch (const std::exception& e) {
    throw Error::Wrap("gc list", e);
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.pinned != b.pinned) return !a.pinned;
                     if (a.replicas != b.replicas) return a.replicas < b.replicas;
                     return a.timestamp < b.timestamp;
                   });

  // Blocks stamped after this are too young (compared this way round, odd stamps cannot
  // overflow the subtraction).
  const int64_t youngest_allowed = NowNanos() - min_age.count();
  int64_t running = used, deleted = 0;
  for (const auto& c : candidates) {
    if (running <= quota) break;
    if (protect_pinned && c.pinned) continue;
    if (min_age.count() > 0 && c.timestamp > youngest_allowed) continue;
    try {
      blocks.Delete(c.key);
    } catch (const std::exception&) {
      continue;  // the block stays and still counts
    }
    try {
      index.DeleteBlockIndex(c.cid_text);
    } catch (const std::exception& e) {
      log::Linef("[cas-gc] WARN: unindex {}: {}", ShortCID(c.cid_text), e.what());
    }
    running -= c.indexed_size;
    ++deleted;
  }
  if (deleted > 0) {
    try {
      blocks.RawBlockstore().Compact();  // give the space back to the disk now
    } catch (const std::exception& e) {
      log::Linef("[cas-gc] WARN: compact: {}", e.what());
    }
  }
  return deleted;
}

int64_t HourlyGC(std::stop_token stop, Store& blocks, Index& index, int64_t storage_mb) {
  try {
    if (storage_mb <= 0 || index.GetBlockStats().TotalSizeBytes <= storage_mb * 1048576) return 0;
    int64_t n = GC(stop, blocks, index, storage_mb, kGCMinAge, true);
    if (n > 0) log::Linef("[cas-gc] freed {} blocks", n);
    return n;
  } catch (const std::exception& e) {
    log::Linef("[cas-gc] error: {}", e.what());
    return 0;
  }
}

void PeriodicRebuild(Index& index, Store& blocks) noexcept {
  try {
    RebuildIndex(index, blocks);
  } catch (const std::exception& e) {
    log::Linef("[store] index rebuild error: {}", e.what());
  }
}

int64_t RebuildIndex(Index& index, Store& blocks) {
  int64_t n = index.RebuildBlockIndex([&](const Index::RowSink& sink) {
    blocks.RawBlockstore().ForEach([&](const mf::Cid& key, std::string_view bytes) {
      Envelope e;
      try {
        e = UnmarshalEnvelope(bytes);
      } catch (const std::exception&) {
        return true;  // erasure shards are not envelopes
      }
      sink(RebuiltRow{EnvelopeCID(key).ToString(), e.Type, e.Author,
                      static_cast<int64_t>(bytes.size()), e.Timestamp});
      return true;
    });
  });
  log::Linef("[store] rebuilt CAS index: {} blocks", n);
  return n;
}

namespace {

IndexCheck compare(Index& index, Store& blocks) {
  IndexCheck c;
  c.IndexBlocks = index.GetBlockStats().TotalBlocks;
  std::vector<mf::Cid> stored_sample;
  blocks.RawBlockstore().ForEach([&](const mf::Cid& key, std::string_view bytes) {
    try {
      UnmarshalEnvelope(bytes);
    } catch (const std::exception&) {
      return true;  // not an envelope: the index never lists it
    }
    ++c.StoreBlocks;
    if (static_cast<int64_t>(stored_sample.size()) < kCheckSample) stored_sample.push_back(key);
    return true;
  });
  for (const BlockMeta& row : index.ListBlocks(0, kCheckSample, 0)) {
    ++c.IndexSampled;
    std::optional<mf::Cid> cid;
    try {
      cid = mf::Cid::Parse(row.CID);
    } catch (const std::exception&) {
      // a row that names no CID has no block either
    }
    if (!cid || !blocks.Has(*cid)) ++c.MissingFromStore;
  }
  for (const mf::Cid& key : stored_sample) {
    ++c.StoreSampled;
    if (!index.GetBlockMeta(EnvelopeCID(key).ToString())) ++c.MissingFromIndex;
  }
  return c;
}

}  // namespace

IndexCheck CheckIndexAgainstStore(Index& index, Store& blocks) noexcept {
  IndexCheck c;
  try {
    c = compare(index, blocks);
  } catch (const std::exception& e) {
    log::Linef("[cas] WARN: could not compare the block index with the block store: {}", e.what());
    return c;
  }
  if (c.Agree()) {
    log::Linef("[cas] block index matches the block store: {} blocks", c.StoreBlocks);
    return c;
  }
  log::Linef(
      "[cas] WARN: block index and block store disagree: the index lists {} blocks, the store "
      "holds {}; {} of {} sampled index rows have no block, {} of {} sampled blocks have no "
      "index row; rebuilding the index from the store",
      c.IndexBlocks, c.StoreBlocks, c.MissingFromStore, c.IndexSampled, c.MissingFromIndex,
      c.StoreSampled);
  try {
    // A rebuild writes fresh rows; the marks that only the index knows are carried over.
    std::vector<BlockMeta> marked;
    for (BlockMeta& row : index.ListBlocks(0, -1, 0)) {
      if (row.Pinned || row.Replicas != 0) marked.push_back(std::move(row));
    }
    c.Rebuilt = RebuildIndex(index, blocks);
    for (const BlockMeta& row : marked) {
      if (row.Pinned) index.SetBlockPinned(row.CID, true);
      if (row.Replicas != 0) index.SetBlockReplicas(row.CID, row.Replicas);
    }
  } catch (const std::exception& e) {
    log::Linef("[cas] WARN: index rebuild failed: {}", e.what());
  }
  return c;
}

}  // namespace velk::cas
