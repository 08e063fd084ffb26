// Erasure-coded shards of a block: Reed-Solomon with 10 data and 4 parity shards (ISA-L, a
// Cauchy generator matrix over GF(2^8)), systematic, equal shard lengths, zero padding; the
// shard record that carries one shard as a block of its own; and storing and recovering an
// envelope through its shards in the block store.
//
// Thread-safety: free functions without shared state; the block store takes its own locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cas/envelope.h"
#include "internal/cas/store.h"

namespace velk::cas {

inline constexpr int kDataShards = 10;
inline constexpr int kParityShards = 4;
inline constexpr int kTotalShards = kDataShards + kParityShards;
inline constexpr size_t kMinErasureSize = 256;  // shorter encodings get no shards

// The 14 shards of data. Throws "split data: %w" for empty data.
std::vector<std::string> ErasureEncode(std::string_view data);
// Rebuilds from exactly 14 slots (empty where missing), checks the parity and joins the data
// shards, cut to length when 0 < length < joined. Throws "expected %d shards, got %d",
// "reconstruct: %w" (also with fewer than 10 filled slots) or "verification failed after
// reconstruction".
std::string ErasureDecode(const std::vector<std::string>& shards, int64_t length);

struct ShardBlock {
  mf::Cid OriginalCID;
  uint64_t ShardIndex = 0;
  uint64_t TotalShards = kTotalShards;
  uint64_t DataShards = kDataShards;
  uint64_t OriginalLen = 0;
  std::string ShardData;
};
// The record's CBOR map with keys 1 to 6 in order.
std::string MarshalShard(const ShardBlock& s);
// nullopt for bytes that are not a shard record.
std::optional<ShardBlock> UnmarshalShard(std::string_view bytes);

struct ErasureStoreResult {
  mf::Cid CID;
  std::vector<mf::Cid> Shards;  // stored shards in index order
};
// Puts the envelope, then (for an encoding of 256 bytes or more) its 14 shard records straight
// into the raw blockstore. Throws "put original: %w"; a failed shard only logs a warning.
ErasureStoreResult ErasureStore(Store& blocks, const Envelope& e);
// Rebuilds an envelope from locally stored shards. Throws "need at least %d shards, got %d",
// "erasure decode: %w" or "cbor decode: %w". The result is not checked against its CID here.
Envelope ErasureRecover(Store& blocks, const std::vector<mf::Cid>& shard_cids);

}  // namespace velk::cas
