// Upkeep of the content store: garbage collection under the storage quota, the rebuild of the
// block index from the block store, and the start-up check that the two still agree.
//
// Collection measures the store's use as the sum of block sizes in the block index, not the
// size of the datastore's files: an LSM store frees disk space only when it compacts, so its
// files would still show deleted blocks and every pass would delete again. Each deleted block
// leaves the index at once, so the next pass sees the space as freed.
//
// Both functions are safe to run concurrently with other users of the stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "internal/cas/index.h"
#include "internal/cas/store.h"

namespace velk::cas {

inline const Sentinel ErrCanceled{"context canceled"};

inline constexpr std::chrono::hours kGCMinAge{24};

// Deletes envelope blocks, oldest first, until the indexed total is at or below quota_mb MiB,
// never touching blocks younger than min_age nor (with protect_pinned) pinned ones; erasure
// shards and other non-envelope blocks are never collected. quota_mb 0 or less means no quota:
// nothing is deleted. Returns the number of blocks deleted. Throws "gc size: %w" or "gc list:
// %w" before deleting anything, and ErrCanceled when stop is requested during the listing.
int64_t GC(std::stop_token stop, Store& blocks, Index& index, int64_t quota_mb,
           std::chrono::nanoseconds min_age, bool protect_pinned);

// One run of the hourly collection: when the indexed total is above the quota, collects with
// the 24-hour minimum age and pinned blocks protected, and prints "[cas-gc] error: %v" or
// "[cas-gc] freed %d blocks". Never throws; returns the number deleted.
int64_t HourlyGC(std::stop_token stop, Store& blocks, Index& index, int64_t storage_mb);

// One run of the periodic index rebuild; prints "[store] index rebuild error: %v" on failure.
void PeriodicRebuild(Index& index, Store& blocks) noexcept;

// Replaces the block index by what the block store holds: every stored envelope under its
// envelope CID, verified, sized by its stored bytes. Prints "[store] rebuilt CAS index: %d
// blocks". Throws the index's rebuild errors; a failed rebuild leaves the index as it was.
int64_t RebuildIndex(Index& index, Store& blocks);

// How many keys the start-up check samples on each side.
inline constexpr int64_t kCheckSample = 64;

// What the start-up check found.
struct IndexCheck {
  int64_t IndexBlocks = 0;       // rows of the index
  int64_t StoreBlocks = 0;       // envelopes in the block store
  int64_t IndexSampled = 0;      // newest index rows looked up in the store
  int64_t MissingFromStore = 0;  // ... and not found there
  int64_t StoreSampled = 0;      // stored envelopes looked up in the index
  int64_t MissingFromIndex = 0;  // ... and not found there
  int64_t Rebuilt = -1;          // rows after the rebuild; -1 when none ran
  bool Agree() const {
    return IndexBlocks == StoreBlocks && MissingFromStore == 0 && MissingFromIndex == 0;
  }
};

// Compares the index with the block store: the counts, and up to kCheckSample keys each way
// (the newest index rows, the first stored envelopes). When they disagree it says so in one
// "[cas] WARN: ..." line with the numbers and rebuilds the index from the store, keeping the
// pin and replica marks of the blocks that are still stored. Cost: one pass over the store.
// Never throws; a failure is logged and reported as no rebuild.
IndexCheck CheckIndexAgainstStore(Index& index, Store& blocks) noexcept;

}  // namespace velk::cas
