// How much a DHT node keeps for others: records and provider entries, and their ages.
#pragma once
#include <chrono>
#include <cstddef>

#include "lib/libp2p/core/stream.h"

namespace libp2p::kad {

struct StoreLimits {
  size_t MaxRecords = 1 << 16;
  size_t MaxProviderKeys = 1 << 16;
  size_t MaxProvidersPerKey = 64;
  size_t MaxKeySize = 1024;
  size_t MaxValueSize = 1 << 20;
  size_t MaxAddrsPerPeer = 16;  // addresses taken from one provider or closer peer
  Clock::duration MaxRecordAge = std::chrono::hours(36);
  Clock::duration ProviderValidity = std::chrono::hours(48);
};

}  // namespace libp2p::kad
