// Capacity records: the storage class a node offers, announced as a DHT provider record of a
// fixed CID per class, the same on every node.
#pragma once

#include <cstdint>
#include <string>

#include "lib/multiformats/cid.h"

namespace velk::cas {

// "seed" (10000 MB or more), "large" (1000 to 9999), "medium" (100 to 999), else "small".
inline std::string CapacityTier(int64_t storage_mb) {
  if (storage_mb >= 10000) return "seed";
  if (storage_mb >= 1000) return "large";
  if (storage_mb >= 100) return "medium";
  return "small";
}

// Version 1, raw codec, SHA2-256 of "/velk/capacity/<tier>".
inline mf::Cid CapacityKey(const std::string& tier) {
  return mf::Cid::Sum(mf::kCodecRaw, "/velk/capacity/" + tier);
}

}  // namespace velk::cas
