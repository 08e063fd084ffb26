// Multihash: <varint code><varint length><digest>.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace mf {

inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha2_256 = 0x12;

struct Multihash {
  uint64_t code = 0;
  std::string digest;

  std::string Bytes() const;
  bool operator==(const Multihash&) const = default;
};

// Hashes data with the function named by code (identity or sha2-256; others: mf::Error).
Multihash Sum(uint64_t code, std::string_view data);

// Decodes exactly one multihash filling all of bytes; mf::Error otherwise (also for a
// sha2-256 digest longer than 32 bytes). Other hash codes are read without being known.
Multihash DecodeMultihash(std::string_view bytes);
// Decodes a multihash from the front of in and says how many bytes it took.
Multihash ReadMultihash(std::string_view in, size_t& consumed);

}  // namespace mf
