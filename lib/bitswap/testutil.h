// Test helpers: an in-memory block source of raw blocks, and random bytes.
#pragma once
#include <sodium.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/bitswap/engine.h"

namespace bitswap::testing {

struct MapSource : BlockSource {
  std::mutex mu;
  std::map<std::string, std::string> blocks;  // by CID bytes
  std::optional<std::string> Get(const mf::Cid& c) override {
    std::lock_guard lock(mu);
    auto it = blocks.find(c.Bytes());
    if (it == blocks.end()) return std::nullopt;
    return it->second;
  }
  bool Has(const mf::Cid& c) override {
    std::lock_guard lock(mu);
    return blocks.contains(c.Bytes());
  }
  mf::Cid Add(std::string data) {
    auto c = mf::Cid::Sum(mf::kCodecRaw, data);
    std::lock_guard lock(mu);
    blocks[c.Bytes()] = std::move(data);
    return c;
  }
};

inline std::string Random(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

}  // namespace bitswap::testing
